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
        # Of `count`, the refusals met while a test module was collected (imported): collected() names
        # that module. Any other met before the first test (a conftest's import) names no module.
        self.in_collections = 0

    def note(self, exc, collector=None):
        if not is_subinterp_refusal(exc):
            return
        self.count += 1
        if collector is not None:
            self.collectors.add(collector)

    def collected(self, rel, before):
        """The collection of the module `rel` is over; `before` was the count when it began. Code that met
        a refusal while the module was imported and went another way left the module as it never is
        under pytest: each of its tests counts as having met one."""
        if self.count != before:
            self.in_collections += self.count - before
            self.collectors.add(rel)

    def unplaced(self):
        """Were refusals met outside any test module's collection (a conftest's import, a package's)?"""
        return self.count != self.in_collections

    def hit_collection_of(self, rel):
        return any(key == "" or rel == key or rel.startswith(key.rstrip("/") + "/") for key in self.collectors)


# What a sub-interpreter refuses, by where it is looked up when called: (module name, attribute). The
# later names are those of newer interpreters; absent ones are passed over.
_REFUSING_CALLS = (
    ("_thread", "start_new_thread"),
    ("_thread", "start_joinable_thread"),
    ("threading", "_start_new_thread"),
    ("threading", "_start_joinable_thread"),
    ("os", "fork"),
    ("os", "forkpty"),
    ("os", "execv"),
    ("os", "execve"),
    ("_posixsubprocess", "fork_exec"),
    ("subprocess", "_fork_exec"),
    ("signal", "signal"),
    ("signal", "set_wakeup_fd"),
)


def watch_refusals(log):
    """In a sub-interpreter: every call it refuses (a thread, a fork, a subprocess, a signal handler, an
    extension module's import) notes the refusal in `log` before raising it. Code that catches the refusal
    and goes another way (a thread it could not start, so it does the work itself) then still counts as
    having met one: under pytest it would have taken the first way, and what it does there is what counts."""
    import importlib
    import importlib.machinery

    def watched(original):
        def call(*args, **kwargs):
            try:
                return original(*args, **kwargs)
            except BaseException as exc:
                log.note(exc)
                raise
        call._varnoset_refusal_watch = True
        return call

    for module_name, name in _REFUSING_CALLS:
        try:
            owner = importlib.import_module(module_name)
        except ImportError:
            continue
        original = getattr(owner, name, None)
        if original is None or getattr(original, "_varnoset_refusal_watch", False):
            continue
        try:
            setattr(owner, name, watched(original))
        except (AttributeError, TypeError):
            pass
    loader = importlib.machinery.ExtensionFileLoader
    if not getattr(loader.create_module, "_varnoset_refusal_watch", False):
        loader.create_module = watched(loader.create_module)
