"""What a sub-interpreter refuses that the main interpreter allows (a thread, a fork, an extension module):
recognising such a refusal, and the log a lane reads to run a refused test again outside one."""


# What a sub-interpreter refuses that the main interpreter allows, as (type, message) pairs exactly as the
# interpreter raises them; a test failing on one of these says nothing about the code under test.
_SUBINTERP_REFUSALS = {
    (RuntimeError, "thread is not supported for isolated subinterpreters"),
    (RuntimeError, "daemon threads are disabled in this (sub)interpreter"),
    (RuntimeError, "fork not supported for isolated subinterpreters"),
    (RuntimeError, "fork not supported for subinterpreters"),
    (RuntimeError, "exec not supported for isolated subinterpreters"),
    (RuntimeError, "subprocess not supported for isolated subinterpreters"),
    (RuntimeError, "preexec_fn not supported within subinterpreters"),
    (ValueError, "signal only works in main thread of the main interpreter"),
    (ValueError, "set_wakeup_fd only works in main thread of the main interpreter"),
}
_SUBINTERP_REFUSED_IMPORT = " does not support loading in subinterpreters"


def is_subinterp_refusal(exc):
    """True when `exc`, or any exception it was raised from or while handling (or that it groups), is a
    sub-interpreter refusing something the main interpreter would allow."""
    pending = [exc]
    seen = set()
    while pending:
        current = pending.pop()
        if current is None or id(current) in seen:
            continue
        seen.add(id(current))
        try:
            message = str(current)
        except Exception:
            message = ""
        if (type(current), message) in _SUBINTERP_REFUSALS:
            return True
        if isinstance(current, ImportError) and message.endswith(_SUBINTERP_REFUSED_IMPORT):
            return True
        pending.append(getattr(current, "__cause__", None))
        pending.append(getattr(current, "__context__", None))
        pending.extend(getattr(current, "exceptions", None) or ())
    return False


class RefusalLog:
    """What this interpreter saw refused: a count of refusals (a test's own run compares it before and after)
    and the node ids of collectors whose collection was refused ("" for the whole session). One per worker,
    made by whoever builds its backend and shared by the backend, its pytest plugin and the runner."""

    def __init__(self):
        self.count = 0
        self.collectors = set()

    def note(self, exc, collector=None):
        if not is_subinterp_refusal(exc):
            return
        self.count += 1
        if collector is not None:
            self.collectors.add(collector)

    def hit_collection_of(self, rel):
        return any(key == "" or rel == key or rel.startswith(key.rstrip("/") + "/") for key in self.collectors)
