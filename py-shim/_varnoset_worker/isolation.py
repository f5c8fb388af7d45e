"""Isolation: how a request's tests run. In a fork of the worker (the default), or in process with the
state they leave checked and put back (Snapshot) when the engine asks for it and the worker restores; a
test whose leftovers cannot be put back runs again in a fork, unless what it left is a thread.

No fork happens while the worker holds a thread besides its main one (threads): a test that leaves one
keeps its in-process result (what pytest gives it) and is marked must_fork, and a worker that could fork
until then retires after the answer (Runner.retire), so the rest of its batch runs on a fresh one."""

import json
import os
import select
import signal
import time

from .deadline import DeadlineExceeded
from .process import die_with_parent, ended_before_result, flush_std_streams, hard_exit, print_traceback
from .protocol import encode_json, write_all
from .snapshot import Snapshot
from .threads import can_fork_now, foreign_threads


def _next_items(items, after):
    """Each item's next item: the following one of the request, and for the last `after` (what the engine
    runs next on this worker, or None)."""
    return list(items[1:]) + [after]


def run_request_items(runner, items, request, cap, deadline_ms, after=None):
    """Runs a request's items in the isolation it asks for and this worker allows:
    - a worker that cannot fork, or is itself a test's fork: in process, checked when it restores;
    - must_fork, or a request not asking for in-process (or a worker without --restore): in forks;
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
        if can_fork_now(runner.deadline):
            results = run_forked(runner, items, cap, deadline_ms, after=after)
        else:
            # A fork would copy a thread's memory without the thread: run it here, as pytest would.
            results = run_in_process(runner, items, cap, deadline_ms, check=runner.restore and not trusted,
                                     after=after)
            runner.threads_block_forks()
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
    items that left what cannot be put back run again in a fork when there is time. What a fixture of a
    wider scope sets up or tears down meanwhile becomes the state to come back to (Snapshot.rebaseline)."""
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
    if not restorable and foreign_threads(runner.deadline):
        # A thread it left lives on in this worker: the result stands (a fork would lack the thread), the
        # test forks from the start next time, and this worker forks no more.
        runner.threads_block_forks()
    elif not restorable and runner.can_fork and not runner.in_child and \
            (cap is None or cap - time.monotonic() > 1.0) and can_fork_now(runner.deadline):
        results = run_forked(runner, items, cap, deadline_ms, after=after)
    for result in results:
        result["pure"] = False if not restorable else not changed
        if not restorable:
            result["must_fork"] = True
    return results


def run_forked(runner, items, cap, deadline_ms, after=None):
    """Runs the items in forks of this process, one fork for as many as it gets through; a test that
    kills its fork or overruns is answered for, and a new fork goes on with the rest. The fixtures of a
    wider scope are set up here first, so every fork inherits them (scopes.set_up_wider); those `after`
    does not share are torn down here when the items are done."""
    results = []
    index = 0
    while index < len(items):
        _set_up_wider(runner, items[index], cap, deadline_ms)
        if not can_fork_now(runner.deadline):
            # A fixture started a thread: a fork would lack it. The rest run here, as pytest would run them.
            results.extend(run_in_process(runner, items[index:], cap, deadline_ms, check=runner.restore,
                                          after=after))
            runner.threads_block_forks()
            return results
        got, status, killed = _fork_batch(runner, items[index:], cap, deadline_ms)
        results.extend(got)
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
    runner.backend.leave_scopes(after)
    return results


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


def _fork_batch(runner, items, cap, deadline_ms):
    """One fork runs the items in turn and writes a line per result; returns (results, its exit status,
    whether it was killed). It stops early when a test ends the process."""
    flush_std_streams()
    rfd, wfd = os.pipe()
    parent = os.getpid()
    pid = os.fork()
    if pid == 0:
        os.close(rfd)
        die_with_parent(parent)
        _become_test_child(runner)
        code = 0
        try:
            # No state check here: the fork takes whatever the test changed with it, and reading the
            # module tables in a fork would copy every page they live on.
            me = os.getpid()
            # The fork's last test tears down what the fork set up: nothing of it outlives the fork.
            for item, nextitem in zip(items, _next_items(items, None)):
                result = runner.run_one(item, cap, deadline_ms, watchdog=False, nextitem=nextitem)
                if os.getpid() != me:
                    hard_exit(0)  # a process the test forked came back here: it reports nothing
                write_all(wfd, encode_json(result) + b"\n")
        except BaseException:
            code = 70
            print_traceback()
        hard_exit(code)
    os.close(wfd)
    return _collect_child(pid, rfd, cap, deadline_ms)


def _collect_child(pid, rfd, cap, deadline_ms):
    """Reads the child's results until it ends; kills it when the test it runs overruns its deadline
    (counted from the previous result) by more than the in-process interrupt needs, or at the cap."""
    buffer = bytearray()
    results = []
    kill_at = None
    if cap is not None:
        kill_at = min(cap + 1.0, time.monotonic() + deadline_ms / 1000.0 + 2.0)
    killed = False
    status = None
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
                break
            if kill_at is not None and b"\n" in chunk:
                kill_at = min(cap + 1.0, time.monotonic() + deadline_ms / 1000.0 + 2.0)
            buffer += chunk
            continue
        done_pid, st = os.waitpid(pid, os.WNOHANG)
        if done_pid == pid:
            status = st
            # It may have written its last results between the poll and its exit: take them all. A
            # process it forked may still hold the pipe open, so never block here.
            os.set_blocking(rfd, False)
            while True:
                try:
                    chunk = os.read(rfd, 1 << 16)
                except (BlockingIOError, InterruptedError):
                    break
                if not chunk:
                    break
                buffer += chunk
            break
        if kill_at is not None and not killed and time.monotonic() >= kill_at:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
            killed = True
    os.close(rfd)
    if status is None:
        while True:
            try:
                _, status = os.waitpid(pid, 0)
                break
            except InterruptedError:
                continue
            except ChildProcessError:
                status = 0
                break
    for line in bytes(buffer).split(b"\n"):
        if line:
            try:
                results.append(json.loads(line.decode("utf-8")))
            except ValueError:
                break
    return results, status, killed


def _become_test_child(runner):
    """In the fork that runs a test: the protocol belongs to the parent."""
    runner.in_child = True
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
    runner.deadline.forget_watchdog()
    try:
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    except (ValueError, OSError):
        pass
