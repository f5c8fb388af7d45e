"""The runner: the conversation with the engine (one answer per request, in turn), one request resolved
and run, the deadline of each test, and the answer with the files each test touched."""

import itertools
import os
import threading
import time
import traceback

from .collection import is_file_item, split_node_id
from .deadline import DeadlineExceeded
from .isolation import run_request_items
from .options import env_flag
from .process import hard_exit, process_ending
from .protocol import RawJSON, json_str, requests
from .resolution import Problem, unreadable_folder
from .selection import Selection
from .tracing import LineTracer

REQUEST_GRACE = 6.0  # a request is cut off this long after its deadline (see Runner.handle)
NOT_RUN_TIMEOUT = ("timed out: the request ran out of time (its deadline of %d ms plus %g s) before this "
                   "test ran")

_RANK = {"passed": 0, "skipped": 1, "xfail": 2, "xpass": 3, "error": 4, "failed": 5}


def _worst(outcomes):
    """What an expanded answer reports for all its variants: the worst of their outcomes."""
    worst = "skipped"
    best_rank = -1
    for outcome in outcomes:
        rank = _RANK.get(outcome, 4)
        if rank > best_rank:
            worst, best_rank = outcome, rank
    return worst


def _variant(result):
    """One test's result as the answer's variant record."""
    variant = {"node_id": result["node_id"], "outcome": result["outcome"]}
    if result.get("detail"):
        variant["detail"] = result["detail"]
    variant["duration_ms"] = result["duration_ms"]
    if "duration_us" in result:
        variant["duration_us"] = result["duration_us"]
    if "coverage" in result:
        variant["coverage"] = result["coverage"]
    variant["pure"] = result.get("pure")
    variant["keywords"] = result["keywords"]
    if result.get("must_fork"):
        variant["must_fork"] = True
    if result.get("teardown_error"):
        variant["teardown_error"] = result["teardown_error"]
    return variant


class Runner:
    """Answers ExecRequests: resolves the test, has it run in the isolation it gets (isolation), enforces
    the deadline and builds the answer."""

    def __init__(self, backend, files, deadline, restore, can_fork, reads=None):
        """`deadline` is the worker's Deadline (installed by its main); what a sub-interpreter refuses goes
        to the backend's RefusalLog."""
        self.backend = backend
        self.files = files
        # The FileReads of this process, when its audit hook was installed before the project loaded.
        self.reads = reads
        self.restore = restore
        self.can_fork = can_fork
        self.coverage = env_flag("VARNOSET_COVERAGE")
        self.tracer = LineTracer(files) if self.coverage else None
        self.deadline = deadline
        self.selection = Selection.from_env()
        self.stream = None
        self.in_child = False
        self._answer_lock = threading.Lock()
        self._answered = True
        self._current = None
        # The request's tests are announced as they run when the engine asks for it (see announce).
        self._announce = False
        self._done = []
        self._running = None
        self._static_json = {}
        # The link to the pool parent that forked this worker (a fork_server.ForkClient), which forks the
        # tests this worker must fork while it holds a thread; None for every other worker.
        self.fork_client = None
        # (node id, style) of the request being answered: what the pool parent resolves again.
        self.current_request = None
        # Set when this worker must take no further test: it says "retire" with the answer and exits, and
        # the engine gives the rest to a fresh worker.
        self.retire = False
        # A worker forked by the warm pool dies with the pool's parent (see parent_killed).
        self.pool_parent = None
        # The id of the test this worker ran last: a failure when its session ends is reported there.
        self.last_ran = None
        # False while a request whose run keeps no touched files ("touched_files": false) is answered:
        # its results carry none and none is worked out. Set by each request; a fork inherits it.
        self.touched_files = True
        # Whether the engine reads frames before the request's answer ("progress"): only then is a
        # teardown of what an earlier test left set up announced (see announce_teardown).
        self._progress = False
        # False where the one who reads this worker's frames knows none of "teardown_of" (the
        # sub-interpreter pool's lanes): their teardowns stay where pytest has them.
        self.announces_teardowns = True
        if hasattr(backend, "teardown_listener"):
            backend.teardown_listener = self.announce_teardown

    # -- the conversation ---------------------------------------------------------------------------------

    def serve(self, stream, pending=None, watch_sources=None):
        """Answers requests until end of input. `watch_sources` (a SourceWatch) makes a long-lived worker
        notice, after a pause, that project sources changed under it; it then starts over (re-exec)."""
        self.stream = stream
        owner = os.getpid()
        if self.deadline.usable:
            self.deadline.start_watchdog()
        last = time.monotonic()
        incoming = requests(stream)
        if pending is not None:
            # The request a worker that started over was re-executed with comes first, as read before.
            incoming = itertools.chain([pending], incoming)
        for request in incoming:
            if request is not pending and watch_sources is not None \
                    and time.monotonic() - last > watch_sources.pause and watch_sources.changed():
                self.finish()  # the fixtures still set up end with this process
                watch_sources.restart(stream, request)
            with self._answer_lock:
                self._answered = False
            try:
                answer = self.handle(request)
            except BaseException as exc:  # never leave a request unanswered
                if isinstance(exc, KeyboardInterrupt):
                    raise
                answer = self.internal_error(request, exc)
            if os.getpid() != owner:
                # A test forked and its child came back here: only the worker itself may answer.
                hard_exit(0)
            if watch_sources is not None:
                watch_sources.after_request()
            with self._answer_lock:
                if not self._answered:
                    self._answered = True
                    if self.retire and isinstance(answer, dict):
                        answer["retire"] = True
                    try:
                        stream.write(answer)
                    except OSError:
                        break
            if self.retire:
                self.finish()
                hard_exit(0)
            last = time.monotonic()
        self.finish()

    def finish(self):
        """The worker's end: the fixtures still set up (the session's) are torn down, once per process."""
        if self.in_child:
            return
        try:
            self.backend.finish()
        except BaseException as exc:  # every test has its answer: nothing is left to report this to
            if isinstance(exc, KeyboardInterrupt):
                raise

    def end_session(self):
        """The answer to the engine's {"finish": true}, sent once it has no more tests for this worker: what
        is still set up, the session's fixtures too, is torn down now rather than at exit, so that a failure
        there is reported on the last test this worker ran, as pytest reports it. A plain "passed" when
        nothing failed (or no test ran here to carry it)."""
        last = self.last_ran
        detail = None
        try:
            detail = self.backend.end_session(last)
        except BaseException as exc:
            if isinstance(exc, KeyboardInterrupt):
                raise
            detail = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
        if detail and last:
            return {"node_id": last, "outcome": "error", "detail": detail}
        return {"node_id": last or "", "outcome": "passed"}

    def internal_error(self, request, exc):
        """The answer to a request the worker itself failed on."""
        node_id = request.get("node_id", "") if isinstance(request, dict) else ""
        text = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
        return {"node_id": node_id, "outcome": "error", "detail": "varnoset worker error:\n" + text}

    # -- one request --------------------------------------------------------------------------------------

    def handle(self, request):
        if request.get("finish"):
            return self.end_session()
        node_id = request["node_id"]
        self.touched_files = request.get("touched_files") is not False
        self._progress = bool(request.get("progress")) and self.announces_teardowns
        # What a test leaves set up that the next one does not share is torn down once it has answered,
        # where that teardown can be announced (see announce_teardown).
        self.backend.defer_teardowns = self._progress and not self.in_child
        style = request.get("style") or "function"
        deadline_ms = int(request.get("deadline_ms") or 0)
        started = time.monotonic()
        # Each test (each variant) gets deadline_ms; the request as a whole must still be answered before
        # the engine stops waiting (deadline + 10 s), so it is cut off a little earlier.
        cap = started + deadline_ms / 1000.0 + REQUEST_GRACE if deadline_ms > 0 else None
        resolved = unreadable_folder(self.files.root, node_id) if is_file_item(node_id) else None
        if resolved is None:
            resolved = self.backend.resolve(node_id, style, self.selection)
        rel = split_node_id(node_id)[0]
        if isinstance(resolved, Problem):
            answer = {"node_id": node_id, "outcome": resolved.outcome}
            if resolved.detail:
                answer["detail"] = resolved.detail
            if self.touched_files:
                answer["coverage"] = self._problem_coverage(rel, resolved.skip_origin)
            if resolved.skip_origin:
                answer["skip_origin"] = resolved.skip_origin
            answer["keywords"] = resolved.keywords
            return answer
        items = resolved.items
        if not items:
            return {"node_id": node_id, "outcome": "skipped", "expanded": True, "variants": []}
        self._current = (node_id, resolved, deadline_ms)
        self.current_request = (node_id, style)
        next_id = request.get("next_node_id")
        after = self.backend.item_after(next_id) if isinstance(next_id, str) and next_id else None
        self._announce = bool(request.get("progress")) and not resolved.plain
        self._done = []
        try:
            results = run_request_items(self, items, request, cap, deadline_ms, after=after)
        finally:
            self._current = None
            self.current_request = None
            self._announce = False
            self._running = None
        if results:
            self.last_ran = results[-1]["node_id"]
        answer = self._answer(node_id, resolved, results)
        earlier = self._place_late_teardowns(results, answer)
        if earlier:
            answer["earlier_teardown_errors"] = earlier
        return answer

    def _place_late_teardowns(self, results, answer):
        """What failed, while this request ran, in the teardown of what an earlier test left set up (the
        package of the test this worker ran before, left now): on a test of this request, its teardown
        error (in `answer` too); else the list of {"node_id", "detail"} the engine reports before this
        request's results, as that test's error at teardown."""
        late = self.backend.take_late_teardowns()
        earlier = []
        for node_id, detail in late:
            own = [r for r in results if r["node_id"] == node_id]
            if not own:
                earlier.append({"node_id": node_id, "detail": detail})
                continue
            record = own[-1]
            record["teardown_error"] = (record["teardown_error"] + "\n\n" if record.get("teardown_error")
                                        else "") + detail
            if answer.get("expanded"):
                for variant in answer["variants"]:
                    if variant["node_id"] == node_id:
                        variant["teardown_error"] = record["teardown_error"]
            else:
                answer["teardown_error"] = record["teardown_error"]
        return earlier

    def _answer(self, node_id, resolved, results):
        if resolved.plain:
            result = results[0]
            answer = {"node_id": node_id, "outcome": result["outcome"]}
            if result.get("detail"):
                answer["detail"] = result["detail"]
            # The engine times a plain answer itself where it waits for it alone; a batch's answers
            # arrive together, and there only the worker's own time is the test's.
            answer["duration_ms"] = result["duration_ms"]
            if "duration_us" in result:
                answer["duration_us"] = result["duration_us"]
            if "coverage" in result:
                answer["coverage"] = result["coverage"]
            answer["pure"] = result.get("pure")
            if result.get("must_fork"):
                answer["must_fork"] = True
            answer["keywords"] = result["keywords"]
            if result.get("teardown_error"):
                answer["teardown_error"] = result["teardown_error"]
            return answer
        return {"node_id": node_id, "outcome": _worst(r["outcome"] for r in results), "expanded": True,
                "variants": [_variant(result) for result in results]}

    # -- announcing a request's tests ---------------------------------------------------------------------

    def announce(self, item, result=None):
        """With the engine's "progress", a request that runs several tests in this process says which
        ones before the first starts ({"plan": ids}) and each one's result as it ends ({"progress": ..}):
        if the process dies in the middle, the engine keeps what reported, fails only the test that
        was running and gives the rest to a fresh worker. Forks announce nothing: a test there cannot
        take this process down."""
        if not self._announce or self.in_child or self.stream is None:
            return
        try:
            if result is None:
                self._running = item
                if not self._done and self._current is not None:
                    resolved = self._current[1]
                    self.stream.write({"plan": [self.backend.node_id(it) for it in resolved.items]})
                return
            self._running = None
            self._done.append(result)
            self.stream.write({"progress": _variant(result)})
        except OSError:  # the engine is gone; the request's own answer meets the same end
            pass

    def announce_teardown(self, node_id):
        """Before this process tears down what the test `node_id` left set up (its class's, module's or
        package's fixtures, when the next test does not share them), {"teardown_of": node_id}; after it,
        {"teardown_of": null}. That test has answered already: if the process ends in between (a crash,
        os._exit() or a signal in a finaliser), the engine reports an error on it instead of failing the
        test this request was about to run."""
        if not self._progress or self.in_child or self.stream is None:
            return
        if node_id is not None and self._current is not None and not any(
                done["node_id"] == node_id for done in self._done):
            # A test of this request that has not reported: its own answer carries what fails here.
            if any(self.backend.node_id(it) == node_id for it in self._current[1].items):
                return
        try:
            self.stream.write({"teardown_of": node_id})
        except OSError:  # the engine is gone; the request's own answer meets the same end
            pass

    # -- touched files ------------------------------------------------------------------------------------

    def _static_coverage(self, rel):
        """The always-present part of a test's touched files, encoded once per module (and again when the
        project has read a new file at import since)."""
        generation = self.reads.generation if self.reads is not None else 0
        cached = self._static_json.get(rel)
        if cached is None or cached[0] != generation:
            if os.path.isfile(os.path.join(self.files.root, rel)):
                deps = self._with_image_reads(rel, self.files.static_deps(rel, transitive=not self.coverage))
            else:
                deps = list(self.files.config_files)
            cached = (generation, RawJSON("{" + ",".join(json_str(dep) + ":[]" for dep in deps) + "}"))
            self._static_json[rel] = cached
        return cached[1]

    def _with_image_reads(self, rel, deps):
        """`deps` and the files read while the test file, its conftests or anything they import (the whole
        graph, also when lines are traced: the import itself ran before any tracing) were imported."""
        if self.reads is None:
            return deps
        modules = [rel] + self.files.closure(rel)
        for conf in self.files.conftests_for(rel):
            modules += [conf] + self.files.closure(conf)
        extra = self.reads.image_reads(modules)
        if not extra:
            return deps
        out = list(deps)
        known = set(out)
        out.extend(sorted(extra - known))
        return out

    def _problem_coverage(self, rel, origin):
        """A test that could not run depends on everything its import touched (a fix anywhere in the
        import graph may let it run), and on the module whose import skipped it."""
        if not os.path.isfile(os.path.join(self.files.root, rel)):
            return self._static_coverage(rel)
        deps = self._with_image_reads(rel, self.files.static_deps(rel, transitive=True))
        if origin and origin not in deps:
            deps.append(origin)
        return {dep: [] for dep in deps}

    def warm_static(self, rels):
        for rel in rels:
            self._static_coverage(rel)

    def _coverage(self, rel, lines, reads=None):
        static = self._static_coverage(rel)
        if not lines and not reads:
            return static
        deps = self._with_image_reads(rel, self.files.static_deps(rel, transitive=not self.coverage))
        merged = {dep: [] for dep in deps}
        for dep in reads or ():
            merged[dep] = []
        if lines:
            merged.update(lines)
            if self.reads is not None:
                # A module first imported while the test ran: what its import read counts too.
                for dep in self.reads.image_reads(lines):
                    merged.setdefault(dep, [])
        return merged

    # -- running ------------------------------------------------------------------------------------------

    def make_result(self, item, outcome, detail, duration_ms, lines=None, reads=None, duration_us=None,
                    teardown=None):
        """`duration_us`, when measured, is the truth and `duration_ms` its whole milliseconds; a duration
        known only in milliseconds (a deadline) is that many thousand microseconds. `teardown`: the text
        of a teardown that failed after the test had its outcome, which the engine reports as an error of
        its own."""
        result = {"node_id": self.backend.node_id(item), "outcome": outcome, "detail": detail,
                  "duration_ms": duration_ms,
                  "duration_us": duration_ms * 1000 if duration_us is None else duration_us}
        if teardown:
            result["teardown_error"] = teardown
        if self.touched_files:
            result["coverage"] = self._coverage(self.backend.file_of(item), lines, reads)
        result["keywords"] = self.backend.keywords(item)
        return result

    def run_one(self, item, cap, deadline_ms, watchdog, nextitem=None):
        result = self._run_one(item, cap, deadline_ms, watchdog, nextitem)
        if self.pool_parent is not None and not self.in_child:
            self.parent_killed(result)
        self.announce(item, result)
        return result

    def parent_killed(self, result):
        """A test that ended the pool's parent ends this worker too, a moment later (it dies with that
        parent): the test that did it fails, and the worker retires after its answer so that the next
        test runs on a fresh worker rather than die with this one."""
        if not process_ending(self.pool_parent):
            return
        result["outcome"] = "failed"
        result["detail"] = ("the test ended the process its worker was forked from (the warm pool's parent, "
                            "pid %d), which takes the worker with it; it runs in a fork of its own from now "
                            "on\n%s" % (self.pool_parent, result.get("detail") or "")).rstrip("\n")
        result["must_fork"] = True
        self.retire = True

    def _run_one(self, item, cap, deadline_ms, watchdog, nextitem=None):
        self.announce(item)
        started = time.perf_counter()
        remaining = None
        if cap is not None:
            left = cap - time.monotonic()
            if left <= 0:
                return self.make_result(item, "failed", NOT_RUN_TIMEOUT % (deadline_ms, REQUEST_GRACE), 0)
            remaining = min(deadline_ms / 1000.0, left)
        # Lines are traced only for the touched files, which this request may not want.
        tracer = self.tracer if self.touched_files else None
        if self.reads is not None:
            self.reads.begin_test()
        if tracer is not None:
            tracer.start()
        self.deadline.arm(remaining, self._on_hang if watchdog else None)
        teardown = None
        try:
            try:
                ran = self.backend.run_item(item, nextitem)
                outcome, detail = ran[0], ran[1]
                if len(ran) > 2:
                    teardown = ran[2]
            finally:
                self.deadline.disarm()
        except DeadlineExceeded:
            outcome, detail = "failed", ""
        except BaseException as exc:
            if isinstance(exc, KeyboardInterrupt) and not self.in_child:
                raise
            self.backend.refusals.note(exc)
            outcome = "error"
            detail = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
            try:
                from _pytest.outcomes import Exit
                if isinstance(exc, Exit):
                    detail = "pytest.exit() was called: %s" % exc.msg
            except Exception:  # no pytest here: the traceback above is the detail
                pass
        finally:
            lines = tracer.stop() if tracer is not None else None
            reads = self.reads.end_test() if self.reads is not None else None
        if self.deadline.fired:
            outcome = "failed"
            detail = "timed out: the test ran past its deadline of %d ms and was stopped\n%s" % (
                deadline_ms, detail)
        # Most tests take under a millisecond: microseconds tell them apart where milliseconds say 0.
        duration_us = int((time.perf_counter() - started) * 1000000)
        return self.make_result(item, outcome, detail, duration_us // 1000, lines, reads, duration_us,
                                teardown=teardown)

    def _on_hang(self):
        """The watchdog's last resort: the test ignored the interrupt; answer for it and end the worker."""
        current = self._current
        if current is None or self.stream is None:
            return
        node_id, resolved, deadline_ms = current
        detail = ("timed out: the test ran past its deadline of %d ms and could not be interrupted; "
                  "the worker stopped" % deadline_ms)
        with self._answer_lock:
            if not self._answered:
                self._answered = True
                answer = {"node_id": node_id, "outcome": "failed", "detail": detail, "must_fork": True}
                running = self._running
                if self._announce and running is not None:
                    # The tests that reported keep their results and those not started go to a fresh
                    # worker: only the one that hung fails.
                    hung = {"node_id": self.backend.node_id(running), "outcome": "failed", "detail": detail,
                            "must_fork": True, "keywords": self.backend.keywords(running)}
                    answer = {"node_id": node_id, "outcome": "failed", "expanded": True,
                              "variants": [_variant(r) for r in self._done] + [hung]}
                elif not resolved.plain:
                    answer = {"node_id": node_id, "outcome": "failed", "expanded": True, "variants": [
                        {"node_id": self.backend.node_id(it), "outcome": "failed", "detail": detail,
                         "must_fork": True, "keywords": self.backend.keywords(it)} for it in resolved.items]}
                # The worker ends right after this answer: the tests queued behind it go to a fresh one.
                answer["retire"] = True
                try:
                    self.stream.write(answer)
                except OSError:
                    pass
        hard_exit(3)
