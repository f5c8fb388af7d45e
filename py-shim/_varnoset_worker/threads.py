"""Threads and forks. A fork copies the memory of every thread (their locks, the bookkeeping of their
queues) but only the thread that forked: a child of a process with another thread may wait forever on a
lock or a job nobody will take. So nothing here forks while the process has a thread besides the calling
one. Threads are counted as the operating system sees them, so threads started from C count too. The one
exception is the worker's own deadline watchdog: a child never uses anything it holds (see
Deadline.watchdog_native_id), so it need not be stopped and started around every fork."""

import os
import threading


def foreign_threads(deadline=None):
    """Threads of this process besides the calling one and the worker's own watchdog (when `deadline`
    has one running)."""
    watchdog = deadline.watchdog_native_id() if deadline is not None else None
    try:
        tasks = {int(name) for name in os.listdir("/proc/self/task")}
    except (OSError, ValueError):  # no /proc: only the interpreter's own threads can be seen
        return max(0, threading.active_count() - 1 - (1 if watchdog is not None else 0))
    tasks.discard(threading.get_native_id())
    tasks.discard(watchdog)
    return len(tasks)


def can_fork_now(deadline=None):
    """True when a fork would copy no thread that the child might need."""
    return foreign_threads(deadline) == 0


def refusal(count):
    """The pool parent's answer to a spawn command while the project holds threads."""
    return {"refused": "the project starts %d thread%s at import" % (count, "" if count == 1 else "s"),
            "threads": count}
