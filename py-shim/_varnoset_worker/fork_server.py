"""Forks for a worker that holds a thread. Such a worker never forks itself (threads), so when one of its
tests must run in a process of its own, the pool parent forks that process: it imports the project like the
worker, never runs a test, and so holds no test's thread.

Each worker the pool parent forks gets one end of a socket pair; the parent keeps the other. On it the worker
sends a fork request (one JSON line) with the write end of a pipe attached; the parent forks a child that runs
the request's tests and writes one JSON line per result on that pipe, exactly as a fork of the worker would,
and answers the worker with the child's pid, and later with its exit status once it has reaped it. The worker
may ask the parent to kill the child (its deadline passed); it never signals a pid itself, since only the
parent knows when the pid is free again."""

import array
import json
import os
import select
import signal
import socket
import time

_MAX_LINE = 1 << 26  # a whole-file request names every variant it runs


def _send_line(sock, value, fds=()):
    data = json.dumps(value).encode("utf-8") + b"\n"
    if fds:
        sent = sock.sendmsg([data], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))])
        data = data[sent:]
    if data:
        sock.sendall(data)


class ForkClient:
    """The worker's end: asks the pool parent for forks. Used only on the worker's main thread."""

    def __init__(self, sock):
        self.sock = sock
        self._buf = b""
        self.broken = False
        self.exited = {}  # child pid -> exit status, as the parent reported them

    def pump(self, timeout):
        """Reads what the parent sent within `timeout` seconds (None: wait for something); returns the lines
        other than exit reports, which go to `exited`. Returns None once the parent is gone."""
        try:
            ready, _, _ = select.select([self.sock], [], [], timeout)
        except InterruptedError:
            return []
        if not ready:
            return []
        try:
            chunk = self.sock.recv(65536)
        except InterruptedError:
            return []
        except OSError:
            chunk = b""
        if not chunk:
            self.broken = True
            return None
        self._buf += chunk
        *lines, self._buf = self._buf.split(b"\n")
        others = []
        for line in lines:
            if not line:
                continue
            message = json.loads(line.decode("utf-8"))
            if "exited" in message:
                self.exited[message["exited"]] = int(message.get("status") or 0)
            else:
                others.append(message)
        return others

    def start(self, request, wfd):
        """Has the parent fork a child for `request`, which writes its results on `wfd` (the caller closes it
        after); returns the child's pid, or None when the parent cannot fork for this worker."""
        if self.broken:
            return None
        self.exited.clear()
        try:
            _send_line(self.sock, {"fork": request}, (wfd,))
        except OSError:
            self.broken = True
            return None
        while True:
            lines = self.pump(None)
            if lines is None:
                return None
            for line in lines:
                if "forked" in line:
                    return line["forked"]
                if "refused" in line:
                    return None

    def kill(self, pid):
        try:
            _send_line(self.sock, {"kill": pid})
        except OSError:
            self.broken = True

    def status(self, pid, timeout):
        """The exit status of the child `pid` once the parent reaped it; None after `timeout` seconds (None:
        no limit) or when the parent is gone."""
        until = None if timeout is None else time.monotonic() + timeout
        while pid not in self.exited:
            left = None if until is None else until - time.monotonic()
            if left is not None and left <= 0:
                return None
            if self.pump(left) is None:
                return None
        return self.exited[pid]


class ForkServer:
    """The pool parent's end: one socket per worker it forked, and the test children it forked for them."""

    def __init__(self):
        self.links = {}  # socket fd -> _Link
        self.tests = {}  # child pid -> _Link that asked for it

    def link(self, worker_pid, sock, selection):
        self.links[sock.fileno()] = _Link(worker_pid, sock, selection)

    def fds(self):
        return list(self.links)

    def busy(self):
        return bool(self.tests)

    def close_all_in_child(self):
        """In any process the parent forks: the sockets are the parent's."""
        for link in self.links.values():
            try:
                link.sock.close()
            except OSError:
                pass
        self.links = {}
        self.tests = {}

    def serve(self, fd, fork_test):
        """Reads what the worker on `fd` sent and does it. `fork_test(request, wfd, selection)` forks the
        child and returns its pid (it closes wfd in the parent)."""
        link = self.links.get(fd)
        if link is None:
            return
        fds = array.array("i")
        try:
            data, ancdata, _, _ = link.sock.recvmsg(65536, socket.CMSG_SPACE(4 * fds.itemsize))
        except InterruptedError:
            return
        except OSError:
            data, ancdata = b"", []
        for level, kind, payload in ancdata:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                fds.frombytes(payload[:len(payload) - (len(payload) % fds.itemsize)])
        link.pending_fds.extend(fds)
        if not data:
            self.drop(fd)
            return
        link.buf += data
        if len(link.buf) > _MAX_LINE:
            self.drop(fd)
            return
        *lines, link.buf = link.buf.split(b"\n")
        for line in lines:
            if not line:
                continue
            try:
                message = json.loads(line.decode("utf-8"))
            except ValueError:
                continue
            if "fork" in message:
                wfd = link.pending_fds.pop(0) if link.pending_fds else None
                pid = fork_test(message["fork"], wfd, link.selection) if wfd is not None else None
                if pid is None:
                    self._tell(link, {"refused": True})
                else:
                    self.tests[pid] = link
                    self._tell(link, {"forked": pid})
            elif "kill" in message:
                pid = message["kill"]
                if self.tests.get(pid) is link:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass

    def reap(self):
        """Reaps test children that ended and tells their workers how."""
        for pid in list(self.tests):
            try:
                done, status = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                done, status = pid, 0
            except InterruptedError:
                continue
            if done == pid:
                link = self.tests.pop(pid)
                self._tell(link, {"exited": pid, "status": status})

    def worker_gone(self, worker_pid):
        """The worker ended: its test children go with it (nobody waits for their results)."""
        for fd, link in list(self.links.items()):
            if link.worker_pid == worker_pid:
                self.drop(fd)

    def drop(self, fd):
        link = self.links.pop(fd, None)
        if link is None:
            return
        for pid, owner in list(self.tests.items()):
            if owner is link:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        for extra in link.pending_fds:
            try:
                os.close(extra)
            except OSError:
                pass
        try:
            link.sock.close()
        except OSError:
            pass

    def _tell(self, link, value):
        try:
            _send_line(link.sock, value)
        except OSError:
            pass


class _Link:
    __slots__ = ("worker_pid", "sock", "selection", "buf", "pending_fds")

    def __init__(self, worker_pid, sock, selection):
        self.worker_pid = worker_pid
        self.sock = sock
        self.selection = selection
        self.buf = b""
        self.pending_fds = []
