"""In-process isolation: the process state a test can leave behind, as a table of aspects.

Each aspect captures its part of the state before the tests of a request run, compares it afterwards
(listing what changed) and puts it back, saying whether it could. Snapshot runs the whole table; a change
that cannot be put back (a project extension module) makes the engine run the test in a fork from then
on. A thread left running and the project modules a test imported are changes but not of those: the
worker keeps them, as pytest would; and with those modules it keeps what their import did to the process
(an environment variable, a sys.path entry), which would not be done again."""

import os
import signal
import _signal
import sys
import threading
import time

from .dict_stamp import stamp
from .module_dict import module_attr, module_file

_WATCHED_SIGNALS = [int(getattr(signal, name)) for name in
                    ("SIGINT", "SIGTERM", "SIGHUP", "SIGUSR1", "SIGUSR2", "SIGCHLD", "SIGPIPE", "SIGALRM")
                    if hasattr(signal, name)]
_read_handler = getattr(_signal, "getsignal", signal.getsignal)
_EXTENSION_SUFFIXES = (".so", ".pyd", ".dll", ".dylib")
_CURRENT_TEST = os.fsencode("PYTEST_CURRENT_TEST") if os.name == "posix" else "PYTEST_CURRENT_TEST"
_MISSING = object()


def _environ_data():
    """os.environ's own storage (encoded keys and values): copying and comparing it is far cheaper than
    going through the mapping, which decodes every entry."""
    data = getattr(os.environ, "_data", None)
    return data if isinstance(data, dict) else dict(os.environ)


class Aspect:
    """One part of the process state. capture() returns what compare() and restore() are given back:
    compare lists the changes since (empty when there are none), restore puts the state back and returns
    False when it cannot. A `silent` aspect is put back without counting as the test's change. An aspect
    `kept_after_import` is left as the tests left it when they imported project modules: a module's import
    may set it (os.environ, sys.path, an import hook), the module stays imported, and its code never runs
    again to set it anew; under pytest it stays set too."""

    name = ""
    silent = False
    kept_after_import = False

    def capture(self):
        raise NotImplementedError

    def compare(self, saved):
        raise NotImplementedError

    def restore(self, saved):
        raise NotImplementedError

    def rebase(self, saved):
        """What to come back to from now on, when a fixture shared by several tests has just changed the
        state (Snapshot.rebaseline): the state as it is now. An aspect that pytest itself changes around
        each test (capture, logging, warnings) keeps `saved`: mid-test, its state is pytest's, not the
        fixture's."""
        return self.capture()


class ValueAspect(Aspect):
    """State read as one value, compared by equality and put back whole."""

    def __init__(self, name, change, read, write, per_test=False, kept_after_import=False):
        self.name = name
        self.change = change
        self._read = read
        self._write = write
        self._per_test = per_test
        self.kept_after_import = kept_after_import

    def rebase(self, saved):
        return saved if self._per_test else self.capture()

    def capture(self):
        return self._read()

    def compare(self, saved):
        return [self.change] if self._read() != saved else []

    def restore(self, saved):
        self._write(saved)
        return True


class Threads(Aspect):
    """Threads a test left running: a change (the test is not pure), but nothing to undo. Under pytest every
    later test runs beside such a thread (a thread cache, a pool), so this worker keeps it and goes on; it
    only never forks again while the thread runs (see threads)."""

    name = "threads"

    def capture(self):
        return set(threading._active)

    def compare(self, saved):
        stray = [t for ident, t in list(threading._active.items()) if ident not in saved and t.is_alive()]
        if stray:
            # A thread about to end gets a moment to do so.
            deadline = time.monotonic() + 0.05
            for thread in stray:
                thread.join(max(0.0, deadline - time.monotonic()))
            stray = [t for t in stray if t.is_alive()]
        return ["left %d thread(s) running" % len(stray)] if stray else []

    def restore(self, saved):
        return True


class ProjectModules(Aspect):
    """sys.modules: project modules a test imported stay imported, as under pytest: a module's code runs
    once in a worker's life, so what it registers is registered once and its classes keep one identity
    (forgetting it would run it again for the next test that imports it, beside objects a cache kept
    from the first import). Entries the test replaced or removed come back. A project extension module
    is the one import that does not count as put back: the test runs in a fork from then on."""

    name = "sys.modules"

    def __init__(self, files):
        self.files = files

    def capture(self):
        return _shared_copy(sys.modules)[1]

    def _project_added(self, saved):
        added = []
        for name in [name for name in sys.modules if name not in saved]:
            path = module_file(sys.modules.get(name)) or ""
            if self.files.rel(path) is not None:
                added.append((name, path))
        return added

    @staticmethod
    def _has_extension(added):
        return any(path.endswith(_EXTENSION_SUFFIXES) for _, path in added)

    @staticmethod
    def _replaced(saved):
        return [name for name, mod in saved.items() if sys.modules.get(name, _MISSING) is not mod]

    def imported(self, saved):
        """Whether project modules were imported since `saved` and stay imported (no extension module among
        them: with one, the test runs again in a fork, from the state as it was)."""
        added = self._project_added(saved)
        return bool(added) and not self._has_extension(added)

    def compare(self, saved):
        if _unchanged_since(sys.modules, saved) or sys.modules == saved:
            return []
        changes = []
        added = self._project_added(saved)
        if added:
            changes.append("imported a project extension module" if self._has_extension(added)
                           else "imported project modules")
        if self._replaced(saved):
            changes.append("replaced or removed entries of sys.modules")
        return changes

    def restore(self, saved):
        for name in self._replaced(saved):
            sys.modules[name] = saved[name]
        return not self._has_extension(self._project_added(saved))


class PytestCurrentTest(Aspect):
    """pytest leaves PYTEST_CURRENT_TEST set when a teardown fails; that is pytest's, not the test's. Put
    back before os.environ is compared, so it never counts as a change there either."""

    name = "PYTEST_CURRENT_TEST"
    silent = True

    def rebase(self, saved):
        return saved

    def capture(self):
        return _environ_data().get(_CURRENT_TEST)

    def compare(self, saved):
        return ["changed PYTEST_CURRENT_TEST"] if _environ_data().get(_CURRENT_TEST) != saved else []

    def restore(self, saved):
        if saved is not None:
            os.environ["PYTEST_CURRENT_TEST"] = os.fsdecode(saved)
        else:
            os.environ.pop("PYTEST_CURRENT_TEST", None)
        return True


class Environ(Aspect):
    name = "os.environ"
    kept_after_import = True

    def capture(self):
        return _environ_data().copy()

    def rebase(self, saved):
        # PYTEST_CURRENT_TEST is set while a test runs: it keeps the value it had before the test.
        data = self.capture()
        data.pop(_CURRENT_TEST, None)
        if _CURRENT_TEST in saved:
            data[_CURRENT_TEST] = saved[_CURRENT_TEST]
        return data

    def compare(self, saved):
        return ["changed os.environ"] if _environ_data() != saved else []

    def restore(self, saved):
        data = _environ_data()
        for key in list(data):
            if key not in saved:
                os.environ.pop(os.fsdecode(key), None)
        for key, value in saved.items():
            if data.get(key) != value:
                os.environ[os.fsdecode(key)] = os.fsdecode(value)
        return True


def _cwd():
    try:
        return os.getcwd()
    except OSError:
        return None


class WorkingDirectory(Aspect):
    name = "cwd"
    kept_after_import = True

    def capture(self):
        return _cwd()

    def compare(self, saved):
        return ["changed the working directory"] if saved is not None and _cwd() != saved else []

    def restore(self, saved):
        try:
            os.chdir(saved)
        except OSError:  # the directory is gone: the worker cannot go back to it
            return False
        return True


class SignalHandlers(Aspect):
    """Handlers read as the interpreter keeps them (plain numbers for the default and ignore dispositions):
    going through signal.getsignal would wrap each in an enum member, twice per signal and test."""

    name = "signal handlers"
    kept_after_import = True

    def capture(self):
        handlers = {}
        for sig in _WATCHED_SIGNALS:
            try:
                handlers[sig] = _read_handler(sig)
            except (ValueError, OSError):
                pass
        return handlers

    def compare(self, saved):
        changes = []
        for sig, handler in saved.items():
            try:
                if _read_handler(sig) != handler:
                    changes.append("changed a signal handler")
            except (ValueError, OSError, TypeError):
                pass
        return changes

    def restore(self, saved):
        for sig, handler in saved.items():
            try:
                if _read_handler(sig) != handler:
                    signal.signal(sig, handler)
            except (ValueError, OSError, TypeError):
                pass
        return True


class WarningFilters(Aspect):
    name = "warning filters"

    def rebase(self, saved):
        return saved

    def capture(self):
        warnings_mod = sys.modules.get("warnings")
        return list(warnings_mod.filters) if warnings_mod else None

    def compare(self, saved):
        warnings_mod = sys.modules.get("warnings")
        changed = saved is not None and warnings_mod is not None and warnings_mod.filters != saved
        return ["changed the warning filters"] if changed else []

    def restore(self, saved):
        warnings_mod = sys.modules["warnings"]
        warnings_mod.filters[:] = saved
        warnings_mod._filters_mutated()
        return True


class RootLogger(Aspect):
    name = "root logger"

    def rebase(self, saved):
        return saved

    def capture(self):
        logging_mod = sys.modules.get("logging")
        if logging_mod is None:
            return None
        return list(logging_mod.root.handlers), logging_mod.root.level

    def compare(self, saved):
        logging_mod = sys.modules.get("logging")
        if logging_mod is None or saved is None:
            return []
        root = logging_mod.root
        changed = root.handlers != saved[0] or root.level != saved[1]
        return ["changed the root logger"] if changed else []

    def restore(self, saved):
        root = sys.modules["logging"].root
        root.handlers[:] = saved[0]
        root.setLevel(saved[1])
        return True


# Per dict (sys.modules, a module's globals): (its stamp, the dict, a copy of it taken at that stamp). While
# the dict is unchanged, every request shares one copy instead of copying it again.
_SHARED_COPIES = {}


def _shared_copy(current):
    """(stamp, copy) of the dict; the copy is shared and only ever read."""
    mark = stamp(current)
    if mark is not None:
        cached = _SHARED_COPIES.get(id(current))
        if cached is not None and cached[1] is current and cached[0] == mark:
            return mark, cached[2]
    copy = dict(current)
    if mark is not None:
        _SHARED_COPIES[id(current)] = (mark, current, copy)
    return mark, copy


def _unchanged_since(current, copy):
    """True when `copy` is the shared copy of `current` and the dict has not changed since it was taken; False
    when that cannot be told this way (the caller compares the entries)."""
    cached = _SHARED_COPIES.get(id(current))
    return cached is not None and cached[1] is current and cached[2] is copy and stamp(current) == cached[0]


def _globals_copy(mod):
    """(stamp, copy) of the module's globals; the copy is shared and only ever read."""
    return _shared_copy(mod.__dict__)


class ModuleGlobals(Aspect):
    """The globals of the test's own module (and its conftests): the same objects under the same names.
    Kept as the test left them when it also left a thread running: that thread is most likely what they
    hold (a cache of it, its queue), and putting the old values back would orphan it.
    Where dicts carry a stamp (dict_stamp), an unchanged stamp answers without a walk over the globals."""

    name = "module globals"
    kept_beside_threads = True

    def __init__(self, modules):
        self.modules = [mod for mod in modules if mod is not None]

    def capture(self):
        return [(mod,) + _globals_copy(mod) for mod in self.modules]

    @staticmethod
    def _changed(mod, mark, saved):
        current = mod.__dict__
        if mark is not None and stamp(current) == mark:
            return False
        return len(current) != len(saved) or any(current.get(k, _MISSING) is not v for k, v in saved.items())

    def compare(self, saved):
        return ["changed module globals of %s" % module_attr(mod, "__name__", "?")
                for mod, mark, globals_ in saved if self._changed(mod, mark, globals_)]

    def restore(self, saved):
        for mod, _, globals_ in saved:
            current = mod.__dict__
            for key in [k for k in current if k not in globals_]:
                del current[key]
            for key, value in globals_.items():
                if current.get(key, _MISSING) is not value:
                    current[key] = value
        return True


def _umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


# The writers look the lists up when they run: a test may have bound sys.path or sys.argv to a new list,
# and it is the list in use that gets the saved entries back.
def _set_sys_path(saved):
    sys.path[:] = saved


def _set_argv(saved):
    sys.argv[:] = saved


def _set_import_machinery(saved):
    sys.meta_path[:], sys.path_hooks[:] = saved


def _set_stdio(saved):
    sys.stdin, sys.stdout, sys.stderr = saved


def _set_trace(saved):
    sys.settrace(saved[0])
    sys.setprofile(saved[1])


_SYS_PATH = ValueAspect("sys.path", "changed sys.path", lambda: list(sys.path), _set_sys_path,
                        kept_after_import=True)
_IMPORT_MACHINERY = ValueAspect("import machinery", "changed the import machinery",
                                lambda: (list(sys.meta_path), list(sys.path_hooks)), _set_import_machinery,
                                kept_after_import=True)
_STDIO = ValueAspect("standard streams", "replaced a standard stream",
                     lambda: (sys.stdin, sys.stdout, sys.stderr), _set_stdio, per_test=True)
_UMASK = ValueAspect("umask", "changed the umask", _umask, os.umask, kept_after_import=True)
_ARGV = ValueAspect("sys.argv", "changed sys.argv", lambda: list(sys.argv), _set_argv, kept_after_import=True)
# The worker's own line tracer runs while a test does.
_TRACE = ValueAspect("trace and profile functions", "left a trace or profile function",
                     lambda: (sys.gettrace(), sys.getprofile()), _set_trace, per_test=True)
_RECURSION_LIMIT = ValueAspect("recursion limit", "changed the recursion limit", sys.getrecursionlimit,
                               sys.setrecursionlimit, kept_after_import=True)


def aspects_for(files, watched_modules=()):
    """The table, in the order it is checked: threads first (a thread about to end may still undo what it
    changed), PYTEST_CURRENT_TEST before the rest of os.environ."""
    return [Threads(), ProjectModules(files), PytestCurrentTest(), Environ(), WorkingDirectory(), _SYS_PATH,
            _IMPORT_MACHINERY, _STDIO, SignalHandlers(), _UMASK, WarningFilters(), RootLogger(), _ARGV, _TRACE,
            _RECURSION_LIMIT, ModuleGlobals(watched_modules)]


class Snapshot:
    """Process state a test may change, captured at construction: threads, imported modules, os.environ,
    cwd, sys.path and the import machinery, standard streams, signal handlers, umask, warning filters,
    the root logger, sys.argv, trace functions, the recursion limit, and the globals of the test's own
    module and conftests."""

    def __init__(self, files, watched_modules=()):
        self.aspects = aspects_for(files, watched_modules)
        self.saved = [aspect.capture() for aspect in self.aspects]

    def rebaseline(self):
        """Takes the state as it is now as the state to come back to: a fixture shared by several tests
        (a module or session fixture) has just set it up or torn it down, and that is theirs in common,
        neither a leftover of the test that happened to set it up nor something to undo between them."""
        self.saved = [aspect.rebase(saved) for aspect, saved in zip(self.aspects, self.saved)]

    def check_and_restore(self):
        """Returns (changed, restorable, reasons). Puts back everything it can."""
        reasons = []
        restorable = True
        threads_left = False
        imported = False
        for aspect, saved in zip(self.aspects, self.saved):
            changes = aspect.compare(saved)
            if not changes:
                continue
            threads_left = threads_left or isinstance(aspect, Threads)
            imported = imported or (isinstance(aspect, ProjectModules) and aspect.imported(saved))
            if getattr(aspect, "kept_beside_threads", False) and threads_left:
                pass
            elif aspect.kept_after_import and imported:
                pass
            elif not aspect.restore(saved):
                restorable = False
            if not aspect.silent:
                reasons.extend(changes)
        return bool(reasons), restorable, reasons
