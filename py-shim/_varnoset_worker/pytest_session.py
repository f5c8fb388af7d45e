"""Setting pytest up for the worker: the configuration read once (the project's plugins, conftests and ini
options), the plugin through which the worker steers collection and hears reports, and a terminal reporter
kept quiet. pytest is imported only here and in the backend, and only when it is there."""

import io
import os
import traceback

from .collection import natural_rootdir_of
from .deadline import DeadlineExceeded
from .scopes import kept_prefix, lasting, put_back


def start_error_text(exc, refusals):
    """What every test of a project reports when pytest could not start for it (a broken conftest or
    configuration); a refusal among its causes goes to `refusals`."""
    refusals.note(exc, "")
    if isinstance(exc, DeadlineExceeded):
        # The reason says what overran (a conftest's import); pytest's frames around it say nothing more.
        return "pytest could not start for this project: %s" % exc
    try:
        from _pytest.config import ConftestImportFailure
        if isinstance(exc, ConftestImportFailure):
            inner = "".join(traceback.format_exception(*exc.excinfo))
            return "ImportError while loading conftest '%s'.\n%s" % (exc.path, inner)
    except Exception:  # an older pytest without this class: the plain traceback below says enough
        pass
    return "pytest could not start for this project:\n" + "".join(
        traceback.format_exception(type(exc), exc, exc.__traceback__))


def shim_plugin(backend):
    """The worker's own plugin: lets collection through only to the files asked for, hands the run
    reports of the current test to the backend, and records failed or skipped collectors and refusals."""
    import pytest

    pytest_major = int((pytest.__version__.split(".") + ["0"])[0] or 0)

    class ShimPlugin:
        def __init__(self):
            self.reports = None
            self.wanted_files = None
            self.wanted_dirs = None
            # Whether a file not asked for is one the engine's scan finds tests in (those run only
            # when asked for); every other file goes to pytest's own collectors and the project's.
            self.scan_knows = None
            self.keep = None
            # Whether the packages of a test nothing follows outlive it too (not in a test's fork: what
            # it set up itself ends with it).
            self.keep_packages = False

        if pytest_major >= 7:
            @pytest.hookimpl(tryfirst=True)
            def pytest_ignore_collect(self, collection_path):
                return self._ignore(str(collection_path))
        else:
            @pytest.hookimpl(tryfirst=True)
            def pytest_ignore_collect(self, path):
                return self._ignore(str(path))

        def _ignore(self, path):
            # Collection walks the tree the way pytest does; only the wanted files get through.
            if self.wanted_files is None:
                return None
            if path in self.wanted_files or path in self.wanted_dirs:
                return None
            if os.path.basename(path) == "__init__.py" and os.path.dirname(path) in self.wanted_dirs:
                return None
            if self.scan_knows is not None and (os.path.isdir(path) or not self.scan_knows(path)):
                # A folder may hold what a conftest collects (a YAML file, a module python_files
                # does not name): pytest's walk and its hooks decide there, as under pytest.
                return None
            return True

        @pytest.hookimpl(hookwrapper=True)
        def pytest_runtest_teardown(self, item, nextitem):
            # Nothing follows here: everything goes but the collectors kept (the session lives on until
            # the worker ends, the test's packages until a test outside them runs), taken off the stack
            # while pytest tears the rest down.
            taken = []
            state = item.session._setupstate
            if nextitem is None and self.keep:
                keep = lasting(state, self.keep) if self.keep_packages else self.keep
                if self.keep_packages and backend.defer_teardowns:
                    # Not in a test's fork: the test's class and module stay set up too, torn down when
                    # the next test here is set up or the session ends (see below), after this test
                    # has answered.
                    keep = list(keep) + [node for node in item.listchain()[:-1] if node not in keep]
                taken = kept_prefix(state, keep)
            elif nextitem is not None and backend.defer_teardowns:
                # What the next test does not share (a class's, a module's, a package's fixtures) is torn
                # down when that test is set up, after this one has answered: a process that ends in
                # such a teardown then takes no test's result with it, and the engine puts the error on
                # this test, as pytest reports a failure there.
                taken = kept_prefix(state, item.listchain()[:-1])
            try:
                yield
            finally:
                put_back(state, taken)

        @pytest.hookimpl(hookwrapper=True)
        def pytest_fixture_setup(self, fixturedef, request):
            wide = getattr(fixturedef, "scope", "function") != "function"
            reads = backend.file_reads if wide else None
            if reads is not None:
                reads.begin_scope()
            try:
                yield
            finally:
                if reads is not None:
                    # Kept with the fixture: every test that uses its value depends on what it read.
                    fixturedef._varnoset_inputs = reads.end_scope()
            if wide:
                self._scope_changed()

        @pytest.hookimpl(hookwrapper=True)
        def pytest_runtest_setup(self, item):
            yield
            reads = backend.file_reads
            if reads is not None:
                reads.add_to_test(wide_fixture_inputs(item))

        def pytest_fixture_post_finalizer(self, fixturedef, request):
            # Called for every finaliser run, also for fixtures never set up: only a wider scope matters.
            if getattr(fixturedef, "scope", "function") != "function":
                self._scope_changed()

        @staticmethod
        def _scope_changed():
            listener = backend.scope_listener
            if listener is not None:
                listener()

        @pytest.hookimpl(hookwrapper=True)
        def pytest_make_collect_report(self, collector):
            # A test module is imported when it is collected: that import is bounded by the run's deadline.
            guard = getattr(backend, "import_deadline", None)
            began = False
            progress = getattr(backend, "progress", None)
            refusals = backend.refusals
            refused_before = refusals.count
            rel = None
            if isinstance(collector, pytest.Module):
                path = str(getattr(collector, "path", None) or collector.fspath)
                rel = backend.files.rel(path) or path
                if progress is not None:
                    progress("importing %s" % rel)
                if guard is not None:
                    began = guard.begin(rel)
            try:
                yield
            finally:
                if guard is not None:
                    guard.end(began)
                if rel is not None:
                    refusals.collected(rel, refused_before)

        @pytest.hookimpl(hookwrapper=True, tryfirst=True)
        def pytest_collection_modifyitems(self, session, config, items):
            # The project's hooks here run once for the whole collection: one that never returns would
            # hold every file's tests, so it gets the run's deadline as an import does.
            guard = getattr(backend, "import_deadline", None)
            began = guard.begin_doing("the project's pytest_collection_modifyitems hooks") if guard else False
            try:
                yield
            finally:
                if guard is not None:
                    guard.end(began)

        def pytest_runtest_logreport(self, report):
            if self.reports is not None:
                self.reports.append(report)

        def pytest_collectreport(self, report):
            if report.failed or report.skipped:
                backend.problems[report.nodeid] = report

        def pytest_exception_interact(self, node, call, report):
            excinfo = getattr(call, "excinfo", None)
            if excinfo is None:
                return
            collector = None if isinstance(node, pytest.Item) else node.nodeid.split("::")[0]
            backend.refusals.note(excinfo.value, collector)

    return ShimPlugin()


def bound_conftest_imports(backend):
    """Bounds the import of each of the project's conftests by the run's deadline (the backend's
    `import_deadline`), as a test module's import is: pytest imports some while it reads its
    configuration and others while it collects, and one that sleeps or waits on a service would hold
    the worker, and with it every file's tests, for ever. An import past the deadline fails as a
    broken conftest does: while pytest starts, every test reports it; during collection, the tests
    below it do. Installed once per process, on pytest's plugin manager."""
    from _pytest.config import PytestPluginManager

    original = PytestPluginManager._importconftest
    if getattr(original, "varnoset_bounded", False):
        return

    def _importconftest(self, conftestpath, *args, **kwargs):
        __tracebackhide__ = True  # the text of a failure starts in the conftest, as pytest's own does
        guard = getattr(backend, "import_deadline", None)
        began = False
        if guard is not None and self.get_plugin(str(conftestpath)) is None:
            path = str(conftestpath)
            began = guard.begin(backend.files.rel(path) or path)
        try:
            return original(self, conftestpath, *args, **kwargs)
        finally:
            if guard is not None:
                guard.end(began)

    _importconftest.varnoset_bounded = True
    PytestPluginManager._importconftest = _importconftest


def wide_fixture_inputs(item):
    """What the fixtures wider than a test that `item` uses read when they were set up (maybe for an
    earlier test): the fixtures its closure names (autouse ones and xunit set-ups among them), and those
    its request had set up by then."""
    defs = []
    info = getattr(item, "_fixtureinfo", None)
    for chain in (getattr(info, "name2fixturedefs", None) or {}).values():
        defs.extend(chain)
    request = getattr(item, "_request", None)
    if request:
        defs.extend((getattr(request, "_fixture_defs", None) or {}).values())
    inputs = set()
    for fixturedef in defs:
        inputs.update(getattr(fixturedef, "_varnoset_inputs", None) or ())
    return inputs


def read_config(root, plugin):
    """pytest's configuration for the project, as `pytest` run with no arguments in the root reads it: its
    addopts and PYTEST_ADDOPTS with any paths they name, its testpaths. Node ids stay relative to the root
    (pytest's rootdir may lie above it: the engine puts what lies between before the ids it shows)."""
    import importlib.util
    from _pytest.config import UsageError, _prepareconfig

    args = ["--rootdir", root]
    extra = []
    if importlib.util.find_spec("pytest_cov") is not None:
        extra.append("--no-cov")  # its tracer would fight ours, and it reports at session end only
    try:
        config = _prepareconfig(args + extra, plugins=[plugin])
    except UsageError:
        if not extra:
            raise
        config = _prepareconfig(args, plugins=[plugin])
    # Tests run here, one by one: never hand them to pytest-xdist's own workers.
    if hasattr(config.option, "dist"):
        config.option.dist = "no"
    if hasattr(config.option, "numprocesses"):
        config.option.numprocesses = None
    return config


def _addopts_rootdir(config):
    """The "--rootdir" PYTEST_ADDOPTS gives, as pytest's parser reads it there, or None. The worker's own
    "--rootdir" comes after it and wins; pytest would place its rootdir by this one (one in the
    configuration's addopts comes too late to place anything)."""
    import shlex
    text = os.environ.get("PYTEST_ADDOPTS", "")
    if "--rootdir" not in text:
        return None
    try:
        namespace = config._parser.parse_known_and_unknown_args(shlex.split(text))[0]
    except Exception:  # pytest itself would refuse these words; the worker keeps its own rootdir
        return None
    return getattr(namespace, "rootdir", None) or None


def natural_rootdir(config, root):
    """The rootdir pytest picks itself when run in the root: the folder "--rootdir" in PYTEST_ADDOPTS names,
    else the configuration file's folder, else the nearest folder above holding a setup.py, else the
    root."""
    given = _addopts_rootdir(config)
    if given is not None:
        path = os.path.normpath(os.path.join(os.path.abspath(root), os.path.expandvars(given)))
        if os.path.isdir(path):
            return path
    inipath = getattr(config, "inipath", None)
    if inipath is None:
        inifile = getattr(config, "inifile", None)
        inipath = str(inifile) if inifile else None
    return natural_rootdir_of(root, inipath)


def collect_args(config, root):
    """What pytest collects when run with no arguments in the root, as absolute paths (a file part may go on
    with "::" names): the paths its addopts or PYTEST_ADDOPTS name, else its testpaths when the root is its
    rootdir, else the root."""
    root = os.path.abspath(root)
    named = bool(getattr(config.known_args_namespace, "file_or_dir", None))
    if not named and os.path.normcase(natural_rootdir(config, root)) != os.path.normcase(root):
        return [root]
    args = [str(arg) for arg in (getattr(config, "args", None) or [root])]
    return [arg if os.path.isabs(arg) else os.path.join(root, arg) for arg in args]


def rootdir_prefix(config, root):
    """The root relative to pytest's own rootdir, ending in "/"; "" when they are the same folder."""
    top = natural_rootdir(config, root)
    rel = os.path.relpath(os.path.abspath(root), top)
    if rel == "." or rel.startswith(".."):
        return ""
    return rel.replace(os.sep, "/") + "/"


def silence_terminal(config):
    """pytest's terminal reporter would print a header and a progress line per test on our stderr."""
    manager = config.pluginmanager
    reporter = manager.get_plugin("terminalreporter")
    if reporter is None:
        return
    try:
        from _pytest._io import TerminalWriter
        reporter._tw = TerminalWriter(file=io.StringIO())
    except Exception:  # the reporter is unregistered below anyway; this only quiets direct writes
        pass

    class QuietReporter:
        """Keeps the reporter reachable by name for plugins that ask for it, without its hooks."""

        def __init__(self, inner):
            self.__dict__["_inner"] = inner

        def __getattr__(self, name):
            return getattr(self._inner, name)

    manager.unregister(reporter)
    manager.register(QuietReporter(reporter), "terminalreporter")


def restart_global_capture(config):
    """A worker forked from a warm parent needs capture files of its own."""
    capman = config.pluginmanager.get_plugin("capturemanager")
    if capman is not None and capman.is_globally_capturing():
        try:
            capman.stop_global_capturing()
            capman.start_global_capturing()
            capman.suspend_global_capture(in_=False)
        except Exception:  # capture stays as inherited: tests still run, their output may mix
            pass
