"""The runner: the conversation with the engine (one answer per request, in turn), one request resolved
and run, the deadline of each test, and the answer with the files each test touched."""

import os
import threading
import time
import traceback

from .collection import split_node_id
from .deadline import Deadline, DeadlineExceeded
from .isolation import run_request_items
from .options import env_flag
from .process import hard_exit, process_ending
from .protocol import ProtocolClosed, RawJSON, json_str
from .refusals import RefusalLog
from .resolution import Problem
from .selection import Selection
from .threads import foreign_threads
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
    variant["coverage"] = result["coverage"]
    variant["pure"] = result.get("pure")
    variant["keywords"] = result["keywords"]
    if result.get("must_fork"):
        variant["must_fork"] = True
    return variant


class Runner:
    """Answers ExecRequests: resolves the test, has it run in the isolation it gets (isolation), enforces
    the deadline and builds the answer."""

    def __init__(self, backend, files, restore, can_fork):
        self.backend = backend
        self.files = files
        self.restore = restore
        self.can_fork = can_fork
        self.coverage = env_flag("VARNOSET_COVERAGE")
        self.tracer = LineTracer(files) if self.coverage else None
        self.deadline = Deadline()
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
        # A worker that started without a foreign thread and now holds one takes no further test: it
        # says "retire" with the answer and exits, and the engine gives the rest to a fresh worker. One
        # that had threads from its start (the project starts them at import) would gain nothing from a
        # successor; it only never forks.
        self._thread_free_start = False
        self.retire = False
        # A worker forked by the warm pool dies with the pool's parent (see parent_killed).
        self.pool_parent = None

    def threads_block_forks(self):
        """A test left a thread (or one is there) so this worker can no longer fork safely."""
        if self._thread_free_start and not self.in_child:
            self.retire = True

    # -- the conversation ---------------------------------------------------------------------------------

    def serve(self, stream, pending=None, watch_sources=None):
        """Answers requests until end of input. `watch_sources` (a SourceWatch) makes a long-lived worker
        notice, after a pause, that project sources changed under it; it then starts over (re-exec)."""
        self.stream = stream
        owner = os.getpid()
        if self.deadline.usable:
            self.deadline.start_watchdog()
        self._thread_free_start = self.can_fork and not foreign_threads(self.deadline)
        last = time.monotonic()
        while True:
            if pending is not None:
                request, pending = pending, None
            else:
                try:
                    request = stream.read()
                except (ProtocolClosed, ValueError, OSError):
                    break
                if request is None:
                    break
                if watch_sources is not None and time.monotonic() - last > watch_sources.pause \
                        and watch_sources.changed():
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
                hard_exit(0)
            last = time.monotonic()

    def internal_error(self, request, exc):
        """The answer to a request the worker itself failed on."""
        node_id = request.get("node_id", "") if isinstance(request, dict) else ""
        text = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
        return {"node_id": node_id, "outcome": "error", "detail": "varnoset worker error:\n" + text}

    # -- one request --------------------------------------------------------------------------------------

    def handle(self, request):
        node_id = request["node_id"]
        style = request.get("style") or "function"
        deadline_ms = int(request.get("deadline_ms") or 0)
        started = time.monotonic()
        # Each test (each variant) gets deadline_ms; the request as a whole must still be answered before
        # the engine stops waiting (deadline + 10 s), so it is cut off a little earlier.
        cap = started + deadline_ms / 1000.0 + REQUEST_GRACE if deadline_ms > 0 else None
        resolved = self.backend.resolve(node_id, style, self.selection)
        rel = split_node_id(node_id)[0]
        if isinstance(resolved, Problem):
            answer = {"node_id": node_id, "outcome": resolved.outcome}
            if resolved.detail:
                answer["detail"] = resolved.detail
            answer["coverage"] = self._problem_coverage(rel, resolved.skip_origin)
            if resolved.skip_origin:
                answer["skip_origin"] = resolved.skip_origin
            answer["keywords"] = resolved.keywords
            return answer
        items = resolved.items
        if not items:
            return {"node_id": node_id, "outcome": "skipped", "expanded": True, "variants": []}
        self._current = (node_id, resolved, deadline_ms)
        self._announce = bool(request.get("progress")) and not resolved.plain
        self._done = []
        try:
            results = run_request_items(self, items, request, cap, deadline_ms)
        finally:
            self._current = None
            self._announce = False
            self._running = None
        return self._answer(node_id, resolved, results)

    def _answer(self, node_id, resolved, results):
        if resolved.plain:
            result = results[0]
            answer = {"node_id": node_id, "outcome": result["outcome"]}
            if result.get("detail"):
                answer["detail"] = result["detail"]
            answer["coverage"] = result["coverage"]
            answer["pure"] = result.get("pure")
            if result.get("must_fork"):
                answer["must_fork"] = True
            answer["keywords"] = result["keywords"]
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

    # -- touched files ------------------------------------------------------------------------------------

    def _static_coverage(self, rel):
        """The always-present part of a test's touched files, encoded once per module."""
        cached = self._static_json.get(rel)
        if cached is None:
            if os.path.isfile(os.path.join(self.files.root, rel)):
                deps = self.files.static_deps(rel, transitive=not self.coverage)
            else:
                deps = list(self.files.config_files)
            cached = RawJSON("{" + ",".join(json_str(dep) + ":[]" for dep in deps) + "}")
            self._static_json[rel] = cached
        return cached

    def _problem_coverage(self, rel, origin):
        """A test that could not run depends on everything its import touched (a fix anywhere in the
        import graph may let it run), and on the module whose import skipped it."""
        if not os.path.isfile(os.path.join(self.files.root, rel)):
            return self._static_coverage(rel)
        deps = list(self.files.static_deps(rel, transitive=True))
        if origin and origin not in deps:
            deps.append(origin)
        return {dep: [] for dep in deps}

    def warm_static(self, rels):
        for rel in rels:
            self._static_coverage(rel)

    def _coverage(self, rel, lines):
        static = self._static_coverage(rel)
        if not lines:
            return static
        deps = self.files.static_deps(rel, transitive=not self.coverage)
        merged = {dep: [] for dep in deps}
        merged.update(lines)
        return merged

    # -- running ------------------------------------------------------------------------------------------

    def make_result(self, item, outcome, detail, duration_ms, lines=None):
        rel = self.backend.file_of(item)
        return {"node_id": self.backend.node_id(item), "outcome": outcome, "detail": detail,
                "duration_ms": duration_ms, "coverage": self._coverage(rel, lines),
                "keywords": self.backend.keywords(item)}

    def run_one(self, item, cap, deadline_ms, watchdog):
        result = self._run_one(item, cap, deadline_ms, watchdog)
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

    def _run_one(self, item, cap, deadline_ms, watchdog):
        self.announce(item)
        started = time.perf_counter()
        remaining = None
        if cap is not None:
            left = cap - time.monotonic()
            if left <= 0:
                return self.make_result(item, "failed", NOT_RUN_TIMEOUT % (deadline_ms, REQUEST_GRACE), 0)
            remaining = min(deadline_ms / 1000.0, left)
        tracer = self.tracer
        if tracer is not None:
            tracer.start()
        self.deadline.arm(remaining, self._on_hang if watchdog else None)
        try:
            try:
                outcome, detail = self.backend.run_item(item)
            finally:
                self.deadline.disarm()
        except DeadlineExceeded:
            outcome, detail = "failed", ""
        except BaseException as exc:
            if isinstance(exc, KeyboardInterrupt) and not self.in_child:
                raise
            RefusalLog.note(exc)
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
        if self.deadline.fired:
            outcome = "failed"
            detail = "timed out: the test ran past its deadline of %d ms and was stopped\n%s" % (
                deadline_ms, detail)
        duration_ms = int((time.perf_counter() - started) * 1000)
        return self.make_result(item, outcome, detail, duration_ms, lines)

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
