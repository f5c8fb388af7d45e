"""The warm pool: a parent imports the project once, then forks workers that serve a Unix socket each, on
request (spawn commands from the engine)."""

import os
import select
import signal
import socket
import sys
import time

from .fork_server import ForkClient, ForkServer
from .image_sources import module_source_stamps
from .isolation import run_request_in_child
from .process import die_with_parent, freeze_heap, hard_exit, print_traceback, wait_for
from .protocol import FrameStream, progress_frame, ready_frame, requests
from .selection import Selection
from .startup import add_collection, build_worker
from .threads import foreign_threads, refusal


def _reap(children):
    """Waits for the workers that have ended, without blocking; returns their pids."""
    gone = []
    for pid in list(children):
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            done = pid
        except InterruptedError:
            continue
        if done == pid:
            children.discard(pid)
            gone.append(pid)
    return gone


def _serve_socket(runner, path, selection, close_fds, fork_link=None):
    """Body of a worker forked by a pool: connect, say ready, serve until the engine half-closes.
    `fork_link` is its end of the link on which the pool parent forks tests for it."""
    code = 0
    runner.pool_parent = os.getppid()
    try:
        for fd in close_fds:
            try:
                os.close(fd)
            except OSError:
                pass
        if fork_link is not None:
            runner.fork_client = ForkClient(fork_link)
        try:
            signal.signal(signal.SIGCHLD, signal.SIG_DFL)
        except (ValueError, OSError):
            pass
        runner.backend.after_fork_worker()
        runner.selection = selection
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(path)
        fd = sock.detach()
        stream = FrameStream(fd, fd)
        stream.write(ready_frame())
        runner.serve(stream)
    except BaseException:
        code = 1
        print_traceback()
    hard_exit(code)


def _fork_test(runner, server, stream, request, wfd, selection):
    """Forks the process that runs a worker's request (fork_server); its pid. Closes wfd here."""
    for s in (sys.stdout, sys.stderr):
        s.flush()
    me = os.getpid()
    pid = os.fork()
    if pid == 0:
        try:
            for fd in (stream.rfd, stream.wfd):
                try:
                    os.close(fd)
                except OSError:
                    pass
            server.close_all_in_child()
            die_with_parent(me)
            try:
                signal.signal(signal.SIGCHLD, signal.SIG_DFL)
            except (ValueError, OSError):
                pass
            runner.backend.after_fork_worker()
            runner.selection = selection
            run_request_in_child(runner, request, wfd)
        except BaseException:
            print_traceback()
        hard_exit(70)
    os.close(wfd)
    return pid


def pool_parent_main(opts, stream, deadline, refusals):
    """Imports the project once, then forks workers on request (spawn commands on stdin), and the tests a
    worker holding a thread must fork (fork_server). It never runs a test, so it holds no test's thread;
    when the project itself left threads running, it forks nothing and answers a refusal instead."""
    runner = build_worker(opts, deadline, refusals, discover=True,
                          progress=lambda text: stream.write(progress_frame(text)))
    freeze_heap()
    # The files the image read while importing and collecting, with their stamps then, and the files its
    # modules came from that the engine's walk of the project does not see (a sibling package on
    # PYTHONPATH, an editable install): the engine drops this pool once one of them changes.
    ready = ready_frame()
    inputs = runner.reads.image_stamps()
    inputs.update(module_source_stamps(runner.files, getattr(runner, "backend", None)))
    ready["inputs"] = inputs
    add_collection(ready, runner)
    stream.write(ready)
    children = set()
    server = ForkServer()

    def fork_test(request, wfd, selection):
        return _fork_test(runner, server, stream, request, wfd, selection)

    def until_a_command():
        """Between commands: ended workers reaped, and the forks the workers ask for served."""
        while True:
            for pid in _reap(children):
                server.worker_gone(pid)
            server.reap()
            if stream.buffered():
                return
            try:
                # A test's process that ended is reported to its worker promptly.
                ready, _, _ = select.select([stream.rfd] + server.fds(), [], [], 0.02 if server.busy() else 1.0)
            except InterruptedError:
                continue
            for fd in ready:
                if fd != stream.rfd:
                    server.serve(fd, fork_test)
            if stream.rfd in ready:
                return

    for command in requests(stream, wait=until_a_command):
        if not isinstance(command, dict) or "spawn" not in command:
            stream.write({"error": "unknown command"})
            continue
        threads = foreign_threads()
        if threads:
            # The project started threads while it was imported: a forked worker would inherit their locks
            # and queues without them. The engine starts workers that import the project themselves.
            stream.write(refusal(threads))
            continue
        count = max(0, int(command.get("spawn") or 0))
        path = command.get("connect")
        selection = Selection.from_spawn(command.get("selection"))
        pids = []
        me = os.getpid()
        for _ in range(count):
            for s in (sys.stdout, sys.stderr):
                s.flush()
            ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
            pid = os.fork()
            if pid == 0:
                die_with_parent(me)
                ours.close()
                server.close_all_in_child()
                _serve_socket(runner, path, selection, (stream.rfd, stream.wfd), fork_link=theirs)
            theirs.close()
            server.link(pid, ours, selection)
            children.add(pid)
            pids.append(pid)
        stream.write({"spawned": pids})
    _end_workers(children, server.tests)
    hard_exit(0)


# How long a pool that is told to end gives its workers to end by themselves.
WORKER_END_GRACE = 10.0


def _end_workers(children, tests):
    """The engine closed each worker's socket before the pool's input: a worker then tears down the
    fixtures it kept (the session's) and exits. It gets a bounded time for that; what is left is killed (a
    worker the engine gave up on may be stuck in a test), and so is every test process forked for one."""
    deadline = time.monotonic() + WORKER_END_GRACE
    while children and time.monotonic() < deadline:
        _reap(children)
        if children:
            time.sleep(0.02)
    everyone = set(children) | set(tests)
    for pid in everyone:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    wait_for(everyone)

