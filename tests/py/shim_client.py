"""Drives shim.py over its real protocol: frames (u32 little-endian length + compact JSON)."""

import importlib
import importlib.util
import json
import os
import select
import shutil
import socket
import struct
import subprocess
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SHIM = os.path.join(REPO, "py-shim", "shim.py")
FIXTURES = os.path.join(REPO, "tests", "fixtures")
PYTHON = os.environ.get("VARNOSET_PYTHON") or "/usr/bin/python3"

# Variables the worker reads; a developer's own values must not leak into the tests.
_WORKER_VARS = ("VARNOSET_RESTORE", "VARNOSET_COVERAGE", "VARNOSET_KEYWORD_EXPR", "VARNOSET_MARKER_EXPR",
                "VARNOSET_STRICT_MARKERS", "PYTEST_ADDOPTS")


def worker_module(name):
    """A module of the worker's private package, loaded into this process the way shim.py loads it."""
    spec = importlib.util.spec_from_file_location("_varnoset_shim_entry", SHIM)
    entry = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(entry)
    return importlib.import_module(entry.load_package().__name__ + "." + name)


def encode(value):
    body = json.dumps(value, separators=(",", ":")).encode()
    return struct.pack("<I", len(body)) + body


class FrameReader:
    def __init__(self, recv, deadline_s=60.0):
        self.recv = recv
        self.buf = b""
        self.deadline_s = deadline_s

    def _fill(self, n, until):
        while len(self.buf) < n:
            chunk = self.recv(until)
            if not chunk:
                return False
            self.buf += chunk
        return True

    def read(self, timeout=None):
        until = time.monotonic() + (timeout if timeout is not None else self.deadline_s)
        if not self._fill(4, until):
            return None
        (n,) = struct.unpack_from("<I", self.buf)
        if not self._fill(4 + n, until):
            raise EOFError("stream ended inside a frame")
        body = self.buf[4:4 + n]
        self.buf = self.buf[4 + n:]
        return json.loads(body)


def _fd_recv(fd):
    def recv(until):
        remaining = until - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("no frame from the worker in time")
        ready, _, _ = select.select([fd], [], [], remaining)
        if not ready:
            raise TimeoutError("no frame from the worker in time")
        return os.read(fd, 65536)
    return recv


def worker_env(extra=None):
    env = {k: v for k, v in os.environ.items() if k not in _WORKER_VARS}
    env.update({"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1",
                "PYTHONDONTWRITEBYTECODE": "1"})
    if extra:
        env.update(extra)
    return env


def copy_fixture(name, dest):
    target = os.path.join(str(dest), name)
    shutil.copytree(os.path.join(FIXTURES, name), target)
    return target


class Worker:
    """One shim process over pipes."""

    def __init__(self, root, *args, env=None, modules=None, stdin_text=None, shim=SHIM):
        argv = [PYTHON, str(shim), str(root)] + list(args)
        if modules is not None:
            path = os.path.join(str(root), ".modules-%d.txt" % id(self))
            with open(path, "w") as handle:
                handle.write("".join(m + "\n" for m in modules))
            argv += ["--modules", path]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=worker_env(env), cwd="/")
        self.reader = FrameReader(_fd_recv(self.proc.stdout.fileno()))
        self._stderr_chunks = []

    def ready(self, timeout=60.0):
        frame = self.reader.read(timeout)
        while isinstance(frame, dict) and "progress" in frame and "ready" not in frame:
            frame = self.reader.read(timeout)  # what the worker does while it gets ready
        assert frame is not None, "no ready frame; stderr:\n" + self.stderr()
        return frame

    def send(self, value):
        self.proc.stdin.write(encode(value))
        self.proc.stdin.flush()

    def send_raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def recv(self, timeout=60.0):
        return self.reader.read(timeout)

    def run(self, node_id, style="function", deadline_ms=60000, timeout=60.0, next_node_id=None, **flags):
        request = {"node_id": node_id, "style": style, "deadline_ms": deadline_ms}
        for key in ("force_no_fork", "must_fork", "trusted_pure"):
            if flags.get(key):
                request[key] = True
        if next_node_id is not None:
            request["next_node_id"] = next_node_id
        self.send(request)
        answer = self.recv(timeout)
        assert answer is not None, "worker ended; stderr:\n" + self.stderr()
        return answer

    def close(self, timeout=30.0):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        code = self.proc.wait(timeout)
        return code

    def stderr(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return self.proc.stderr.read().decode("utf-8", "replace")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class SocketConnection:
    """One pool worker's side of a Unix socket accepted by the test."""

    def __init__(self, sock):
        self.sock = sock
        self.reader = FrameReader(self._recv)

    def _recv(self, until):
        remaining = until - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("no frame from the pool worker in time")
        self.sock.settimeout(remaining)
        try:
            return self.sock.recv(65536)
        except socket.timeout:
            raise TimeoutError("no frame from the pool worker in time")

    def recv(self, timeout=60.0):
        return self.reader.read(timeout)

    def run(self, node_id, style="function", deadline_ms=60000, timeout=60.0, **flags):
        request = {"node_id": node_id, "style": style, "deadline_ms": deadline_ms}
        for key in ("force_no_fork", "must_fork", "trusted_pure"):
            if flags.get(key):
                request[key] = True
        self.sock.sendall(encode(request))
        answer = self.recv(timeout)
        assert answer is not None, "pool worker closed its socket"
        return answer

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        self.sock.close()


def accept_workers(listener, count, timeout=60.0):
    conns = []
    listener.settimeout(timeout)
    for _ in range(count):
        sock, _ = listener.accept()
        conns.append(SocketConnection(sock))
    return conns


def wait_gone(pid, timeout=10.0):
    """Polls until process `pid` no longer exists (it is not our child, so it cannot be waited for)."""
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        try:
            with open("/proc/%d/stat" % pid) as handle:
                if handle.read().split(")")[-1].split()[0] == "Z":
                    return True
        except OSError:
            return True
        time.sleep(0.02)
    return False
