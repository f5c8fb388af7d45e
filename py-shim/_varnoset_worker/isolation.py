"""Isolation: how a request's tests run. In a fork (the default), or in process with the state they leave
checked and put back (Snapshot) when the engine asks for it and the worker restores; a test whose leftovers
cannot be put back runs again in a fork.

No process forks while it holds a thread besides its main one (threads). A thread a test leaves is no reason
to fork the test: later tests run beside it, as under pytest, and the worker keeps serving. Only its own forks
stop: while it holds a thread, the tests it must fork are forked by the pool parent (fork_server), which
holds none; a worker without one runs them in process."""

import json
import os
import select
import signal
import time

from .deadline import DeadlineExceeded
from .process import die_with_parent, ended_before_result, flush_std_streams, hard_exit, print_traceback
from .protocol import encode_json, write_all
from .snapshot import Snapshot
from .threads import can_fork_now


def _next_items(items, after):
    """Each item's next item: the following one of the request, and for the last `after` (what the engine
    runs next on this worker, or None)."""
    return list(items[1:]) + [after]


def run_request_items(runner, items, request, cap, deadline_ms, after=None):
    """Runs a request's items in the isolation it asks for and this worker allows:
    - a worker that cannot fork, or is itself a test's fork: in process, checked when it restores;
    - must_fork, or a request not asking for in-process (or a worker without --restore): in forks (of the
      pool parent while this worker holds a thread; in process when nothing can fork for it);
    - otherwise in process, checked and put back.
    A trusted_pure request skips the check: its tests are known to leave nothing behind. `after` is the
    item the engine runs next on this worker: the fixtures it shares with the last item stay set up."""
    must_fork = bool(request.get("must_fork"))
    force_no_fork = bool(request.get("force_no_fork"))
    trusted = bool(request.get("trusted_pure"))
    if not runner.can_fork or runner.in_child:
        results = run_in_process(runner, items, cap, deadline_ms, check=runner.restore and not trusted,
                                 after=after)
        if trusted:
            for result in results:
                result["pure"] = True
    elif must_fork or not (force_no_fork and runner.restore):
        results = run_forked(runner, items, cap, deadline_ms, after=after)
        if results is None:
            # No process without a thread to fork from: run it here, as pytest would.
            results = run_in_process(runner, items, cap, deadline_ms, check=runner.restore and not trusted,
                                     after=after)
        if must_fork:
            for result in results:
                result["must_fork"] = True
    else:
        results = run_in_process(runner, items, cap, deadline_ms, check=not trusted, after=after)
        if trusted:
            for result in results:
                result["pure"] = True
    return results


def run_in_process(runner, items, cap, deadline_ms, check, after=None):
    """Runs the items in this process; with `check`, the state they leave is checked and put back, and
    items that left what cannot be put back run again in a fork when there is time. A thread a test leaves
    running is not such a thing: later tests run beside it, as under pytest. What a fixture of a wider scope
    sets up or tears down meanwhile becomes the state to come back to (Snapshot.rebaseline)."""
    snapshot = None
    if check:
        watched = []
        for item in items:
            for mod in runner.backend.watched_modules(item):
                if mod not in watched:
                    watched.append(mod)
    watchdog = not runner.in_child
    if watchdog and runner.deadline.usable:
        # Before the snapshot, so that the state check never takes it for a thread the test left.
        runner.deadline.start_watchdog()
    if check:
        snapshot = Snapshot(runner.files, watched)
        runner.backend.scope_listener = snapshot.rebaseline
    try:
        results = [runner.run_one(item, cap, deadline_ms, watchdog=watchdog, nextitem=nextitem)
                   for item, nextitem in zip(items, _next_items(items, after))]
    finally:
        runner.backend.scope_listener = None
    if snapshot is None:
        return results
    changed, restorable, _ = snapshot.check_and_restore()
    if not restorable and runner.can_fork and not runner.in_child and \
            (cap is None or cap - time.monotonic() > 1.0):
        forked = run_forked(runner, items, cap, deadline_ms, after=after)
        if forked is not None:
            results = forked
    for result in results:
        result["pure"] = False if not restorable else not changed
        if not restorable:
            result["must_fork"] = True
    return results


def run_forked(runner, items, cap, deadline_ms, after=None):
    """Runs the items in forks, one fork for as many as it gets through; a test that kills its fork or
    overruns is answered for, and a new fork goes on with the rest. The forks are of this process while it
    holds no thread, else of the pool parent (which holds none); None when neither can fork. Those
    fixtures `after` does not share are torn down here when the items are done."""
    results = []
    index = 0
    while index < len(items):
        got = _fork_where_possible(runner, items[index:], cap, deadline_ms)
        if got is None:
            if index == 0:
                return None
            # The pool parent went away midway: the rest runs here.
            results.extend(run_in_process(runner, items[index:], cap, deadline_ms, check=runner.restore,
                                          after=after))
            return results
        got, status, killed = got
        for offset, result in enumerate(got):
            if isinstance(result, _Unreadable):
                result = runner.make_result(items[index + offset], "failed", result.detail(), 0)
            results.append(result)
        index += len(got)
        if index >= len(items):
            break
        item = items[index]
        if killed:
            detail = "timed out: the test ran past its deadline of %d ms; its process was killed" % deadline_ms
            results.append(runner.make_result(item, "failed", detail, deadline_ms))
        else:
            results.append(runner.make_result(item, "failed", ended_before_result(status), 0))
        index += 1
    runner.backend.leave_scopes(after, items[-1])
    return results


def _fork_where_possible(runner, items, cap, deadline_ms):
    """A fork of this process while it holds no thread, with the fixtures of a wider scope set up here
    first so that the fork inherits them (scopes.set_up_wider); else a fork of the pool parent; None when
    neither can fork."""
    if can_fork_now(runner.deadline):
        _set_up_wider(runner, items[0], cap, deadline_ms)
        # A fixture may have started a thread: then a fork of this process would lack it.
        if can_fork_now(runner.deadline):
            return _fork_here(runner, items, cap, deadline_ms)
    if runner.fork_client is not None and runner.current_request is not None:
        return _fork_in_pool_parent(runner, items, cap, deadline_ms)
    return None


def _set_up_wider(runner, item, cap, deadline_ms):
    """The worker sets up what the item's fork inherits, within the item's deadline; past it, the fork is
    left to set up the rest and to answer for the time."""
    remaining = deadline_ms / 1000.0 if deadline_ms > 0 else None
    if cap is not None:
        left = cap - time.monotonic()
        remaining = left if remaining is None else min(remaining, left)
    if remaining is not None and remaining <= 0:
        return
    runner.deadline.arm(remaining)
    try:
        try:
            runner.backend.set_up_wider(item)
        finally:
            runner.deadline.disarm()
    except DeadlineExceeded:
        pass


def _child_runs(runner, items, cap, deadline_ms, wfd):
    """The body of a test's fork: runs the items in turn, writes a line per result, and ends the process.
    Its last test tears down what the fork set up: nothing of it outlives the fork."""
    code = 0
    try:
        # No state check here: the fork takes whatever the test changed with it, and reading the
        # module tables in a fork would copy every page they live on.
        me = os.getpid()
        for item, nextitem in zip(items, _next_items(items, None)):
            result = runner.run_one(item, cap, deadline_ms, watchdog=False, nextitem=nextitem)
            if os.getpid() != me:
                hard_exit(0)  # a process the test forked came back here: it reports nothing
            write_all(wfd, encode_json(result) + b"\n")
    except BaseException:
        code = 70
        print_traceback()
    hard_exit(code)


def _fork_here(runner, items, cap, deadline_ms):
    """One fork of this process runs the items; returns (results, its exit status, whether it was killed).
    It stops early when a test ends the process."""
    flush_std_streams()
    rfd, wfd = os.pipe()
    parent = os.getpid()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(rfd)
            die_with_parent(parent)
            _become_test_child(runner)
        except BaseException:
            # The fork must never return into the worker's own code: it would serve as a second worker.
            print_traceback()
            hard_exit(70)
        _child_runs(runner, items, cap, deadline_ms, wfd)
    os.close(wfd)
    return _collect_child(_OwnChild(pid), rfd, cap, deadline_ms, len(items))


def _fork_in_pool_parent(runner, items, cap, deadline_ms):
    """As _fork_here, but the pool parent forks the process: it resolves the request again and runs the
    same items. None when the parent cannot fork for this worker."""
    node_id, style = runner.current_request
    request = {"node_id": node_id, "style": style, "deadline_ms": deadline_ms,
               "variants": [runner.backend.node_id(item) for item in items],
               "remaining": None if cap is None else max(0.0, cap - time.monotonic())}
    if not runner.touched_files:
        request["touched_files"] = False
    flush_std_streams()
    rfd, wfd = os.pipe()
    try:
        pid = runner.fork_client.start(request, wfd)
    finally:
        os.close(wfd)
    if pid is None:
        os.close(rfd)
        return None
    return _collect_child(_PoolParentChild(runner.fork_client, pid), rfd, cap, deadline_ms, len(items))


def run_request_in_child(runner, request, wfd):
    """In a process the pool parent forked for a worker's request: runs the items the worker named, as
    the worker's own fork would have, and ends the process."""
    _become_test_child(runner)
    runner.touched_files = request.get("touched_files") is not False
    items = []
    try:
        resolved = runner.backend.resolve(request["node_id"], request.get("style") or "function",
                                          runner.selection)
        by_id = {runner.backend.node_id(item): item for item in getattr(resolved, "items", None) or ()}
        items = [by_id[v] for v in request.get("variants") or () if v in by_id]
    except BaseException:
        print_traceback()
        hard_exit(70)
    remaining = request.get("remaining")
    cap = None if remaining is None else time.monotonic() + float(remaining)
    _child_runs(runner, items, cap, int(request.get("deadline_ms") or 0), wfd)


class _OwnChild:
    """A test's fork that is this process's child."""

    def __init__(self, pid):
        self.pid = pid

    def poll(self):
        done, status = os.waitpid(self.pid, os.WNOHANG)
        return status if done == self.pid else None

    def kill(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except OSError:
            pass

    def wait(self, needed):
        del needed  # a child of ours is always reaped
        while True:
            try:
                return os.waitpid(self.pid, 0)[1]
            except InterruptedError:
                continue
            except ChildProcessError:
                return 0


class _PoolParentChild:
    """A test's process the pool parent forked: it reaps it and reports how it ended."""

    _STATUS_WAIT = 30.0

    def __init__(self, client, pid):
        self.client = client
        self.pid = pid

    def poll(self):
        if self.client.pump(0) is None:
            return 0
        return self.client.exited.get(self.pid)

    def kill(self):
        self.client.kill(self.pid)

    def wait(self, needed):
        if not needed:
            return 0  # every result came: how it ended says nothing more
        status = self.client.status(self.pid, self._STATUS_WAIT)
        return 0 if status is None else status


def _collect_child(child, rfd, cap, deadline_ms, expected):
    """Reads the child's results until it ends; kills it when the test it runs overruns its deadline
    (counted from the previous result) by more than the in-process interrupt needs, or at the cap."""
    buffer, status, killed = _read_until_end(child, rfd, cap, deadline_ms)
    os.close(rfd)
    results = _result_lines(bytes(buffer))
    if status is None:
        status = child.wait(len(results) < expected)
    return results, status, killed


def _kill_time(cap, deadline_ms):
    """When the test the child runs now is past saving: its deadline and the interrupt's grace from now,
    and never past the request's cap. None without a cap."""
    if cap is None:
        return None
    return min(cap + 1.0, time.monotonic() + deadline_ms / 1000.0 + 2.0)


def _read_until_end(child, rfd, cap, deadline_ms):
    """What the child wrote until the pipe closed or the child ended, as (bytes, its exit status or None
    when the pipe closed first, whether it was killed). Each result moves the kill time on."""
    buffer = bytearray()
    kill_at = _kill_time(cap, deadline_ms)
    killed = False
    while True:
        timeout = 0.05
        if kill_at is not None and not killed:
            timeout = max(0.0, min(timeout, kill_at - time.monotonic()))
        try:
            ready, _, _ = select.select([rfd], [], [], timeout)
        except InterruptedError:
            continue
        if ready:
            try:
                chunk = os.read(rfd, 1 << 16)
            except InterruptedError:
                continue
            if not chunk:
                return buffer, None, killed
            if kill_at is not None and b"\n" in chunk:
                kill_at = _kill_time(cap, deadline_ms)
            buffer += chunk
            continue
        status = child.poll()
        if status is not None:
            # It may have written its last results between the poll and its exit: take them all.
            buffer += _read_what_is_there(rfd)
            return buffer, status, killed
        if kill_at is not None and not killed and time.monotonic() >= kill_at:
            child.kill()
            killed = True


def _read_what_is_there(rfd):
    """What the pipe holds now, without waiting: a process the child forked may still hold it open."""
    os.set_blocking(rfd, False)
    data = bytearray()
    while True:
        try:
            chunk = os.read(rfd, 1 << 16)
        except (BlockingIOError, InterruptedError):
            break
        if not chunk:
            break
        data += chunk
    return data


class _Unreadable:
    """The place of a result line that could not be read: its test alone goes without a result."""

    def __init__(self, line, error):
        self.line = line
        self.error = error

    def detail(self):
        shown = self.line[:200].decode("utf-8", "replace")
        return ("the test's process reported a result that could not be read (%s): %r; the test counts as "
                "having reported none" % (self.error, shown))


def _result_lines(data):
    """The results in what a test's process wrote, one per line and in the order of its tests; a line that
    cannot be read keeps its place as an _Unreadable, so that the tests after it keep their results. A
    last line without its newline was cut off by the process's end and is no result."""
    results = []
    for line in data.split(b"\n")[:-1]:
        if not line:
            continue
        try:
            results.append(json.loads(line.decode("utf-8")))
        except ValueError as exc:
            results.append(_Unreadable(line, exc))
    return results


def _become_test_child(runner):
    """In the fork that runs a test: the protocol belongs to the parent."""
    runner.in_child = True
    runner.backend.defer_teardowns = False  # what the fork sets up ends with it, as under pytest
    runner.backend.keep_inherited()
    # The inherited heap is the parent's: a collection walking it would copy every page it touches.
    import gc
    if hasattr(gc, "freeze"):
        gc.freeze()
    if runner.stream is not None:
        for fd in {runner.stream.rfd, runner.stream.wfd}:
            try:
                os.close(fd)
            except OSError:
                pass
    if runner.fork_client is not None:
        # The pool parent's link belongs to the worker: a test's process never asks for forks.
        try:
            runner.fork_client.sock.close()
        except OSError:
            pass
        runner.fork_client = None
    runner.deadline.forget_watchdog()
    try:
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    except (ValueError, OSError):
        pass
