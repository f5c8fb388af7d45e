"""Deadlines for tests run in process: an interrupt raised into the test, and a watchdog for a test that no
signal reaches."""

import signal
import threading
import time


class DeadlineExceeded(BaseException):
    """Raised into a test that ran past its deadline (a BaseException so `except Exception` keeps it)."""


class Deadline:
    """Stops in-process tests that overrun: SIGALRM raises into the test; if the test sits where no signal
    reaches it, a watchdog thread answers for it and ends the worker.

    The watchdog is not woken per test: arming only moves the time it checks next, so a run of short tests
    costs it one wake-up per deadline period, not two thread switches per test."""

    def __init__(self):
        self.armed = False
        self.reason = None  # what the interrupt says; None: a test's deadline
        self.fired = False
        self._watch_at = None
        self._on_hang = None
        self._cond = None
        self._thread = None
        self._idle = False
        self.usable = False  # until install()

    def install(self):
        """Makes SIGALRM raise into the test this deadline is armed for; returns the deadline. A handler is
        the process's, so the worker's main installs one, once, rather than every runner it builds. Only
        the main thread of the main interpreter may: elsewhere the deadline stays unusable and arming it
        sets no timer (the watchdog stays the only guard)."""
        try:
            signal.signal(signal.SIGALRM, self._on_alarm)
            self.usable = True
        except (ValueError, OSError):
            self.usable = False
        return self

    def _on_alarm(self, signum, frame):
        if self.armed:
            self.armed = False
            self.fired = True
            raise DeadlineExceeded(self.reason or "the test ran past its deadline")

    def arm(self, seconds, on_hang=None, reason=None):
        self.fired = False
        self.reason = reason
        if seconds is None or not self.usable:
            return
        self.armed = True
        signal.setitimer(signal.ITIMER_REAL, max(seconds, 0.001))
        if on_hang is not None:
            self._watch(seconds + 2.0, on_hang)

    def disarm(self):
        self.armed = False
        if self.usable:
            signal.setitimer(signal.ITIMER_REAL, 0)
        self._watch_at = None
        self._on_hang = None

    def watchdog_native_id(self):
        """The system's id of the watchdog thread while it runs, else None. A fork may leave it behind:
        the child never touches the watchdog's condition (it forgets it and makes its own), and no hang
        callback is due while the worker forks, since no test runs in process then."""
        thread = self._thread
        if thread is None or not thread.is_alive():
            return None
        return getattr(thread, "native_id", None)

    def forget_watchdog(self):
        """In a forked child: the watchdog thread stayed in the parent; a new one starts when needed."""
        self._thread = None
        self._on_hang = None
        self._watch_at = None

    def start_watchdog(self):
        """Started before the first test, so that no test's state check sees it as a thread left behind."""
        if self._thread is None:
            self._cond = threading.Condition()
            self._thread = threading.Thread(target=self._watchdog, name="varnoset-watchdog", daemon=True)
            self._thread.start()

    def _watch(self, seconds, on_hang):
        self.start_watchdog()
        with self._cond:
            self._on_hang = on_hang
            self._watch_at = time.monotonic() + seconds
            if self._idle:
                self._cond.notify()

    def _watchdog(self):
        cond = self._cond
        while True:
            with cond:
                at = self._watch_at
                if at is None:
                    self._idle = True
                    cond.wait()
                    self._idle = False
                    continue
                remaining = at - time.monotonic()
                if remaining > 0:
                    cond.wait(remaining)
                    continue
                if self._watch_at != at:
                    continue
                on_hang = self._on_hang
                self._watch_at = None
                self._on_hang = None
            if on_hang is not None:
                on_hang()


class ImportDeadline:
    """Bounds the import of each test module by the run's deadline: the engine waits on a worker that
    imports ahead, and a module that sleeps or hangs at import would hold it, and with it every other
    file's tests, for ever. Past the deadline the import is interrupted like an overrunning test, and
    the file's collection fails with that reason, so its tests report an error and the rest go on. A
    module imported while a test's own deadline runs is left to that one."""

    def __init__(self, deadline, seconds):
        self.deadline = deadline
        self.seconds = seconds

    @classmethod
    def from_env(cls, deadline, environ):
        text = environ.get("VARNOSET_IMPORT_DEADLINE_MS", "")
        try:
            ms = int(text)
        except ValueError:
            return None
        return cls(deadline, ms / 1000.0) if ms > 0 else None

    def begin(self, rel):
        """Arms the deadline for importing `rel`; True when it did (end() must then follow)."""
        return self.begin_doing("importing %s" % rel)

    def begin_doing(self, doing):
        """Arms the deadline for the work `doing` names (what the interrupt says took too long); True when
        it did (end() must then follow)."""
        if self.deadline.armed or not self.deadline.usable:
            return False
        self.deadline.arm(self.seconds, reason="%s took longer than the %dms deadline"
                          % (doing, round(self.seconds * 1000)))
        return True

    def end(self, began):
        if began:
            self.deadline.disarm()
            self.deadline.reason = None
