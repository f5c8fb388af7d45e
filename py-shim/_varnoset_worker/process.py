"""The worker's own process: leaving at once, a forked child dying with its parent, how a child ended."""

import os
import signal
import sys
import traceback


def flush_std_streams():
    """Writes out what the tests printed, before a fork (or the child would print it again) or an exit."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:  # a test may have closed or replaced a stream; nothing is lost that could be saved
            pass


def print_traceback():
    """Prints the exception being handled on stderr, the only place a forked process can say what went
    wrong."""
    try:
        traceback.print_exc()
    except Exception:  # stderr itself is gone: the exit status still tells the parent
        pass


def hard_exit(code=0):
    """Leaves at once: flushes what the tests printed, skips joining threads a test left behind."""
    flush_std_streams()
    os._exit(code)


_LIBC = None


def load_libc():
    """Loaded once at start, so that forked children need no import to call prctl."""
    global _LIBC
    if _LIBC is None:
        _LIBC = False
        if sys.platform.startswith("linux"):
            try:
                import ctypes
                _LIBC = ctypes.CDLL(None, use_errno=True)
            except Exception:  # no prctl then: a child only checks its parent once, at start
                _LIBC = False


def die_with_parent(parent_pid):
    """A forked child goes when the process that forked it goes (a worker killed for a hung test must not
    leave the test running on its own)."""
    if _LIBC:
        try:
            _LIBC.prctl(1, int(signal.SIGKILL), 0, 0, 0)  # PR_SET_PDEATHSIG
        except Exception:  # as without libc: the check below still catches a parent already gone
            pass
    if os.getppid() != parent_pid:
        os._exit(1)


def die_with_engine():
    """A worker started by the engine goes when the engine goes, however it ends (a SIGTERM or SIGKILL
    to the client, a crash): the engine names its process id in VARNOSET_ENGINE_PID, and the kernel
    kills this process when that one ends. An engine that is already gone by now ends it at once. The
    variable is removed so that the tests and what they start never see it. The setting survives a
    worker's re-exec (a long-lived worker starting over), which finds the variable gone."""
    value = os.environ.pop("VARNOSET_ENGINE_PID", None)
    if not value:
        return
    try:
        engine = int(value)
    except ValueError:
        return
    if _LIBC:
        try:
            _LIBC.prctl(1, int(signal.SIGKILL), 0, 0, 0)  # PR_SET_PDEATHSIG
        except Exception:  # without prctl only the check below remains
            pass
    if os.getppid() == engine:
        return
    # The parent is not the engine: the engine ended before the line above (and this process was
    # handed to another), or the interpreter runs under a wrapper that did not exec it (then the
    # wrapper is the parent, and the engine must still be there).
    try:
        os.kill(engine, 0)
    except ProcessLookupError:
        os._exit(1)
    except OSError:  # it exists but is not ours to signal: it is alive
        pass


_PF_EXITING = 0x4
_SIGKILL_BIT = 1 << (9 - 1)


def process_ending(pid):
    """Whether process `pid` has ended or is on its way out: gone, a zombie, exiting, or with a SIGKILL
    pending (a fatal signal becomes one the moment kill() returns, before the process has run again).
    So a test that just killed it is caught before its own answer goes out."""
    try:
        fd = os.open("/proc/%d/stat" % pid, os.O_RDONLY | os.O_CLOEXEC)
        try:
            text = os.read(fd, 4096)
        finally:
            os.close(fd)
    except FileNotFoundError:
        return True
    except OSError:  # no /proc to ask: only a parent that is already gone shows
        return os.getppid() != pid
    fields = text[text.rfind(b")") + 2:].split()
    try:
        return fields[0] in (b"Z", b"X", b"x") or int(fields[6]) & _PF_EXITING != 0 \
            or int(fields[28]) & _SIGKILL_BIT != 0
    except (IndexError, ValueError):
        return False


def describe_status(status):
    """How a child process ended, for the detail of the test it was running."""
    if os.WIFSIGNALED(status):
        sig = os.WTERMSIG(status)
        try:
            name = signal.Signals(sig).name
        except ValueError:
            name = "signal %d" % sig
        return "was killed by signal %d (%s)" % (sig, name)
    if os.WIFEXITED(status):
        return "exited with status %d" % os.WEXITSTATUS(status)
    return "ended (status %d)" % status


def ended_before_result(status):
    """The detail of a test whose process ended before it answered."""
    return "the test's process %s before it reported a result (a crash, os._exit() or a signal)" % (
        describe_status(status))


def freeze_heap():
    """Keeps the garbage collector away from everything made so far (before forking workers from it)."""
    # Objects made while importing the project never change again; keeping the collector away from them
    # keeps their pages shared with every forked worker.
    import gc
    gc.collect()
    if hasattr(gc, "freeze"):
        gc.freeze()


def wait_for(children):
    """Reaps every child in `children`; one that is already gone is no error."""
    for pid in children:
        try:
            os.waitpid(pid, 0)
        except (ChildProcessError, OSError):
            pass
