"""The in-process deadline, in this process: SIGALRM raises into an overrunning test, a disarmed or
unarmed deadline never does, and the watchdog answers for a test that no signal reaches."""

import os
import signal
import threading
import time

import pytest

import shim_client

deadline = shim_client.worker_module("deadline")

# The fixture ends each watchdog thread with SystemExit, which pytest's thread hook reports.
pytestmark = pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")


def _end_watchdog(made):
    """Ends a watchdog thread (it has no stop of its own: a worker's lives as long as the worker), so that
    later tests in this process see no thread of ours."""
    thread = made._thread
    if thread is None or not thread.is_alive():
        return

    def leave():
        raise SystemExit

    with made._cond:
        made._on_hang = leave
        made._watch_at = time.monotonic()
        made._cond.notify()
    thread.join(20)
    assert not thread.is_alive()


@pytest.fixture
def clock():
    """A Deadline; this process's SIGALRM handler, timer and signal mask are put back afterwards."""
    handler = signal.getsignal(signal.SIGALRM)
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, [])
    made = deadline.Deadline().install()
    yield made
    made.disarm()
    _end_watchdog(made)
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.pthread_sigmask(signal.SIG_SETMASK, mask)
    signal.signal(signal.SIGALRM, handler)


def _spin_until(stop, limit=20.0):
    """Busy until `stop()` holds (or a generous limit passes): a test that overruns in Python code."""
    end = time.monotonic() + limit
    while not stop() and time.monotonic() < end:
        pass


def test_an_overrunning_test_is_interrupted_past_except_exception(clock):
    caught_by_test = []
    with pytest.raises(deadline.DeadlineExceeded, match="ran past its deadline"):
        clock.arm(0.05)
        try:
            _spin_until(lambda: False)
        except Exception as exc:  # a test's own broad handler must not swallow the interrupt
            caught_by_test.append(exc)
    assert caught_by_test == []
    assert clock.fired
    assert not clock.armed


@pytest.mark.parametrize("name, seconds", [("no deadline", None), ("a zero deadline", 0)])
def test_arming_resets_what_fired(clock, name, seconds):
    clock.fired = True
    clock.arm(seconds)
    assert not clock.fired
    if seconds is None:
        assert signal.getitimer(signal.ITIMER_REAL) == (0.0, 0.0)
        assert not clock.armed
    else:
        # Not "no limit": the smallest timer is set, so the test is interrupted at once.
        with pytest.raises(deadline.DeadlineExceeded):
            _spin_until(lambda: False)


def test_a_disarmed_or_stray_alarm_raises_nothing(clock):
    clock.arm(30)
    clock.disarm()
    assert signal.getitimer(signal.ITIMER_REAL) == (0.0, 0.0)
    # A SIGALRM that arrives anyway (sent by someone else, or already pending) is ignored.
    os.kill(os.getpid(), signal.SIGALRM)
    _spin_until(lambda: False, limit=0.05)
    assert not clock.fired


def test_the_watchdog_answers_for_a_test_no_signal_reaches(clock):
    hung = threading.Event()
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGALRM])  # as in C code that blocks it
    clock.arm(0.01, on_hang=hung.set)
    assert hung.wait(20)
    assert clock.watchdog_native_id() in {int(t) for t in os.listdir("/proc/self/task")}


def test_the_watchdog_forgets_a_test_that_ended(clock):
    hung = threading.Event()
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGALRM])
    clock.arm(0.01, on_hang=hung.set)
    clock.disarm()
    later = threading.Event()
    clock.arm(0.01, on_hang=later.set)  # the next test's hang is the one watched now
    clock.disarm()
    # The watch fell due 2 s after arming; well past that, neither callback ran.
    assert not hung.wait(3)
    assert not later.is_set()


def test_the_watchdog_thread_is_known_and_a_fork_forgets_it(clock):
    assert clock.watchdog_native_id() is None
    clock.start_watchdog()
    first = clock.watchdog_native_id()
    assert first is not None and first != threading.get_native_id()
    clock.start_watchdog()  # one thread, however often asked
    assert clock.watchdog_native_id() == first
    thread = clock._thread
    clock.forget_watchdog()
    assert clock.watchdog_native_id() is None
    clock._thread = thread  # for the fixture to end it


def test_off_the_main_thread_no_signal_is_used():
    made = []
    thread = threading.Thread(target=lambda: made.append(deadline.Deadline().install()))
    handler = signal.getsignal(signal.SIGALRM)
    thread.start()
    thread.join()
    assert not made[0].usable
    made[0].arm(0.01)
    assert signal.getitimer(signal.ITIMER_REAL) == (0.0, 0.0)
    assert signal.getsignal(signal.SIGALRM) is handler


# (name, whether the worker's main installs it): constructing a deadline leaves the process's SIGALRM
# handler alone; only install() takes it, once, from the worker's main.
INSTALLS = [("constructed only", False), ("installed", True)]


@pytest.mark.parametrize("name, install", INSTALLS, ids=[i[0] for i in INSTALLS])
def test_only_install_takes_the_alarm(name, install):
    handler = signal.getsignal(signal.SIGALRM)
    try:
        made = deadline.Deadline()
        if install:
            assert made.install() is made
        assert made.usable is install
        assert (signal.getsignal(signal.SIGALRM) == made._on_alarm) is install
        made.arm(30.0)
        assert (signal.getitimer(signal.ITIMER_REAL)[0] > 0) is install
        made.disarm()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, handler)
