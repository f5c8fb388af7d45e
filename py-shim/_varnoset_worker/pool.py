"""The warm pool: a parent imports the project once, then forks workers that serve a Unix socket each; on
request (spawn commands from the engine), or all at once for a one-shot pool."""

import os
import select
import signal
import socket
import sys

from .process import die_with_parent, freeze_heap, hard_exit, print_traceback, wait_for
from .protocol import FrameStream, ProtocolClosed, ready_frame
from .selection import Selection
from .startup import build_worker
from .threads import foreign_threads, refusal


def _reap(children):
    """Waits for the workers that have ended, without blocking."""
    for pid in list(children):
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            done = pid
        except InterruptedError:
            continue
        if done == pid:
            children.discard(pid)


def _serve_socket(runner, path, selection, close_fds):
    """Body of a worker forked by a pool: connect, say ready, serve until the engine half-closes."""
    code = 0
    runner.pool_parent = os.getppid()
    try:
        for fd in close_fds:
            try:
                os.close(fd)
            except OSError:
                pass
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


def pool_parent_main(opts, stream):
    """Imports the project once, then forks workers on request (spawn commands on stdin). It never runs a
    test, so it holds no test's thread; when the project itself left threads running, it forks nothing and
    answers a refusal instead."""
    runner = build_worker(opts, discover=True)
    freeze_heap()
    stream.write(ready_frame())
    children = set()
    while True:
        _reap(children)
        if not stream._buf:
            try:
                ready, _, _ = select.select([stream.rfd], [], [], 1.0)
            except InterruptedError:
                continue
            if not ready:
                continue
        try:
            command = stream.read()
        except (ProtocolClosed, ValueError, OSError):
            command = None
        if command is None:
            break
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
            pid = os.fork()
            if pid == 0:
                die_with_parent(me)
                _serve_socket(runner, path, selection, (stream.rfd, stream.wfd))
            children.add(pid)
            pids.append(pid)
        stream.write({"spawned": pids})
    for pid in children:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    wait_for(children)
    hard_exit(0)


def oneshot_pool_main(opts):
    """`--pool N --connect PATH`: fork N workers onto PATH and wait for all of them."""
    runner = build_worker(opts, discover=True)
    freeze_heap()
    selection = Selection.from_env()
    children = set()
    for _ in range(max(0, opts.pool)):
        pid = os.fork()
        if pid == 0:
            _serve_socket(runner, opts.connect, selection, ())
        children.add(pid)
    wait_for(children)
    hard_exit(0)
