#!/usr/bin/env python3
"""Per-test overhead of the worker script against pytest's own per-test cost, on trivial tests.

    bench/shim_overhead.py [--tests 600] [--files 12] [--rounds 3] [--python /usr/bin/python3]
                           [--shim PATH] [--baseline-shim PATH]

Builds a throw-away project of trivial tests (`def test_n(): pass`, a conftest with an autouse fixture, a
pytest.ini), then measures, each round interleaved so machine load hits all alike:
  pytest       (T(all tests) - T(one test)) / (tests - 1) for `python -m pytest -q -p no:cacheprovider`
  in-process   one persistent worker, every request with force_no_fork (state checked and put back)
  whole-file   the same worker, one request per file (its tests announced one by one, as a lane asks)
  trusted      the same with trusted_pure (no state check)
  fork         every request in a fork of the worker (no flag)
  fork floor   a bare fork + wait of the worker's own interpreter size, for scale on this machine
Times are per test, in milliseconds, medians over the rounds; requests are sent one at a time, answer
awaited, with the flags a lane sends (progress, the next test's id). --shim picks the worker script measured
(default: this tree's); --baseline-shim adds the in-process and whole-file rows of another worker script
(an older tree's py-shim/shim.py), measured in the same rounds so that machine load hits both alike.
"""

import argparse
import json
import os
import shutil
import statistics
import struct
import subprocess
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHIM = os.path.join(REPO, "py-shim", "shim.py")


def make_project(root, tests, files):
    os.makedirs(root)
    with open(os.path.join(root, "pytest.ini"), "w") as handle:
        handle.write("[pytest]\n")
    with open(os.path.join(root, "conftest.py"), "w") as handle:
        handle.write("import pytest\n\n@pytest.fixture(autouse=True)\ndef marker():\n    yield 1\n")
    ids = []
    per_file = max(1, tests // files)
    for f in range(files):
        rel = "test_trivial_%02d.py" % f
        with open(os.path.join(root, rel), "w") as handle:
            for t in range(per_file):
                handle.write("def test_%d():\n    pass\n\n" % t)
                ids.append("%s::test_%d" % (rel, t))
    # The same tests again, made by a factory: no scan sees them, so they run as whole-file items.
    made = os.path.join(root, "made")
    os.makedirs(made)
    for f in range(files):
        with open(os.path.join(made, "test_made_%02d.py" % f), "w") as handle:
            handle.write("def _make():\n    def test():\n        pass\n    return test\n\n\n"
                         "for _n in range(%d):\n    globals()['test_%%d' %% _n] = _make()\n" % per_file)
    single = os.path.join(root, "single")
    os.makedirs(single)
    shutil.copy(os.path.join(root, "pytest.ini"), single)
    shutil.copy(os.path.join(root, "conftest.py"), single)
    with open(os.path.join(single, "test_one.py"), "w") as handle:
        handle.write("def test_0():\n    pass\n")
    return ids


def env_for_worker():
    env = {k: v for k, v in os.environ.items() if not k.startswith("VARNOSET_") and k != "PYTEST_ADDOPTS"}
    env.update({"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"})
    return env


def time_pytest(python, root, args):
    started = time.perf_counter()
    subprocess.run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider"] + args, cwd=root,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env_for_worker(), check=False)
    return time.perf_counter() - started


class Worker:
    def __init__(self, python, root, modules, shim=SHIM):
        path = os.path.join(root, ".bench-modules.txt")
        with open(path, "w") as handle:
            handle.write("".join(m + "\n" for m in modules))
        self.proc = subprocess.Popen([python, shim, root, "--restore", "--modules", path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env_for_worker(), cwd=root)
        self.rfd = self.proc.stdout.fileno()
        self.wfd = self.proc.stdin.fileno()
        self.buf = b""
        assert self.recv()["ready"]

    def recv(self):
        while len(self.buf) < 4:
            self.buf += os.read(self.rfd, 1 << 16)
        (n,) = struct.unpack_from("<I", self.buf)
        while len(self.buf) < 4 + n:
            self.buf += os.read(self.rfd, 1 << 16)
        body, self.buf = self.buf[4:4 + n], self.buf[4 + n:]
        return json.loads(body)

    def run(self, node_id, next_id=None, style="function", **flags):
        request = {"node_id": node_id, "style": style, "deadline_ms": 60000, "progress": True}
        request.update({k: True for k, v in flags.items() if v})
        if next_id:
            request["next_node_id"] = next_id
        body = json.dumps(request, separators=(",", ":")).encode()
        os.write(self.wfd, struct.pack("<I", len(body)) + body)
        while True:  # "plan" and "progress" frames come before the answer
            answer = self.recv()
            if "plan" not in answer and "progress" not in answer:
                return answer

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)

    def rss_kb(self):
        with open("/proc/%d/status" % self.proc.pid) as handle:
            for line in handle:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0


def time_worker(worker, ids, **flags):
    started = time.perf_counter()
    for index, node_id in enumerate(ids):
        answer = worker.run(node_id, ids[index + 1] if index + 1 < len(ids) else None, **flags)
        assert answer["outcome"] == "passed", answer
    return (time.perf_counter() - started) / len(ids)


def time_files(worker, modules, tests):
    started = time.perf_counter()
    for index, module in enumerate(modules):
        answer = worker.run(module, modules[index + 1] if index + 1 < len(modules) else None, style="function",
                            force_no_fork=True)
        assert answer["outcome"] == "passed", answer
    return (time.perf_counter() - started) / tests


def time_in_process(python, root, modules, ids, shim):
    """(per test by single requests, per test by whole-file requests) of one fresh worker of `shim`."""
    made = ["made/" + m.replace("trivial", "made") for m in modules]
    worker = Worker(python, root, modules + made, shim)
    time_worker(worker, ids[:20], force_no_fork=True)  # first-use costs are not per-test costs
    single = time_worker(worker, ids, force_no_fork=True)
    whole = time_files(worker, made, len(ids))
    worker.close()
    return single, whole


FORK_FLOOR = r"""
import os, sys, time, gc
sys.path.insert(0, sys.argv[1])
import pytest, _pytest.python, _pytest.fixtures, _pytest.capture
gc.freeze()
times = []
for _ in range(int(sys.argv[2])):
    t = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
    times.append(time.perf_counter() - t)
times.sort()
print(times[len(times) // 2])
"""


def fork_floor(python, count):
    out = subprocess.run([python, "-c", FORK_FLOOR, os.path.dirname(SHIM), str(count)], capture_output=True,
                         text=True, env=env_for_worker())
    return float(out.stdout.strip())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tests", type=int, default=600)
    parser.add_argument("--files", type=int, default=12)
    parser.add_argument("--fork-tests", type=int, default=100, help="requests timed in fork mode")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--python", default=os.environ.get("VARNOSET_PYTHON") or "/usr/bin/python3")
    parser.add_argument("--shim", default=SHIM, help="the worker script measured")
    parser.add_argument("--baseline-shim", help="another worker script to compare in-process costs with")
    args = parser.parse_args()
    shim = os.path.abspath(args.shim)

    tmp = tempfile.mkdtemp(prefix="varnoset-overhead-")
    try:
        root = os.path.join(tmp, "proj")
        ids = make_project(root, args.tests, args.files)
        modules = sorted({i.split("::")[0] for i in ids})
        results = {"pytest": [], "in-process": [], "whole-file": [], "trusted": [], "fork": [], "fork floor": []}
        if args.baseline_shim:
            results.update({"baseline in-process": [], "baseline whole-file": []})
        rss = []
        for _ in range(args.rounds):
            t_all = time_pytest(args.python, root, ["--ignore=single", "--ignore=made"])
            t_one = time_pytest(args.python, os.path.join(root, "single"), [])
            results["pytest"].append((t_all - t_one) / (len(ids) - 1))
            if args.baseline_shim:
                single, whole = time_in_process(args.python, root, modules, ids,
                                                os.path.abspath(args.baseline_shim))
                results["baseline in-process"].append(single)
                results["baseline whole-file"].append(whole)
            single, whole = time_in_process(args.python, root, modules, ids, shim)
            results["in-process"].append(single)
            results["whole-file"].append(whole)
            worker = Worker(args.python, root, modules, shim)
            time_worker(worker, ids[:20], force_no_fork=True)
            results["trusted"].append(time_worker(worker, ids, force_no_fork=True, trusted_pure=True))
            results["fork"].append(time_worker(worker, ids[:args.fork_tests]))
            rss.append(worker.rss_kb())
            worker.close()
            results["fork floor"].append(fork_floor(args.python, 50))
        print("trivial tests: %d in %d files; python %s; %d rounds (median shown); worker %s" % (
            len(ids), len(modules), args.python, args.rounds, shim))
        if args.baseline_shim:
            print("baseline worker %s" % os.path.abspath(args.baseline_shim))
        for name, values in results.items():
            print("  %-19s %8.3f ms per test   (rounds: %s)" % (
                name, statistics.median(values) * 1000, ", ".join("%.3f" % (v * 1000) for v in values)))
        print("  worker RSS  %d MiB" % (statistics.median(rss) // 1024))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
