"""The sub-interpreter tier: a batch of tests shared out over lanes, each a process of its own that runs its
share in a fresh sub-interpreter (or, for tests a sub-interpreter refused, in its own interpreter, as the
fork tier would)."""

import json
import os
import select
import signal
import sys
import time

from . import ENTRY_SCRIPT
from .collection import split_node_id
from .process import describe_status, die_with_parent, ended_before_result, hard_exit, print_traceback
from .project_files import ProjectFiles
from .protocol import encode_json, ready_frame, requests, write_all
from .refusals import RefusalLog
from .runner import Runner
from .startup import make_backend, prepare_sys_path


def subinterpreters():
    """The interpreter's sub-interpreter module, or None where it has none."""
    try:
        import _xxsubinterpreters as interps
        return interps
    except ImportError:
        return None


def _answer_went_wrong(answer):
    """Did the answer (or any of its variants) fail or error? Only then can a refusal be to blame."""
    if not isinstance(answer, dict):
        return False
    outcomes = [answer.get("outcome")] + [v.get("outcome") for v in answer.get("variants") or ()
                                          if isinstance(v, dict)]
    return any(outcome in ("failed", "error") for outcome in outcomes)


def lane_run(root, indexed_requests, fd, in_subinterp=False, outside=False):
    """Runs requests one after the other in this interpreter; writes a line per start and per answer on
    fd. Used by pool lanes, inside a sub-interpreter or in the lane's own interpreter. `outside` runs the
    tests a sub-interpreter refused as the fork tier runs them: in process, checked and put back, forked
    only when what they left cannot be put back.

    In a sub-interpreter, a test that went wrong because the sub-interpreter refused something (a thread,
    a fork, an extension module) is not answered: its line says "refused", and the pool runs it again
    outside sub-interpreters. So are the later tests of its module: they may build on what it left (a
    thread it started, a cache), and under pytest they run after it, beside it."""
    if isinstance(indexed_requests, str):
        indexed_requests = json.loads(indexed_requests)
    if in_subinterp:
        prepare_sys_path(root)
    files = ProjectFiles(root)
    backend = make_backend(root, files)
    modules = sorted({split_node_id(req.get("node_id", ""))[0] for _, req in indexed_requests})
    backend.warm_up([m for m in modules if m])
    runner = Runner(backend, files, restore=True, can_fork=outside and hasattr(os, "fork"))
    refused_modules = set()
    for position, (index, request) in enumerate(indexed_requests):
        module = split_node_id(request.get("node_id", ""))[0] if isinstance(request, dict) else ""
        if in_subinterp and module in refused_modules:
            write_all(fd, encode_json({"refused": index}) + b"\n")
            continue
        if isinstance(request, dict) and position + 1 < len(indexed_requests):
            # The lane's next test, so that fixtures the two share stay set up between them.
            following = indexed_requests[position + 1][1]
            if isinstance(following, dict) and isinstance(following.get("node_id"), str):
                request = dict(request, next_node_id=following["node_id"])
        write_all(fd, encode_json({"start": index}) + b"\n")
        if outside and isinstance(request, dict):
            request = dict(request, force_no_fork=True)
        refusals = RefusalLog.count
        try:
            answer = runner.handle(request)
        except BaseException as exc:
            if isinstance(exc, KeyboardInterrupt):
                raise
            RefusalLog.note(exc)
            answer = runner.internal_error(request, exc)
        if in_subinterp and _answer_went_wrong(answer) and (
                RefusalLog.count != refusals or RefusalLog.hit_collection_of(module)):
            refused_modules.add(module)
            write_all(fd, encode_json({"refused": index}) + b"\n")
            continue
        write_all(fd, encode_json({"done": index, "answer": answer}) + b"\n")
    runner.finish()


# A lane's exit status when its process could not run a sub-interpreter: the pool relaunches the lane
# without one.
_LANE_NO_SUBINTERP = 75


def _lane_in_subinterp(interps, root, indexed_requests, fd):
    """Runs the lane's requests in a fresh sub-interpreter, writing straight to the pool's pipe so that a
    test that kills the process still shows which test it was. False when the sub-interpreter could not
    run them (the pool then gives the rest to a lane without one)."""
    # A sub-interpreter has a sys.modules of its own: it loads the worker's package again, through the entry
    # script and under the same private name, as the main interpreter did.
    code = "\n".join([
        "import importlib, importlib.util",
        "_spec = importlib.util.spec_from_file_location('_varnoset_entry', %r)" % ENTRY_SCRIPT,
        "_entry = importlib.util.module_from_spec(_spec)",
        "_spec.loader.exec_module(_entry)",
        "_lanes = importlib.import_module(_entry.load_package().__name__ + '.subinterp')",
        "_lanes.lane_run(%r, %r, %d, in_subinterp=True)" % (root, json.dumps(indexed_requests), fd),
    ])
    try:
        interp = interps.create()
        interps.run_string(interp, code)
    except Exception:  # the sub-interpreter itself failed, not a test: the rest go to a lane without one
        print_traceback()
        return False
    return True


def _lane_child(root, indexed_requests, fd, use_subinterp, outside=False):
    """The body of a lane's process; its exit status tells the pool how it ended."""
    code = 0
    try:
        interps = subinterpreters() if use_subinterp and not outside else None
        if interps is not None:
            if not _lane_in_subinterp(interps, root, indexed_requests, fd):
                code = _LANE_NO_SUBINTERP
        else:
            lane_run(root, indexed_requests, fd, outside=outside)
    except BaseException:
        code = 1
        print_traceback()
    hard_exit(code)


class _Lane:
    """One lane of a batch: the requests it has left, and the process running them now."""

    def __init__(self, queue, outside=False):
        self.queue = queue  # [(index, request)]
        self.pid = None
        self.rfd = None
        self.buffer = b""
        self.current = None
        self.started = 0.0
        self.killed = False
        self.use_subinterp = not outside
        self.outside = outside


def _share_out(pairs, lanes_n):
    """Splits (index, request) pairs over at most lanes_n queues, a module's tests on one lane, each queue in
    index order."""
    by_module = {}
    for index, req in pairs:
        by_module.setdefault(split_node_id(req["node_id"])[0], []).append((index, req))
    shares = [[] for _ in range(max(1, min(lanes_n, len(pairs))))]
    for group in sorted(by_module.values(), key=len, reverse=True):
        min(shares, key=len).extend(group)
    return [sorted(share, key=lambda pair: pair[0]) for share in shares if share]


def run_subinterp_batch(root, batch, pool_size):
    """Runs one batch on `pool_size` lanes. Each lane is a process of its own running its share in a
    sub-interpreter, so a test that crashes or hangs costs its lane, never the pool: the lane is replaced
    and goes on with the rest."""
    requests = [req for req in batch if isinstance(req, dict) and "node_id" in req]
    answers = {}
    refused = set()  # tests a sub-interpreter refused: run again outside one, after the batch
    if not requests:
        return []
    lanes = [_Lane(share) for share in _share_out(list(enumerate(requests)), pool_size or 1)]
    pool_pid = os.getpid()

    def launch(lane):
        for stream in (sys.stdout, sys.stderr):
            stream.flush()
        rfd, wfd = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(rfd)
            die_with_parent(pool_pid)
            _lane_child(root, lane.queue, wfd, lane.use_subinterp, lane.outside)
        os.close(wfd)
        lane.pid, lane.rfd, lane.buffer, lane.current, lane.killed = pid, rfd, b"", None, False

    def failed(index, detail):
        req = requests[index]
        return {"node_id": req["node_id"], "outcome": "failed", "detail": detail, "must_fork": True}

    def drive(lanes):
        for lane in lanes:
            launch(lane)
        live = [lane for lane in lanes]
        while live:
            step(live)

    def step(live):
        try:
            ready, _, _ = select.select([lane.rfd for lane in live], [], [], 0.05)
        except InterruptedError:
            return
        now = time.monotonic()
        for lane in list(live):
            if lane.rfd in ready:
                chunk = os.read(lane.rfd, 1 << 16)
                if chunk:
                    lane.buffer += chunk
                    *lines, lane.buffer = lane.buffer.split(b"\n")
                    for line in lines:
                        if not line:
                            continue
                        try:
                            msg = json.loads(line.decode("utf-8"))
                        except ValueError:
                            continue
                        if "start" in msg:
                            lane.current = msg["start"]
                            lane.started = now
                        elif "done" in msg:
                            answers[msg["done"]] = msg["answer"]
                            lane.current = None
                        elif "refused" in msg:
                            refused.add(msg["refused"])
                            lane.current = None
                    continue
                # The lane ended: reap it, account for the test it was running, go on with the rest.
                os.close(lane.rfd)
                _, status = os.waitpid(lane.pid, 0)
                if lane.current is not None and lane.current not in answers:
                    if lane.killed:
                        ms = int(requests[lane.current].get("deadline_ms") or 0)
                        answers[lane.current] = failed(
                            lane.current, "timed out: the test ran past its deadline of %d ms; its lane was "
                            "killed" % ms)
                    else:
                        answers[lane.current] = failed(lane.current, ended_before_result(status))
                lane.queue = [pair for pair in lane.queue if pair[0] not in answers and pair[0] not in refused]
                if os.WIFEXITED(status) and os.WEXITSTATUS(status) == _LANE_NO_SUBINTERP:
                    lane.use_subinterp = False
                    status = 0
                if lane.queue and (lane.current is not None or status == 0 or lane.killed):
                    launch(lane)
                else:
                    for index, _ in lane.queue:
                        answers[index] = failed(index, "the sub-interpreter lane %s" % describe_status(status))
                    live.remove(lane)
            elif lane.current is not None and not lane.killed:
                ms = int(requests[lane.current].get("deadline_ms") or 0)
                # A lane outside sub-interpreters stops an overrunning test itself and answers for it.
                slack = 5.0 if lane.outside else 2.0
                if ms > 0 and now - lane.started > ms / 1000.0 + slack:
                    try:
                        os.kill(lane.pid, signal.SIGKILL)
                    except OSError:
                        pass
                    lane.killed = True

    drive(lanes)
    if refused:
        # Run in a lane that never entered a sub-interpreter, as the fork tier runs a test; a module's
        # refused tests stay together, in their order.
        pairs = [(index, requests[index]) for index in sorted(refused) if index not in answers]
        drive([_Lane(share, outside=True) for share in _share_out(pairs, pool_size or 1)])
    return [answers[index] for index in range(len(requests)) if index in answers]


def subinterp_main(opts, stream):
    root = os.path.abspath(opts.root)
    stream.write(ready_frame())
    for request in requests(stream):
        batch = request.get("batch") if isinstance(request, dict) else None
        stream.write({"results": run_subinterp_batch(root, batch or [], opts.pool_size or 1)})
    hard_exit(0)


# ---------------------------------------------------------------------------------------------------------
