#!/usr/bin/env python3
"""Compares the worker script's per-test outcomes with pytest's on a real suite nobody here wrote.

    bench/shim_conformance.py [--suite networkx] [--dest DIR] [--workers 8] [--mode pool|pipe]
                              [--isolation inproc|fork] [--pytest-workers N] [--show 40]

Copies the suite with the shared corpus script (it sets PY, PYTHONPATH and ROOT), then
  1. runs `$PY -m pytest -p no:cacheprovider -rA -v` in the copy (serially unless --pytest-workers) and reads
     one outcome per node id from its verbose lines;
  2. finds the tests with the engine's collector rule, drives the shim over its real protocol (a warm pool
     parent with socket workers, like the daemon; or pipe workers) and records one outcome per reported id;
  3. prints how many node ids agree and lists every difference.
Exit status 0 when every test agrees, 1 otherwise.
"""

import argparse
import importlib
import importlib.util
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHIM = os.path.join(REPO, "py-shim", "shim.py")


def worker_module(name):
    """A module of the worker's private package, loaded the way shim.py loads it (not from sys.path)."""
    spec = importlib.util.spec_from_file_location("_varnoset_shim_entry", SHIM)
    entry = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(entry)
    return importlib.import_module(entry.load_package().__name__ + "." + name)


collection = worker_module("collection")  # the collector rule


def corpus_environment(suite, dest, script):
    """Runs the corpus script and returns the environment it exports."""
    cmd = 'source "$0" "$1" "$2" >/dev/null && "$PY" -c "import json, os; print(json.dumps(dict(os.environ)))"'
    out = subprocess.run(["bash", "-c", cmd, script, suite, dest], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------------------------------------
# pytest's view

_VERBOSE = re.compile(r"^(?:\[gw\d+\] (?:\[\s*\d+%\] )?)?(?P<rest>.+)$")
_STATUS = re.compile(r"^(?P<id>.+?) (?P<status>PASSED|FAILED|SKIPPED|XFAIL|XPASS|ERROR)(?: \(.*\))?(?:\s+\[\s*\d+%\])?$")
_XDIST_STATUS = re.compile(r"^(?P<status>PASSED|FAILED|SKIPPED|XFAIL|XPASS|ERROR) (?P<id>\S.*)$")
_SUMMARY_SKIP = re.compile(r"^SKIPPED \[\d+\] (?P<path>[^:]+\.py):\d+: ")
STATUS_OUTCOME = {"PASSED": "passed", "FAILED": "failed", "SKIPPED": "skipped", "XFAIL": "xfail",
                  "XPASS": "xpass", "ERROR": "error"}


def combine(previous, new):
    """pytest prints a test twice when its teardown errors after the call: the call's outcome then error."""
    if previous is None:
        return new
    if "failed" in (previous, new):
        return "failed"
    if "error" in (previous, new):
        return "error"
    return new


def run_pytest(env, root, workers):
    cmd = [env["PY"], "-m", "pytest", "-p", "no:cacheprovider", "-rA", "-v", "--color=no"]
    if workers > 1:
        cmd += ["-n", str(workers)]
    started = time.monotonic()
    proc = subprocess.run(cmd, cwd=root, env=env, capture_output=True, text=True)
    elapsed = time.monotonic() - started
    outcomes = {}
    summary_skips = set()
    in_summary = False
    for line in proc.stdout.splitlines():
        if line.startswith("=") and "short test summary info" in line:
            in_summary = True
            continue
        if in_summary:
            # A module skipped at import has no verbose line under xdist: its summary line names the file.
            skip = _SUMMARY_SKIP.match(line)
            if skip:
                path = skip.group("path")
                if os.path.isabs(path):
                    path = os.path.relpath(path, root)
                summary_skips.add(path.replace(os.sep, "/"))
            continue
        line = line.rstrip()
        match = _VERBOSE.match(line)
        if not match:
            continue
        rest = match.group("rest")
        found = _STATUS.match(rest) or _XDIST_STATUS.match(rest)
        if not found or ("::" not in found.group("id") and not found.group("id").endswith(".py")):
            continue
        node_id = found.group("id")
        outcomes[node_id] = combine(outcomes.get(node_id), STATUS_OUTCOME[found.group("status")])
    files_with_tests = {node_id.split("::")[0] for node_id in outcomes}
    for path in summary_skips:
        if path not in files_with_tests and path.endswith(".py"):
            outcomes[path] = "skipped"
    return outcomes, elapsed, proc


# ---------------------------------------------------------------------------------------------------------
# The shim's view


def collect_items(root):
    items = []
    for rel in collection.find_test_files(root):
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as handle:
            items.extend(collection.scan_test_source(rel, handle.read()))
    return items


def frame(value):
    body = json.dumps(value, separators=(",", ":")).encode()
    return struct.pack("<I", len(body)) + body


class Conn:
    def __init__(self, read_fd=None, write_fd=None, sock=None):
        self.sock = sock
        self.read_fd = read_fd
        self.write_fd = write_fd
        self.buf = b""

    def _recv(self):
        if self.sock is not None:
            return self.sock.recv(1 << 16)
        return os.read(self.read_fd, 1 << 16)

    def send(self, value):
        data = frame(value)
        if self.sock is not None:
            self.sock.sendall(data)
        else:
            view = memoryview(data)
            while view:
                view = view[os.write(self.write_fd, view):]

    def recv(self):
        while len(self.buf) < 4:
            chunk = self._recv()
            if not chunk:
                return None
            self.buf += chunk
        (n,) = struct.unpack_from("<I", self.buf)
        while len(self.buf) < 4 + n:
            chunk = self._recv()
            if not chunk:
                raise EOFError("worker stream ended inside a frame")
            self.buf += chunk
        body, self.buf = self.buf[4:4 + n], self.buf[4 + n:]
        return json.loads(body)


def shim_env(env):
    out = dict(env)
    for key in ("VARNOSET_KEYWORD_EXPR", "VARNOSET_MARKER_EXPR", "VARNOSET_STRICT_MARKERS", "VARNOSET_COVERAGE"):
        out.pop(key, None)
    out.update({"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1",
                "VARNOSET_RESTORE": "1"})
    return out


def drive(conn, batch, isolation, deadline_ms, results, lock):
    for node_id, style in batch:
        request = {"node_id": node_id, "style": style, "deadline_ms": deadline_ms}
        if isolation == "inproc":
            request["force_no_fork"] = True
        conn.send(request)
        answer = conn.recv()
        if answer is None:
            with lock:
                results[node_id] = ("error", "worker ended", None)
            return
        with lock:
            if answer.get("expanded") or answer.get("variants"):
                for variant in answer.get("variants", []):
                    results[variant["node_id"]] = (variant["outcome"], variant.get("detail", ""), None)
            else:
                results[node_id] = (answer["outcome"], answer.get("detail", ""), answer.get("skip_origin"))


def split_batches(items, workers):
    by_file = {}
    for node_id, style in items:
        by_file.setdefault(node_id.split("::")[0], []).append((node_id, style))
    batches = [[] for _ in range(workers)]
    for group in sorted(by_file.values(), key=len, reverse=True):
        min(batches, key=len).extend(group)
    return [batch for batch in batches if batch]


def run_shim(env, root, items, workers, mode, isolation, deadline_ms):
    env = shim_env(env)
    python = env["PY"]
    results = {}
    lock = threading.Lock()
    batches = split_batches(items, workers)
    modules_path = os.path.join(tempfile.gettempdir(), "varnoset-conformance-modules-%d.txt" % os.getpid())
    with open(modules_path, "w") as handle:
        for rel in sorted({node_id.split("::")[0] for node_id, _ in items}):
            handle.write(rel + "\n")
    procs = []
    started = time.monotonic()
    try:
        conns = []
        if mode == "pool":
            parent = subprocess.Popen([python, SHIM, root, "--pool", "0", "--connect", "-", "--restore",
                                       "--modules", modules_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      env=env)
            procs.append(parent)
            pconn = Conn(parent.stdout.fileno(), parent.stdin.fileno())
            assert pconn.recv()["ready"] is True
            path = os.path.join(tempfile.gettempdir(), "varnoset-conformance-%d.sock" % os.getpid())
            if os.path.exists(path):
                os.unlink(path)
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(path)
            listener.listen(64)
            pconn.send({"connect": path, "selection": None, "spawn": len(batches)})
            pconn.recv()
            for _ in batches:
                sock, _ = listener.accept()
                conn = Conn(sock=sock)
                assert conn.recv()["ready"] is True
                conns.append(conn)
            listener.close()
            os.unlink(path)
        else:
            for _ in batches:
                proc = subprocess.Popen([python, SHIM, root, "--restore", "--modules", modules_path],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
                procs.append(proc)
                conns.append(Conn(proc.stdout.fileno(), proc.stdin.fileno()))
            for conn in conns:
                assert conn.recv()["ready"] is True
        ready_at = time.monotonic()
        threads = [threading.Thread(target=drive, args=(conn, batch, isolation, deadline_ms, results, lock))
                   for conn, batch in zip(conns, batches)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for conn in conns:
            if conn.sock is not None:
                conn.sock.shutdown(socket.SHUT_WR)
                conn.sock.close()
    finally:
        for proc in procs:
            try:
                proc.stdin.close()
            except OSError:
                pass
        for proc in procs:
            proc.wait(60)
        os.unlink(modules_path)
    finished = time.monotonic()
    return results, ready_at - started, finished - ready_at


# ---------------------------------------------------------------------------------------------------------


def compare(pytest_outcomes, shim_results):
    # pytest names a module that was skipped or failed at import by its path alone: every test of it counts.
    expanded = {}
    module_level = {}
    for node_id, outcome in pytest_outcomes.items():
        if "::" in node_id:
            expanded[node_id] = outcome
        else:
            module_level[node_id] = outcome
    for node_id, (outcome, _, _) in shim_results.items():
        rel = node_id.split("::")[0]
        if rel in module_level and node_id not in expanded:
            expanded[node_id] = module_level[rel]
    agree, differ, only_pytest, only_shim = [], [], [], []
    for node_id, outcome in sorted(expanded.items()):
        if node_id not in shim_results:
            only_pytest.append((node_id, outcome))
        elif shim_results[node_id][0] == outcome:
            agree.append(node_id)
        else:
            differ.append((node_id, outcome, shim_results[node_id][0], shim_results[node_id][1]))
    for node_id in sorted(shim_results):
        if node_id not in expanded and node_id.split("::")[0] not in module_level:
            only_shim.append((node_id, shim_results[node_id][0]))
    return agree, differ, only_pytest, only_shim, expanded


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--suite", default="networkx")
    parser.add_argument("--dest", default=None, help="where to copy the suite (a fresh temp dir by default)")
    parser.add_argument("--corpus-script", default=None)
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 4)
    parser.add_argument("--mode", choices=["pool", "pipe"], default="pool")
    parser.add_argument("--isolation", choices=["inproc", "fork"], default="inproc",
                        help="inproc: requests carry force_no_fork (the optimistic default); fork: no flag")
    parser.add_argument("--pytest-workers", type=int, default=1)
    parser.add_argument("--deadline-ms", type=int, default=60000)
    parser.add_argument("--show", type=int, default=40)
    args = parser.parse_args()

    script = args.corpus_script
    if script is None:
        for candidate in ("/work/shared/corpus.sh", os.path.join(REPO, "..", "shared", "corpus.sh")):
            if os.path.isfile(candidate):
                script = candidate
                break
    if script is None:
        sys.exit("no corpus script: pass --corpus-script")
    dest = args.dest or tempfile.mkdtemp(prefix="varnoset-conformance-")
    env = corpus_environment(args.suite, dest, script)
    root = env["ROOT"]
    print("suite %s at %s, python %s" % (args.suite, root, env["PY"]))

    pytest_outcomes, pytest_seconds, proc = run_pytest(env, root, args.pytest_workers)
    print("pytest: %d outcomes in %.1fs (exit %d)" % (len(pytest_outcomes), pytest_seconds, proc.returncode))
    if not pytest_outcomes:
        print(proc.stdout[-3000:], proc.stderr[-3000:])
        return 1

    items = collect_items(root)
    results, warm_seconds, run_seconds = run_shim(env, root, items, args.workers, args.mode, args.isolation,
                                                  args.deadline_ms)
    print("shim (%s, %s, %d workers): %d requests, %d outcomes; warm-up %.1fs, tests %.1fs" % (
        args.mode, args.isolation, args.workers, len(items), len(results), warm_seconds, run_seconds))

    agree, differ, only_pytest, only_shim, expanded = compare(pytest_outcomes, results)
    total = len(expanded)
    print("agreement: %d of %d node ids identical (%.2f%%)" % (len(agree), total,
                                                              100.0 * len(agree) / max(total, 1)))
    print("  different outcome: %d; only pytest ran: %d; only the shim ran: %d" % (
        len(differ), len(only_pytest), len(only_shim)))
    counts = {}
    for outcome, _, _ in results.values():
        counts[outcome] = counts.get(outcome, 0) + 1
    print("  shim outcomes: %s" % ", ".join("%s %d" % kv for kv in sorted(counts.items())))
    for node_id, ours_pytest, ours, detail in differ[:args.show]:
        print("DIFF %s: pytest %s, shim %s: %s" % (node_id, ours_pytest, ours, (detail or "").strip()[-300:]))
    for node_id, outcome in only_pytest[:args.show]:
        print("ONLY-PYTEST %s: %s" % (node_id, outcome))
    for node_id, outcome in only_shim[:args.show]:
        print("ONLY-SHIM %s: %s" % (node_id, outcome))
    return 0 if not differ and not only_pytest and not only_shim else 1


if __name__ == "__main__":
    sys.exit(main())
