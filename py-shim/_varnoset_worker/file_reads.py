"""What the worker's process depends on beyond the project's sources: files it opens for reading, folders
it lists, paths it only checks, and what it cannot see at all. Python's audit hook reports opens
(builtins.open, io.open_code, os.open), listings (os.listdir, os.scandir, so glob, os.walk and pathlib
too) and the starting of processes and native code, without tracing a line; checks (os.stat, os.lstat,
so os.path.exists, Path.is_file), os.access and os.readlink have no audit event and are seen through
a thin wrapper, while a test runs or a project module's top level does.

Each input is a dependency text the engine knows how to compare again later:
- "a/b.txt" or "/abs/b.txt": the file's content (a project file by its relative name);
- "a/dir/" or "/abs/dir/" (a trailing "/"; "./" for the project root): the names a folder holds;
- "?a/b" or "?/abs/b": what a check of the path sees (whether it exists, its kind, size and time);
- "!process", "!native", "!sqlite": an input nobody can see (another process, a native library, a
  database C code opens); the test runs every time.
Sources (.py) of the project that are imported are left to the import graph and the line tracer (one
read as text is an input like any file); sources outside the project are inputs like any file (a module
imported from a sibling folder). Code of the interpreter's
own installation (its standard library and site directories) is left to the engine, which compares the
installation as a whole, and so is code in any folder of installed packages; the tool directories, the
system's pseudo files and scratch folders are nobody's inputs."""

import os
import stat as _stat_mod
import sys
import tempfile

from .collection import _SKIP_DIRS

# Audit events that start code whose reads this process cannot see.
_UNSEEN = {"subprocess.Popen": "!process", "os.system": "!process", "os.exec": "!process",
           "os.posix_spawn": "!process", "os.spawn": "!process", "os.fork": "!process",
           "os.forkpty": "!process", "ctypes.dlopen": "!native", "sqlite3.connect": "!sqlite"}
_LISTINGS = ("os.listdir", "os.scandir")
_PSEUDO = ("/proc/", "/sys/", "/dev/")
_PACKAGE_DIRS = ("/site-packages/", "/dist-packages/")
_IMPORTLIB_DIR = os.sep + "importlib" + os.sep
_RESOURCES_DIR = _IMPORTLIB_DIR + "resources"
_STDLIB = tuple({os.path.dirname(os.__file__) + os.sep, os.path.realpath(os.path.dirname(os.__file__)) + os.sep})
# Who checks and lists for its own needs while a test runs: this worker, pytest and its plugin manager.
# The worker's own folder: its package and the script that loads it.
_TOOLING = (os.path.dirname(os.path.dirname(os.path.abspath(__file__))) + os.sep,)
for _name in ("_pytest", "pluggy"):
    _spec = sys.modules.get(_name)
    if _spec is None:
        try:
            import importlib.util
            _spec = importlib.util.find_spec(_name)
        except Exception:
            _spec = None
    _where = getattr(_spec, "__file__", None) or getattr(_spec, "origin", None)
    if _where:
        _TOOLING += (os.path.dirname(os.path.realpath(_where)) + os.sep, os.path.dirname(_where) + os.sep)


def _import_system(frame):
    """Who in the standard library reads for the caller: "finder" for the import system looking for and
    loading modules (importlib's bootstrap, zipimport), "loader" for a module's loader reading a file
    beside it (pkgutil.get_data, a loader's get_data), "metadata" for the metadata of installed
    distributions, "resources" for importlib.resources; else None."""
    for _ in range(16):
        if frame is None:
            return None
        name = frame.f_code.co_filename
        if name.startswith("<frozen importlib._bootstrap_external"):
            # get_data also reads the sources and byte code of what is imported, for the import system.
            back = frame.f_back
            own = back is not None and back.f_code.co_filename.startswith("<frozen importlib")
            return "loader" if frame.f_code.co_name == "get_data" and not own else "finder"
        if name.startswith(("<frozen importlib", "<frozen zipimport")):
            return "finder"
        if _IMPORTLIB_DIR in name:
            return "resources" if _RESOURCES_DIR in name else "metadata"
        if not (name.startswith("<frozen ") or name.startswith(_STDLIB)):
            return None
        frame = frame.f_back
    return None


def _from_tooling(frame):
    """True when the first caller past the standard library is tooling (see _TOOLING): the standard
    library works for whoever called it (pytest formatting a traceback resolves many paths)."""
    for _ in range(40):
        if frame is None:
            return False
        name = frame.f_code.co_filename
        if name.startswith(_TOOLING):
            return True
        if not (name.startswith("<frozen ") or name.startswith(_STDLIB)):
            return False
        frame = frame.f_back
    return False


def installation_dirs():
    """The interpreter's own installation: its standard library and site directories, real paths. The
    engine fingerprints the same directories as one input."""
    import site
    import sysconfig
    found = set()
    paths = sysconfig.get_paths()
    candidates = [paths.get(key) for key in ("stdlib", "platstdlib", "purelib", "platlib")]
    try:
        candidates += site.getsitepackages()
    except Exception:  # a site module without it (old virtualenvs)
        pass
    if site.ENABLE_USER_SITE:
        candidates.append(site.getusersitepackages())
    for path in candidates:
        if path and os.path.isdir(path):
            found.add(os.path.realpath(path))
    return sorted(found)


def _reading(mode, flags):
    if isinstance(mode, str):
        return "r" in mode or "+" in mode
    if isinstance(flags, int):
        return (flags & os.O_ACCMODE) in (os.O_RDONLY, os.O_RDWR)
    return False


def _writing(mode, flags):
    if isinstance(mode, str):
        return any(c in mode for c in "wax+")
    if isinstance(flags, int):
        return bool(flags & (os.O_CREAT | os.O_TRUNC)) or (flags & os.O_ACCMODE) != os.O_RDONLY
    return False


# The stat of the platform, which the wrapper below does not see (a stamp is no check of a test's).
_stat = os.stat


def file_stamp(path):
    """What the engine compares to notice a change: (mtime in ns, size), or None for a missing file."""
    try:
        st = _stat(path)
    except (OSError, ValueError):
        return None
    return [st.st_mtime_ns, st.st_size]


class FileReads:
    """Records inputs by who used them:
    - `by_module`: the innermost project module being executed at top level (being imported) when the
      input was used: its tests, and those of every module that imports it, depend on it;
    - `loose`: project files read outside any module's top level and outside a test (collection hooks,
      plugins): every test may depend on them;
    - the running test's own inputs, between begin_test and end_test.
    Every input the image used (the first two) keeps the stamp it had when it was first used."""

    def __init__(self, files):
        self.files = files
        self.by_module = {}
        self.loose = set()
        self.stamps = {}
        self.generation = 0  # grows whenever by_module or loose grows
        self._test = None
        self._written = set()  # files outside the project the running test wrote: its own output
        # Sources outside the project first imported while a test ran: the module stays loaded, so a
        # later test that uses it opens nothing; every later test names them.
        self._loaded_by_tests = set()
        self._busy = False
        self._scopes = []  # one set per wider fixture being set up (begin_scope), innermost last
        self._outside = {}  # absolute path -> its dependency text, or None when it is no input
        self._installation = tuple(d.rstrip(os.sep) + os.sep for d in installation_dirs())
        self._scratch = tuple({os.path.realpath(tempfile.gettempdir()).rstrip(os.sep) + os.sep,
                               os.path.abspath(tempfile.gettempdir()).rstrip(os.sep) + os.sep})

    def install(self):
        sys.addaudithook(self._hook)
        self._wrap_checks()
        self._wrap_linecache()

    def _wrap_linecache(self):
        """linecache keeps the lines of every file it read for the life of the process: a later test
        that asks for them (linecache.getline, inspect.getsource) opens nothing, and still reads them."""
        import linecache
        reads = self
        real = linecache.getlines

        def getlines(filename, module_globals=None):
            # Names in angle brackets ("<string>", a doctest's) are no files.
            if reads._test is not None and not reads._busy and isinstance(filename, str) \
                    and not filename.startswith("<") and not _from_tooling(sys._getframe(1)):
                reads._busy = True
                try:
                    reads._record_open("open", (filename, "r", None), sys._getframe(1))
                except Exception:
                    pass
                finally:
                    reads._busy = False
            return real(filename, module_globals)
        getlines.__wrapped__ = real
        linecache.getlines = getlines

    def _wrap_checks(self):
        """os.stat and os.lstat raise no audit event: a wrapper sees the checks of a running test (importlib
        calls the functions of posix directly and is not slowed down)."""
        reads = self

        def wrap(real):
            def check(path, *args, **kwargs):
                if not reads._busy and not _from_tooling(sys._getframe(1)) \
                        and (reads._test is not None or reads._any_import()):
                    reads._busy = True
                    try:
                        reads._record_check(path, kwargs.get("dir_fd"))
                    except Exception:
                        pass
                    finally:
                        reads._busy = False
                return real(path, *args, **kwargs)
            check.__name__ = real.__name__
            check.__doc__ = real.__doc__
            check.__wrapped__ = real
            # Code that asks whether os.stat takes a descriptor or dir_fd asks about the wrapper now.
            for group in (os.supports_fd, os.supports_dir_fd, os.supports_follow_symlinks,
                          os.supports_effective_ids):
                if real in group:
                    group.add(check)
            return check
        # os.access and os.readlink look at a path as a check does (whether it is there, what a link
        # names) without an audit event either.
        for name in ("stat", "lstat", "access", "readlink"):
            setattr(os, name, wrap(getattr(os, name)))

    def _hook(self, event, args):
        if self._busy:
            return
        if event == "open":
            record = self._record_open
        elif event in _LISTINGS:
            record = self._record_listing
        elif event in _UNSEEN:
            record = self._record_unseen
        else:
            return
        self._busy = True  # the work below may itself be audited (os.stat, frames)
        try:
            record(event, args, sys._getframe(1))
        except Exception:  # an input we cannot name is one we do not record; never fail the caller
            pass
        finally:
            self._busy = False

    def _record_open(self, event, args, caller):
        path, mode, flags = (tuple(args) + (None, None, None))[:3]
        if path is None or isinstance(path, int):
            return
        path = os.fsdecode(os.fspath(path))
        rel = self.files.rel(path)
        if rel is None:
            self._record_outside_open(path, mode, flags, caller)
            return
        if not _reading(mode, flags) or rel.endswith(".pyc"):
            return
        parts = rel.split("/")
        if any(part in _SKIP_DIRS for part in parts[:-1]) or parts[-1].startswith(".varnoset-"):
            return
        if rel.endswith(".py"):
            # A source imported is the import graph's and the tracer's; one read as text (its lines
            # through linecache or inspect, a template a test compares) is an input like any file.
            if (self._test is not None or self._importing() is not None) \
                    and _import_system(caller) != "finder" and not _from_tooling(caller):
                self._note(rel, loose_ok=False)
            return
        self._note(rel)

    def _record_outside_open(self, path, mode, flags, caller):
        full = os.path.abspath(path)
        if _writing(mode, flags) and self._test is not None:
            self._written.add(full)
        if not _reading(mode, flags) or full in self._written:
            return
        if not full.endswith((".py", ".pyc")) and _import_system(caller) in ("finder", "metadata"):
            return  # the import system looking for modules (a zip on sys.path, distributions' metadata)
        dep = self._outside.get(full, False)
        if dep is False:
            dep = self._outside[full] = self._outside_file(full)
        # What an import outside any project module reads (pytest, plugins) is nobody's input.
        if dep is not None and (self._test is not None or self._importing() is not None):
            self._note(dep, loose_ok=False)

    def _outside_file(self, full):
        """The dependency text of a file outside the project, or None when it is no input to compare."""
        if full.endswith(".pyc"):
            # A compiled module read in place of its source: the source is the input.
            try:
                from importlib.util import source_from_cache
                full = source_from_cache(full)
            except (ValueError, NotImplementedError):
                return None
        if full.startswith(_PSEUDO) or full.startswith(_TOOLING) or self._excluded(full):
            return None
        try:
            st = os.stat(full)
        except (OSError, ValueError):
            return full  # missing now: its creation is a change
        return full if _stat_mod.S_ISREG(st.st_mode) else None

    def _excluded(self, full):
        """Below the interpreter's installation, or in any folder of installed packages (another
        interpreter's, linked in through PYTHONPATH): installed code is compared as installations are."""
        real = os.path.realpath(full)
        return (real.startswith(self._installation) or full.startswith(self._installation)
                or (real + os.sep).startswith(self._installation)
                or any(part in real or part in full for part in _PACKAGE_DIRS))

    def _dep_of_path(self, path, dir_fd=None, folder=False):
        """The dependency text of a listed folder or checked path, or None to leave it out."""
        if isinstance(path, int) or dir_fd is not None:
            return None  # a descriptor names no path that can be compared later
        path = os.fsdecode(os.fspath(path)) if path is not None else "."
        full = os.path.abspath(path)
        rel = self.files.rel(full)
        if rel is None:
            if full == self.files.root or full == self.files.real_root:
                rel = ""
            else:
                if full.startswith(_PSEUDO + self._scratch + _TOOLING) or self._excluded(full):
                    return None
                if not folder and full in map(os.path.abspath, sys.path):
                    return None  # a folder or archive on sys.path: the import system's concern
                return full.rstrip("/") + "/" if folder else "?" + full
        parts = rel.split("/") if rel else []
        if any(part in _SKIP_DIRS for part in parts) or (parts and parts[-1].startswith(".varnoset-")):
            return None
        if folder:
            return rel + "/" if rel else "./"
        if not rel or rel.endswith(".pyc"):
            return None
        return "?" + rel

    def _record_listing(self, event, args, caller):
        if self._test is None and self._importing() is None:
            return  # collection walking the tree: the engine's own collection sees new files
        system = _import_system(caller)
        if system == "finder" or _from_tooling(caller):
            return  # the import system filling its caches of folders, and tooling
        path = args[0] if args else None
        dep = self._dep_of_path(path, folder=True)
        if system == "metadata" and dep is not None and dep.startswith("/"):
            return  # distributions found outside the project: the installation's business
        if dep is not None:
            self._note(dep, loose_ok=False)

    def _record_check(self, path, dir_fd):
        dep = self._dep_of_path(path, dir_fd)
        if dep is not None:
            self._note(dep, loose_ok=False)

    def _record_unseen(self, event, args, caller):
        if event == "ctypes.dlopen" and (not args or args[0] is None):
            return  # the process's own symbols: no file is read
        if event == "sqlite3.connect":
            database = args[0] if args else None
            if database is None or isinstance(database, int):
                return
            name = os.fsdecode(os.fspath(database))
            if name in ("", ":memory:") or name.startswith("file::memory:"):
                return
        if self._test is None and self._importing() is None:
            return
        self._note(_UNSEEN[event], loose_ok=False)

    def _note(self, dep, loose_ok=True):
        for scope in self._scopes:
            scope.add(dep)
        test = self._test
        if test is not None and dep in test:
            return  # a test checking one path in a loop pays for the first check only
        module = self._importing()
        if test is not None:
            test.add(dep)
            if module is None and dep.endswith(".py") and dep.startswith("/"):
                self._loaded_by_tests.add(dep)
        if module is not None:
            known = self.by_module.setdefault(module, set())
            if dep in known:
                return
            known.add(dep)
        elif test is None and loose_ok:
            if dep in self.loose:
                return
            self.loose.add(dep)
        else:
            return
        self.generation += 1
        path = self._stamp_path(dep)
        if path is not None and path not in self.stamps:
            self.stamps[path] = file_stamp(os.path.join(self.files.root, path))

    @staticmethod
    def _stamp_path(dep):
        """What a long-lived image stats to notice that an input it used while importing changed: the
        file read or checked, or the folder listed (its time changes with every name added, removed or
        renamed); relative to the root or absolute. None for what no stat can see."""
        if dep.startswith("!"):
            return None
        if dep.startswith("?"):
            return dep[1:]
        if dep == "./":
            return None  # the root's time moves with every run's state file save
        if dep.endswith("/"):
            return dep.rstrip("/")
        return dep

    def _any_import(self):
        """Whether a project module's top level runs somewhere up the stack: a check made there is an
        input of that module."""
        return self._module_at(sys._getframe(2)) is not None

    def _importing(self):
        """Relative name of the innermost project module whose top level is running, or None. The walk
        starts in this module's own frames, which are never a project module's top level."""
        return self._module_at(sys._getframe(2))

    def _module_at(self, frame):
        rel_of = self.files.rel
        while frame is not None:
            code = frame.f_code
            if code.co_name == "<module>":
                rel = rel_of(code.co_filename)
                if rel is not None and rel.endswith(".py"):
                    return rel
            frame = frame.f_back
        return None

    def begin_scope(self):
        """A fixture wider than a test is being set up: what it uses is an input of every test that uses
        its value, not only of the test that happened to set it up (end_scope gives it)."""
        self._scopes.append(set())

    def end_scope(self):
        return self._scopes.pop() if self._scopes else set()

    def add_to_test(self, deps):
        """Inputs the running test uses through what was set up before it (a wider fixture's)."""
        if self._test is not None:
            self._test.update(deps)

    def begin_test(self):
        self._test = set()
        self._written = set()

    def end_test(self):
        """The inputs the test used, as a set of dependency texts."""
        reads, self._test = self._test, None
        self._written = set()
        if self._loaded_by_tests:
            reads = (reads or set()) | self._loaded_by_tests
        return reads or set()

    def image_reads(self, modules):
        """Inputs used while `modules` (relative names) were imported, and the loose reads."""
        out = set(self.loose)
        for module in modules:
            out.update(self.by_module.get(module, ()))
        return out

    def image_stamps(self):
        """Every input the image used (a file read or checked, a folder listed, in the project or outside
        it), with its stamp at that time, for the ready frame: keys relative to the root or absolute."""
        return {rel: self.stamps.get(rel) for rel in sorted(self.stamps)}
