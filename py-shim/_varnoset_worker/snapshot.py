"""In-process isolation: the process state a test can leave behind, checked after the test and put back."""

import os
import signal
import sys
import threading
import time


_WATCHED_SIGNALS = [getattr(signal, name) for name in
                    ("SIGINT", "SIGTERM", "SIGHUP", "SIGUSR1", "SIGUSR2", "SIGCHLD", "SIGPIPE", "SIGALRM")
                    if hasattr(signal, name)]
_EXTENSION_SUFFIXES = (".so", ".pyd", ".dll", ".dylib")
_CURRENT_TEST = os.fsencode("PYTEST_CURRENT_TEST") if os.name == "posix" else "PYTEST_CURRENT_TEST"


def _environ_data():
    """os.environ's own storage (encoded keys and values): copying and comparing it is far cheaper than
    going through the mapping, which decodes every entry."""
    data = getattr(os.environ, "_data", None)
    return data if isinstance(data, dict) else dict(os.environ)


_MISSING = object()


class Snapshot:
    """Process state a test may change: imported modules, os.environ, cwd, sys.path and the import
    machinery, standard streams, signal handlers, umask, warning filters, the root logger, and the globals
    of the test's own module and conftests."""

    def __init__(self, files, watched_modules=()):
        self.files = files
        self.modules = sys.modules.copy()
        self.environ = _environ_data().copy()
        try:
            self.cwd = os.getcwd()
        except OSError:
            self.cwd = None
        self.path = list(sys.path)
        self.meta_path = list(sys.meta_path)
        self.path_hooks = list(sys.path_hooks)
        self.stdio = (sys.stdin, sys.stdout, sys.stderr)
        self.signals = {}
        for sig in _WATCHED_SIGNALS:
            try:
                self.signals[sig] = signal.getsignal(sig)
            except (ValueError, OSError):
                pass
        mask = os.umask(0o022)
        os.umask(mask)
        self.umask = mask
        warnings_mod = sys.modules.get("warnings")
        self.warn_filters = list(warnings_mod.filters) if warnings_mod else None
        logging_mod = sys.modules.get("logging")
        if logging_mod is not None:
            self.log_handlers = list(logging_mod.root.handlers)
            self.log_level = logging_mod.root.level
        else:
            self.log_handlers = None
            self.log_level = None
        self.threads = set(threading._active)
        self.recursion = sys.getrecursionlimit()
        self.argv = list(sys.argv)
        self.trace = (sys.gettrace(), sys.getprofile())
        self.globals = [(mod, dict(mod.__dict__)) for mod in watched_modules if mod is not None]

    def check_and_restore(self):
        """Returns (changed, restorable, reasons). Puts back everything it can."""
        reasons = []
        restorable = True
        # Threads a test left running cannot be stopped from here.
        stray = [t for ident, t in list(threading._active.items())
                 if ident not in self.threads and t.is_alive()]
        if stray:
            deadline = time.monotonic() + 0.05
            for thread in stray:
                thread.join(max(0.0, deadline - time.monotonic()))
            stray = [t for t in stray if t.is_alive()]
            if stray:
                restorable = False
                reasons.append("left %d thread(s) running" % len(stray))
        if sys.modules != self.modules:
            added = [name for name in sys.modules if name not in self.modules]
            project_added = []
            for name in added:
                mod = sys.modules.get(name)
                path = getattr(mod, "__file__", None) or ""
                if self.files.rel(path) is not None:
                    project_added.append((name, path))
            replaced = [name for name, mod in self.modules.items()
                        if sys.modules.get(name, _MISSING) is not mod]
            if project_added:
                if any(path.endswith(_EXTENSION_SUFFIXES) for _, path in project_added):
                    restorable = False
                    reasons.append("imported a project extension module")
                else:
                    for name, _ in project_added:
                        sys.modules.pop(name, None)
                    reasons.append("imported project modules")
            if replaced:
                for name in replaced:
                    sys.modules[name] = self.modules[name]
                reasons.append("replaced or removed entries of sys.modules")
        data = _environ_data()
        # pytest leaves PYTEST_CURRENT_TEST set when a teardown fails; that is pytest's, not the test's.
        if data.get(_CURRENT_TEST) != self.environ.get(_CURRENT_TEST):
            if _CURRENT_TEST in self.environ:
                os.environ["PYTEST_CURRENT_TEST"] = os.fsdecode(self.environ[_CURRENT_TEST])
            else:
                os.environ.pop("PYTEST_CURRENT_TEST", None)
        if data != self.environ:
            for key in list(data):
                if key not in self.environ:
                    os.environ.pop(os.fsdecode(key), None)
            for key, value in self.environ.items():
                if data.get(key) != value:
                    os.environ[os.fsdecode(key)] = os.fsdecode(value)
            reasons.append("changed os.environ")
        if self.cwd is not None:
            try:
                now = os.getcwd()
            except OSError:
                now = None
            if now != self.cwd:
                try:
                    os.chdir(self.cwd)
                except OSError:
                    restorable = False
                reasons.append("changed the working directory")
        if sys.path != self.path:
            sys.path[:] = self.path
            reasons.append("changed sys.path")
        if sys.meta_path != self.meta_path or sys.path_hooks != self.path_hooks:
            sys.meta_path[:] = self.meta_path
            sys.path_hooks[:] = self.path_hooks
            reasons.append("changed the import machinery")
        if (sys.stdin, sys.stdout, sys.stderr) != self.stdio:
            sys.stdin, sys.stdout, sys.stderr = self.stdio
            reasons.append("replaced a standard stream")
        for sig, handler in self.signals.items():
            try:
                if signal.getsignal(sig) != handler:
                    signal.signal(sig, handler)
                    reasons.append("changed a signal handler")
            except (ValueError, OSError, TypeError):
                pass
        mask = os.umask(self.umask)
        if mask != self.umask:
            reasons.append("changed the umask")
        warnings_mod = sys.modules.get("warnings")
        if self.warn_filters is not None and warnings_mod is not None and \
                warnings_mod.filters != self.warn_filters:
            warnings_mod.filters[:] = self.warn_filters
            warnings_mod._filters_mutated()
            reasons.append("changed the warning filters")
        logging_mod = sys.modules.get("logging")
        if logging_mod is not None and self.log_handlers is not None:
            root = logging_mod.root
            if root.handlers != self.log_handlers or root.level != self.log_level:
                root.handlers[:] = self.log_handlers
                root.setLevel(self.log_level)
                reasons.append("changed the root logger")
        if sys.argv != self.argv:
            sys.argv[:] = self.argv
            reasons.append("changed sys.argv")
        if (sys.gettrace(), sys.getprofile()) != self.trace:
            sys.settrace(self.trace[0])
            sys.setprofile(self.trace[1])
            reasons.append("left a trace or profile function")
        if sys.getrecursionlimit() != self.recursion:
            sys.setrecursionlimit(self.recursion)
            reasons.append("changed the recursion limit")
        for mod, saved in self.globals:
            current = mod.__dict__
            if len(current) == len(saved) and all(current.get(k, _MISSING) is v for k, v in saved.items()):
                continue
            for key in [k for k in current if k not in saved]:
                del current[key]
            for key, value in saved.items():
                if current.get(key, _MISSING) is not value:
                    current[key] = value
            reasons.append("changed module globals of %s" % getattr(mod, "__name__", "?"))
        return bool(reasons), restorable, reasons
