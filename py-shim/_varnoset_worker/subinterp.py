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
from .deadline import Deadline
from .refusals import RefusalLog, watch_refusals
from .runner import Runner, _worst
from .startup import collect_in_child, make_backend, prepare_sys_path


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


class _LaneReport:
    """The runner's stream in a lane: what it says about the request being answered (the tests it is about
    to run, each one's result as it ends) goes to the pool as a line on fd, so that a lane that dies in the
    middle of an item of several tests costs only the test that was running."""

    def __init__(self, fd, in_subinterp, refusals):
        self.fd = fd
        self.log = refusals  # the lane's RefusalLog
        # A test's fork closes its worker's stream ends: the pipe to the pool is the lane's alone.
        self.rfd = self.wfd = fd
        self.in_subinterp = in_subinterp
        self.index = None  # the request being answered,
        self.module = ""  # its module,
        self.refusals = 0  # and the log's count when it started

    def begin(self, index, module):
        self.index, self.module, self.refusals = index, module, self.log.count

    def met_refusal(self):
        """Did the request being answered meet a refusal of the sub-interpreter, caught or not?"""
        return self.in_subinterp and (self.log.count != self.refusals or self.log.hit_collection_of(self.module))

    def met_refusal_itself(self):
        """Did the request being answered meet a refusal while it ran (not only in its module's import)?"""
        return self.in_subinterp and self.log.count != self.refusals

    def refused(self, answer):
        """Must `answer` be run again outside sub-interpreters? When its test met a refusal, whatever its
        outcome (code that caught the refusal went another way than it goes under pytest), and when it went
        wrong while a module of the run could not be imported here (the test may build on that module)."""
        return self.met_refusal() or (self.in_subinterp and bool(self.log.collectors)
                                      and _answer_went_wrong(answer))

    def write(self, message):
        if "plan" in message:
            line = {"plan": self.index, "ids": message["plan"]}
        elif "progress" in message:
            line = {"progress": self.index, "variant": message["progress"]}
            if self.refused(message["progress"]):
                # The item will be refused when it ends; should the lane die first, the pool refuses it.
                line["refusal"] = True
        else:
            # The watchdog's answer for a test that no interruption reached; the lane ends right after it.
            line = {"done": self.index, "answer": message}
        write_all(self.fd, encode_json(line) + b"\n")


def lane_run(root, indexed_requests, fd, in_subinterp=False, outside=False, run_modules=()):
    """Runs requests one after the other in this interpreter; writes a line per start, per test of an item
    of several tests, and per answer on fd. Used by pool lanes, inside a sub-interpreter or in the lane's
    own interpreter. `outside` runs the tests a sub-interpreter refused as the fork tier runs them: in
    process, checked and put back, forked only when what they left cannot be put back. `run_modules` are
    the test modules of the whole run: each lane imports them all before its first test, as pytest's
    collection does, since a test may build on what another module registers when it is imported.

    In a sub-interpreter, a test that met a refusal of the sub-interpreter (a thread, a fork, an extension
    module), whether it went wrong or caught the refusal and went on another way, is not answered: its
    line says "refused" ("met" true), and the pool runs it again outside sub-interpreters. So are the later
    tests of its module: they may build on what it left (a thread it started, a cache), and under pytest
    they run after it, beside it. A test that met one while it ran ends the lane: what it set up of a wider
    scope was made the other way, and the pool goes on with the rest in a fresh sub-interpreter. A test
    module whose import met one has each of its tests refused."""
    if isinstance(indexed_requests, str):
        indexed_requests = json.loads(indexed_requests)
    if isinstance(run_modules, str):
        run_modules = json.loads(run_modules)
    if in_subinterp:
        prepare_sys_path(root)
    files = ProjectFiles(root)
    # The lane's interpreter is its own: its runner's deadline and refusal log are made here, its main.
    refusals = RefusalLog()
    if in_subinterp:
        watch_refusals(refusals)
    backend = make_backend(root, files, refusals)
    modules = {split_node_id(req.get("node_id", ""))[0] for _, req in indexed_requests}
    modules.update(m for m in run_modules if isinstance(m, str))
    backend.warm_up(sorted(m for m in modules if m))
    if in_subinterp and refusals.unplaced():
        # Met while a conftest (or a package) was imported: no test here runs as it would under pytest.
        refusals.collectors.add("")
    runner = Runner(backend, files, Deadline().install(), restore=True,
                    can_fork=outside and hasattr(os, "fork"))
    runner.announces_teardowns = False  # the pool's lanes relay no "teardown_of"
    report = runner.stream = _LaneReport(fd, in_subinterp, refusals)
    refused_modules = set()
    last_done = None
    for position, (index, request) in enumerate(indexed_requests):
        module = split_node_id(request.get("node_id", ""))[0] if isinstance(request, dict) else ""
        if in_subinterp and module in refused_modules:
            write_all(fd, encode_json({"refused": index}) + b"\n")
            continue
        if isinstance(request, dict):
            request = _lane_request(request, indexed_requests[position + 1:], outside)
        write_all(fd, encode_json({"start": index}) + b"\n")
        report.begin(index, module)
        answer = _answer(runner, request)
        if report.refused(answer):
            refused_modules.add(module)
            write_all(fd, encode_json({"refused": index, "met": report.met_refusal()}) + b"\n")
            if report.met_refusal_itself():
                # What the test set up of a wider scope (a session fixture), or left in a module's cache,
                # was made the other way and would reach tests of other modules here. The lane ends; the
                # pool goes on with the rest in a fresh sub-interpreter, where each meets the refusal
                # itself if it must.
                for later, other in indexed_requests[position + 1:]:
                    if isinstance(other, dict) and split_node_id(other.get("node_id", ""))[0] == module:
                        write_all(fd, encode_json({"refused": later}) + b"\n")
                break
            continue
        write_all(fd, encode_json({"done": index, "answer": answer}) + b"\n")
        last_done = (index, answer)
    if last_done is not None:
        # Should the lane's process end in the session's teardown, the pool blames that test.
        write_all(fd, encode_json({"ending": last_done[0]}) + b"\n")
    _end_lane_session(runner, last_done, fd)
    runner.finish()


def _end_lane_session(runner, last_done, fd):
    """The lane has nothing more to run: its session ends now, and what fails there joins the answer of
    the last test it ran, written again (an index's later answer wins), as pytest reports it on the last
    test of its process."""
    end = runner.end_session()
    if end.get("outcome") != "error" or last_done is None:
        return
    index, answer = last_done
    if _add_session_failure(answer, end["node_id"], end["detail"]):
        write_all(fd, encode_json({"done": index, "answer": answer}) + b"\n")


def _add_session_failure(answer, node_id, detail):
    """Adds a failure of the session's teardown to `answer`, in place, on its record of `node_id` (its last
    record when None), as a test's own teardown failure is added: its teardown error, beside its outcome;
    False when the answer has no such record."""
    if not isinstance(answer, dict):
        return False
    expanded = bool(answer.get("expanded") or answer.get("variants"))
    records = list(answer.get("variants") or ()) if expanded else [answer]
    named = [r for r in records if isinstance(r, dict) and (node_id is None or r.get("node_id") == node_id)]
    if not named:
        return False
    record = named[-1]
    own = record.get("teardown_error")
    record["teardown_error"] = (own + "\n\n" if isinstance(own, str) and own else "") + detail
    return True


def _lane_request(request, later, outside):
    """The request as the lane's runner takes it: its tests announced as they run, and the lane's next test
    named, so that fixtures the two share stay set up between them."""
    request = dict(request, progress=True)
    following = later[0][1] if later else None
    if isinstance(following, dict) and isinstance(following.get("node_id"), str):
        request["next_node_id"] = following["node_id"]
    if outside:
        request["force_no_fork"] = True
    return request


def _answer(runner, request):
    """The runner's answer to one request; a failure of the worker itself is that request's answer."""
    # The runner's watchdog answers for a test no interruption reaches only while the request is open.
    with runner._answer_lock:
        runner._answered = False
    try:
        answer = runner.handle(request)
    except BaseException as exc:
        if isinstance(exc, KeyboardInterrupt):
            raise
        runner.backend.refusals.note(exc)
        answer = runner.internal_error(request, exc)
    with runner._answer_lock:
        runner._answered = True
    return answer


# A lane's exit status when its process could not run a sub-interpreter: the pool relaunches the lane
# without one.
_LANE_NO_SUBINTERP = 75


def _lane_in_subinterp(interps, root, indexed_requests, fd, run_modules=()):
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
        "_lanes.lane_run(%r, %r, %d, in_subinterp=True, run_modules=%r)" % (
            root, json.dumps(indexed_requests), fd, json.dumps(list(run_modules))),
    ])
    try:
        interp = interps.create()
        interps.run_string(interp, code)
    except Exception:  # the sub-interpreter itself failed, not a test: the rest go to a lane without one
        print_traceback()
        return False
    return True


def _lane_child(root, indexed_requests, fd, use_subinterp, outside=False, run_modules=()):
    """The body of a lane's process; its exit status tells the pool how it ended."""
    code = 0
    try:
        interps = subinterpreters() if use_subinterp and not outside else None
        if interps is not None:
            if not _lane_in_subinterp(interps, root, indexed_requests, fd, run_modules):
                code = _LANE_NO_SUBINTERP
        else:
            lane_run(root, indexed_requests, fd, outside=outside, run_modules=run_modules)
    except BaseException:
        code = 1
        print_traceback()
    hard_exit(code)


class _Lane:
    """One lane of a batch: the requests it has left, and the process running them now. For an item of
    several tests, `plan` holds the tests the lane announced and `reported` the results of those that
    ended."""

    def __init__(self, queue, outside=False):
        self.queue = queue  # [(index, request)]
        self.pid = None
        self.rfd = None
        self.buffer = b""
        self.current = None
        self.plan = None
        self.reported = []
        self.started = 0.0
        self.refusing = False  # a test of the current item went wrong as the sub-interpreter refused it
        self.killed = False
        self.retiring = False
        self.use_subinterp = not outside
        self.outside = outside
        self.ending = None  # the request whose answer a failure of the lane's session teardown joins

    def begin(self, index, now):
        self.current, self.plan, self.reported, self.refusing, self.started = index, None, [], False, now

    def end(self):
        self.current, self.plan, self.reported, self.refusing = None, None, [], False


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


# The fields of a test's record inside an item's answer.
_VARIANT_KEYS = ("node_id", "outcome", "detail", "duration_ms", "duration_us", "coverage", "pure", "keywords",
                 "must_fork")


def _as_variants(answer):
    """The test records of an answer: its variants, or the answer itself as one."""
    if answer.get("expanded") or answer.get("variants"):
        return list(answer.get("variants") or ())
    return [{key: answer[key] for key in _VARIANT_KEYS if key in answer}]


def _item_answer(node_id, variants):
    return {"node_id": node_id, "outcome": _worst(v.get("outcome") for v in variants), "expanded": True,
            "variants": variants}


class _Batch:
    """One batch on `pool_size` lanes. Each lane is a process of its own running its share in a
    sub-interpreter, so a test that crashes or hangs costs its lane, never the pool: the lane is replaced
    and goes on with the rest.

    `requests` are the engine's, then the tests of an item whose lane died in the middle of it, each run
    again by its exact id (`item_of` names the engine's request it belongs to, whose answer it joins).
    `refused` are the tests a sub-interpreter refused: they run again outside one, after the rest; `met`
    the modules whose tests met a refusal themselves, which the engine no longer counts as safe.
    `run_modules` are the test modules of the whole run, which every lane imports first."""

    def __init__(self, root, requests, pool_size, run_modules=()):
        self.root = root
        self.requests = requests
        self.engine_requests = len(requests)
        self.pool_size = pool_size or 1
        self.run_modules = sorted({m for m in run_modules if isinstance(m, str) and m}
                                  | {split_node_id(req["node_id"])[0] for req in requests})
        self.answers = {}
        self.refused = set()
        self.met = set()
        self.item_of = {}
        self.pool_pid = os.getpid()

    def run(self):
        self.drive([_Lane(share) for share in _share_out(list(enumerate(self.requests)), self.pool_size)])
        if self.refused:
            # Run in a lane that never entered a sub-interpreter, as the fork tier runs a test; a module's
            # refused tests stay together, in their order.
            pairs = [(index, self.requests[index]) for index in sorted(self.refused)
                     if index not in self.answers]
            self.drive([_Lane(share, outside=True) for share in _share_out(pairs, self.pool_size)])
        return self.results()

    def drive(self, lanes):
        for lane in lanes:
            self.launch(lane)
        live = list(lanes)
        while live:
            self.step(live)

    def launch(self, lane):
        for stream in (sys.stdout, sys.stderr):
            stream.flush()
        rfd, wfd = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(rfd)
            die_with_parent(self.pool_pid)
            _lane_child(self.root, lane.queue, wfd, lane.use_subinterp, lane.outside, self.run_modules)
        os.close(wfd)
        lane.pid, lane.rfd, lane.buffer, lane.killed, lane.retiring = pid, rfd, b"", False, False
        lane.ending = None
        lane.end()

    def step(self, live):
        try:
            ready, _, _ = select.select([lane.rfd for lane in live], [], [], 0.05)
        except InterruptedError:
            return
        now = time.monotonic()
        for lane in list(live):
            if lane.rfd not in ready:
                self.watch(lane, now)
            elif not self.read(lane, now) and not self.reap(lane):
                live.remove(lane)

    def read(self, lane, now):
        """Takes what the lane wrote; False when it ended."""
        chunk = os.read(lane.rfd, 1 << 16)
        if not chunk:
            return False
        lane.buffer += chunk
        *lines, lane.buffer = lane.buffer.split(b"\n")
        for line in lines:
            try:
                message = json.loads(line.decode("utf-8")) if line else None
            except ValueError:
                continue
            if isinstance(message, dict):
                self.take(lane, message, now)
        return True

    def take(self, lane, message, now):
        """One line of a lane: a request started, a test of its plan ended, its answer, or a refusal."""
        if "start" in message:
            lane.begin(message["start"], now)
        elif "plan" in message:
            lane.plan = list(message["ids"])
        elif "progress" in message:
            lane.reported.append(message["variant"])
            lane.refusing = lane.refusing or bool(message.get("refusal"))
            # Each test of the item has its own deadline, counted from the end of the one before.
            lane.started = now
        elif "done" in message:
            answer = message["answer"]
            if isinstance(answer, dict) and answer.pop("retire", False):
                lane.retiring = True
            self.answers[message["done"]] = answer
            if lane.plan and isinstance(answer, dict):
                # Tests announced and left out of the answer (the watchdog answered for one that hung)
                # never ran: they go on as their own requests.
                answered = {v.get("node_id") for v in answer.get("variants") or ()}
                self.requeue(lane, message["done"], [i for i in lane.plan if i not in answered])
            lane.end()
        elif "refused" in message:
            self.refused.add(message["refused"])
            if message.get("met"):
                self.met.add(split_node_id(self.requests[message["refused"]]["node_id"])[0])
            lane.end()
        elif "ending" in message:
            lane.ending = message["ending"]

    def watch(self, lane, now):
        """Kills a lane whose test ran well past its deadline."""
        if lane.current is None or lane.killed:
            return
        ms = int(self.requests[lane.current].get("deadline_ms") or 0)
        # A lane outside sub-interpreters stops an overrunning test itself and answers for it.
        slack = 5.0 if lane.outside else 2.0
        if ms > 0 and now - lane.started > ms / 1000.0 + slack:
            try:
                os.kill(lane.pid, signal.SIGKILL)
            except OSError:  # it ended meanwhile: its end of stream comes next
                pass
            lane.killed = True

    def reap(self, lane):
        """The lane ended: reaps it, accounts for the test it was running and relaunches it with the rest.
        False when it is not relaunched."""
        os.close(lane.rfd)
        _, status = os.waitpid(lane.pid, 0)
        running = lane.current
        if running is not None and running not in self.answers:
            self.blame(lane, status)
        elif running is None and lane.ending is not None and status != 0:
            # Every test had answered; the process ended in the session's teardown, which pytest
            # reports on the last test its process ran.
            _add_session_failure(self.answers.get(lane.ending), None,
                                 "the lane's process %s while it tore down what its tests left set up (the "
                                 "session's fixtures), after this test had reported: a crash, os._exit() "
                                 "or a signal in a teardown" % describe_status(status))
        lane.queue = [pair for pair in lane.queue
                      if pair[0] not in self.answers and pair[0] not in self.refused]
        if os.WIFEXITED(status) and os.WEXITSTATUS(status) == _LANE_NO_SUBINTERP:
            lane.use_subinterp = False
            status = 0
        if lane.queue and (running is not None or status == 0 or lane.killed or lane.retiring):
            self.launch(lane)
            return True
        for index, _ in lane.queue:
            self.answers[index] = self.failed(index, "the sub-interpreter lane %s" % describe_status(status))
        return False

    def blame(self, lane, status):
        """Answers for the test the lane was running when it died: only that test fails. Of an item of
        several tests, those that reported keep their results and those not yet run go on as their own
        requests, on the relaunched lane."""
        index = lane.current
        if lane.refusing:
            self.refuse_module(lane)
            return
        if lane.killed:
            ms = int(self.requests[index].get("deadline_ms") or 0)
            detail = "timed out: the test ran past its deadline of %d ms; its lane was killed" % ms
        else:
            detail = ended_before_result(status)
        if not lane.plan:
            self.answers[index] = self.failed(index, detail)
            return
        reported = {v.get("node_id") for v in lane.reported}
        left = [node_id for node_id in lane.plan if node_id not in reported]
        variants = list(lane.reported)
        if left:
            # Whatever took the lane down runs in a fork of its own next time, where it takes nobody with it.
            variants.append({"node_id": left[0], "outcome": "failed", "detail": detail, "must_fork": True})
        self.answers[index] = _item_answer(self.requests[index]["node_id"], variants)
        self.requeue(lane, index, left[1:])

    def refuse_module(self, lane):
        """The lane died in an item the sub-interpreter had refused a test of: the item runs again outside
        sub-interpreters, as it would have had it ended, and so do the later tests of its module."""
        module = split_node_id(self.requests[lane.current]["node_id"])[0]
        self.refused.add(lane.current)
        self.met.add(module)
        for index, request in lane.queue:
            if index not in self.answers and split_node_id(request["node_id"])[0] == module:
                self.refused.add(index)

    def requeue(self, lane, index, node_ids):
        """Puts the tests `node_ids` of request `index` first in the lane's queue, each by its exact id."""
        item = self.item_of.get(index, index)
        deadline_ms = self.requests[index].get("deadline_ms")
        pairs = []
        for node_id in node_ids:
            request = {"node_id": node_id, "style": "function", "deadline_ms": deadline_ms}
            if self.requests[index].get("touched_files") is False:
                request["touched_files"] = False
            self.item_of[len(self.requests)] = item
            pairs.append((len(self.requests), request))
            self.requests.append(request)
        lane.queue[:0] = pairs

    def failed(self, index, detail):
        return {"node_id": self.requests[index]["node_id"], "outcome": "failed", "detail": detail,
                "must_fork": True}

    def results(self):
        """The engine's requests' answers, in order; the tests run again by their ids join their item's."""
        joined = {}
        for index in range(self.engine_requests, len(self.requests)):
            if index in self.answers:
                joined.setdefault(self.item_of[index], []).extend(_as_variants(self.answers[index]))
        out = []
        for index in range(self.engine_requests):
            answer = self.answers.get(index)
            if answer is None:
                continue
            if index in joined:
                answer = _item_answer(answer["node_id"], _as_variants(answer) + joined[index])
            out.append(answer)
        return out


def run_subinterp_batch(root, batch, pool_size, run_modules=()):
    """Runs one batch on `pool_size` lanes: the answers in the batch's order, and the modules whose tests
    met a refusal of the sub-interpreter, sorted."""
    requests = [req for req in batch if isinstance(req, dict) and "node_id" in req]
    if not requests:
        return [], []
    batch_run = _Batch(root, requests, pool_size, run_modules)
    return batch_run.run(), sorted(batch_run.met)


def subinterp_main(opts, stream):
    root = os.path.abspath(opts.root)
    ready = ready_frame()
    collection = collect_in_child(opts, stream)
    if collection is not None:
        ready["collection"] = collection
    stream.write(ready)
    for request in requests(stream):
        batch = request.get("batch") if isinstance(request, dict) else None
        run_modules = request.get("modules") if isinstance(request, dict) else None
        if not isinstance(run_modules, list):
            run_modules = []
        results, refused = run_subinterp_batch(root, batch or [], opts.pool_size or 1, run_modules)
        answer = {"results": results}
        if refused:
            answer["refused"] = refused
        stream.write(answer)
    hard_exit(0)


# ---------------------------------------------------------------------------------------------------------
