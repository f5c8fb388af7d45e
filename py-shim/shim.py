"""varnoset worker: runs a project's pytest / unittest tests for the varnoset engine.

The engine starts this script by path (VARNOSET_SHIM, or the copy installed as varnoset/_shim/shim.py). Its
code is the package folder `_varnoset_worker` beside it, which goes wherever the script goes. The script
loads that folder by file path under the package's private name and never puts it on sys.path: the project
under test is imported into this same interpreter, and its own modules must not be shadowed by the worker's.

The engine talks to it in frames (u32 little-endian length + compact JSON) over stdin/stdout, or over a
Unix socket for workers forked by the warm pool parent. Every stream starts with a ready frame, then one
answer per request, strictly in turn. Command lines (after the script path):

    ROOT [--restore]                      persistent worker: forks a child per test unless told otherwise
    ROOT --no-fork --restore              never forks; restorable in-process runs only
    ROOT --subinterp [--pool-size N]      one batch, run on N sub-interpreter lanes
    ROOT --pool N --connect PATH [--restore]   forks N workers that serve PATH, then exits when they do
    ROOT --pool 0 --connect - --restore   warm pool parent: forks workers on request
    ROOT --probe                          module-safety probe for the sub-interpreter tier
    ... [--modules FILE]                  test files to import before the ready frame

Environment read: VARNOSET_RESTORE, VARNOSET_COVERAGE, VARNOSET_KEYWORD_EXPR, VARNOSET_MARKER_EXPR,
VARNOSET_STRICT_MARKERS.
"""

import importlib.util
import io
import json
import os
import select
import signal
import socket
import sys
import threading
import time
import traceback

PACKAGE = "_varnoset_worker"


def load_package():
    """The worker package beside this script, loaded by file path under its private name; once per
    interpreter (a sub-interpreter has a sys.modules of its own and loads it again)."""
    package = sys.modules.get(PACKAGE)
    if package is not None:
        return package
    script = os.path.abspath(__file__)
    # The real folder, so that a link to this script elsewhere still finds the package.
    folder = os.path.join(os.path.dirname(os.path.realpath(script)), PACKAGE)
    spec = importlib.util.spec_from_file_location(PACKAGE, os.path.join(folder, "__init__.py"),
                                                  submodule_search_locations=[folder])
    package = importlib.util.module_from_spec(spec)
    sys.modules[PACKAGE] = package
    try:
        spec.loader.exec_module(package)
    except BaseException:
        del sys.modules[PACKAGE]
        raise
    package.ENTRY_SCRIPT = script
    return package


load_package()

from _varnoset_worker.process import (describe_status, die_with_parent, flush_std_streams,  # noqa: E402
                                      hard_exit, load_libc)
from _varnoset_worker.protocol import (FrameStream, ProtocolClosed, RawJSON, encode_json,  # noqa: E402
                                       json_str, ready_frame, take_protocol_streams, write_all)
from _varnoset_worker.options import env_flag, parse_args, read_modules_file  # noqa: E402
from _varnoset_worker.collection import (base_of, extends, find_test_files, scan_test_source,  # noqa: E402
                                         split_node_id)
from _varnoset_worker.selection import (ExprError, Selection, SimpleExpression, keyword_matcher,  # noqa: E402
                                        registered_tags)
from _varnoset_worker.project_files import CONFIG_FILES, ProjectFiles  # noqa: E402
from _varnoset_worker.deadline import Deadline, DeadlineExceeded  # noqa: E402
from _varnoset_worker.snapshot import Snapshot  # noqa: E402
from _varnoset_worker.tracing import LineTracer  # noqa: E402


# ---------------------------------------------------------------------------------------------------------
# What a request resolves to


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


class _RefusalLog:
    """What this interpreter saw refused: a count of refusals (a test's own run compares it before and after)
    and the node ids of collectors whose collection was refused ("" for the whole session)."""
    count = 0
    collectors = set()

    @classmethod
    def note(cls, exc, collector=None):
        if not is_subinterp_refusal(exc):
            return
        cls.count += 1
        if collector is not None:
            cls.collectors.add(collector)

    @classmethod
    def hit_collection_of(cls, rel):
        return any(key == "" or rel == key or rel.startswith(key.rstrip("/") + "/") for key in cls.collectors)


class Problem:
    """A requested test that cannot run: its module failed to import, was skipped at import, or the
    selection itself is broken. Answered plainly with this outcome."""

    def __init__(self, outcome, detail, skip_origin=None, keywords=()):
        self.outcome = outcome
        self.detail = detail
        self.skip_origin = skip_origin
        self.keywords = list(keywords)


class Resolved:
    def __init__(self, items, plain):
        self.items = items
        self.plain = plain


def path_keywords(rel, rest):
    """Names pytest's -k sees for a test whose item does not exist (directories, file, class, function)."""
    names = [part for part in rel.split("/") if part]
    names.extend(part.split("[")[0] for part in rest.split("::") if part)
    return sorted(set(names))


def _problem_applies(problem_id, rel, node_id):
    """Does a failed or skipped collection node cover the requested test?"""
    file_part, rest = split_node_id(problem_id)
    if file_part in ("", "."):
        return True
    if file_part.endswith("/__init__.py"):
        return rel.startswith(file_part[:-len("__init__.py")])
    if file_part == rel:
        return not rest or node_id == problem_id or node_id.startswith(problem_id + "::") \
            or node_id.startswith(problem_id + "[")
    return rel.startswith(file_part.rstrip("/") + "/")


class PytestBackend:
    """Runs tests through pytest's own machinery: configuration, plugins, conftests, collection, fixtures,
    marks and the run protocol. The session is built once; each test module is collected once per process
    and its items are looked up by node id."""

    name = "pytest"

    def __init__(self, root, files):
        self.root = files.root
        self.files = files
        self.config = None
        self.session = None
        self.start_error = None
        self.items_by_id = {}
        self.items_by_file = {}
        self.collected = set()
        self.problems = {}
        self.file_errors = {}
        self._keywords = {}
        self._own_cache = {}
        self._unknown_marks = {}
        self._expr_cache = {}
        self.project_keyword = ""
        self.project_marker = ""
        self.project_strict = False

    # -- set-up -------------------------------------------------------------------------------------------

    def start(self):
        try:
            self._start()
        except BaseException as exc:  # a broken conftest or configuration: every test reports it
            if isinstance(exc, KeyboardInterrupt):
                raise
            self.start_error = self._format_start_error(exc)

    def _format_start_error(self, exc):
        _RefusalLog.note(exc, "")
        try:
            from _pytest.config import ConftestImportFailure
            if isinstance(exc, ConftestImportFailure):
                inner = "".join(traceback.format_exception(*exc.excinfo))
                return "ImportError while loading conftest '%s'.\n%s" % (exc.path, inner)
        except Exception:
            pass
        return "pytest could not start for this project:\n" + "".join(
            traceback.format_exception(type(exc), exc, exc.__traceback__))

    def _start(self):
        import importlib.util
        import pytest
        from _pytest.config import _prepareconfig
        from _pytest.main import Session

        backend = self
        _PYTEST_MAJOR = int((pytest.__version__.split(".") + ["0"])[0] or 0)

        class ShimPlugin:
            def __init__(self):
                self.reports = None
                self.wanted_files = None
                self.wanted_dirs = None

            if _PYTEST_MAJOR >= 7:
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
                return True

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
                _RefusalLog.note(excinfo.value, collector)

        from _pytest.config import UsageError
        self.plugin = ShimPlugin()
        args = ["--rootdir", self.root, self.root]
        extra = []
        if importlib.util.find_spec("pytest_cov") is not None:
            extra.append("--no-cov")  # its tracer would fight ours, and it reports at session end only
        try:
            config = _prepareconfig(args + extra, plugins=[self.plugin])
        except UsageError:
            if not extra:
                raise
            config = _prepareconfig(args, plugins=[self.plugin])
        self.config = config
        # Tests run here, one by one: never hand them to pytest-xdist's own workers.
        if hasattr(config.option, "dist"):
            config.option.dist = "no"
        if hasattr(config.option, "numprocesses"):
            config.option.numprocesses = None
        # The user's -k / -m replace the project's own; both are applied per test here, never by pytest's
        # deselection, so that a selection sent later (the warm pool's spawn command) still takes effect.
        self.project_keyword = getattr(config.option, "keyword", "") or ""
        self.project_marker = getattr(config.option, "markexpr", "") or ""
        self.project_strict = bool(getattr(config.option, "strict_markers", False)
                                   or getattr(config.option, "strict", False))
        config.option.keyword = ""
        config.option.markexpr = ""
        session = Session.from_config(config)
        session.exitstatus = 0
        config._do_configure()
        self._silence_terminal()
        config.hook.pytest_sessionstart(session=session)
        self.session = session
        from _pytest.mark import KeywordMatcher, MarkMatcher
        from _pytest.mark.expression import Expression
        self._KeywordMatcher = KeywordMatcher
        self._MarkMatcher = MarkMatcher
        self._Expression = Expression

    def _silence_terminal(self):
        """pytest's terminal reporter would print a header and a progress line per test on our stderr."""
        manager = self.config.pluginmanager
        reporter = manager.get_plugin("terminalreporter")
        if reporter is None:
            return
        try:
            from _pytest._io import TerminalWriter
            reporter._tw = TerminalWriter(file=io.StringIO())
        except Exception:
            pass

        class QuietReporter:
            """Keeps the reporter reachable by name for plugins that ask for it, without its hooks."""

            def __init__(self, inner):
                self.__dict__["_inner"] = inner

            def __getattr__(self, name):
                return getattr(self._inner, name)

        manager.unregister(reporter)
        manager.register(QuietReporter(reporter), "terminalreporter")

    def after_fork_worker(self):
        """A worker forked from a warm parent needs capture files of its own."""
        if self.config is None:
            return
        capman = self.config.pluginmanager.get_plugin("capturemanager")
        if capman is not None and capman.is_globally_capturing():
            try:
                capman.stop_global_capturing()
                capman.start_global_capturing()
                capman.suspend_global_capture(in_=False)
            except Exception:
                pass

    # -- collection ---------------------------------------------------------------------------------------

    def prepare(self, relfiles):
        if self.session is None:
            return
        todo = [rel for rel in relfiles if rel not in self.collected]
        if not todo:
            return
        self.collected.update(todo)
        wanted_files = set()
        wanted_dirs = set()
        for rel in todo:
            path = os.path.join(self.root, *rel.split("/"))
            wanted_files.add(path)
            directory = os.path.dirname(path)
            while directory.startswith(self.root) and directory not in wanted_dirs:
                wanted_dirs.add(directory)
                if directory == self.root:
                    break
                directory = os.path.dirname(directory)
        from _pytest.config import UsageError
        plugin = self.plugin
        plugin.wanted_files = wanted_files
        plugin.wanted_dirs = wanted_dirs
        # Each collection is its own pass over the tree: forget which files the earlier ones saw, or
        # packages would not be built again for the new modules.
        try:
            self.config.pluginmanager._duplicatepaths.clear()
        except AttributeError:
            pass
        items = []
        try:
            items = self._collect()
        except UsageError as exc:
            for rel in todo:
                self.file_errors[rel] = "\n".join(str(arg) for arg in exc.args)
        except BaseException as exc:
            if isinstance(exc, KeyboardInterrupt):
                raise
            text = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
            for rel in todo:
                self.file_errors[rel] = "collection failed:\n" + text
        finally:
            plugin.wanted_files = None
            plugin.wanted_dirs = None
            self.session.shouldfail = False
            self.session.shouldstop = False
        for item in items:
            self.items_by_id.setdefault(item.nodeid, item)
            rel = split_node_id(item.nodeid)[0]
            self.items_by_file.setdefault(rel, []).append(item)

    def _collect(self):
        try:
            from _pytest.warnings import catch_warnings_for_item
        except ImportError:
            catch_warnings_for_item = None
        if catch_warnings_for_item is None:
            return list(self.session.perform_collect([self.root]))
        with catch_warnings_for_item(self.config, ihook=self.config.hook, when="collect", item=None):
            return list(self.session.perform_collect([self.root]))

    def warm_up(self, relfiles):
        self.prepare(relfiles)

    # -- lookup -------------------------------------------------------------------------------------------

    def _own_ids(self, rel):
        own = self._own_cache.get(rel)
        if own is None:
            try:
                with open(os.path.join(self.root, rel), encoding="utf-8", errors="replace") as handle:
                    own = {node_id for node_id, _ in scan_test_source(rel, handle.read())}
            except OSError:
                own = set()
            self._own_cache[rel] = own
        return own

    def _problem(self, rel, node_id):
        if self.start_error is not None:
            return Problem("error", self.start_error)
        error = self.file_errors.get(rel)
        if error is not None:
            return Problem("error", error)
        if rel not in self.items_by_file:
            if not os.path.isfile(os.path.join(self.root, rel)):
                return Problem("error", "file not found: %s" % rel)
        elif not self.problems:
            return None
        for problem_id, report in self.problems.items():
            if not _problem_applies(problem_id, rel, node_id):
                continue
            if report.failed:
                return Problem("error", report.longreprtext or "collection failed")
            return self._skip_problem(report, rel)
        return None

    def _skip_problem(self, report, rel):
        longrepr = report.longrepr
        reason = ""
        origin = rel
        if isinstance(longrepr, tuple) and len(longrepr) == 3:
            path, _, reason = longrepr
            where = self.files.rel(path if os.path.isabs(path) else os.path.join(self.root, path))
            if where is not None:
                origin = where
        else:
            reason = str(longrepr)
        if reason.startswith("Skipped: "):
            reason = reason[len("Skipped: "):]
        return Problem("skipped", reason, skip_origin=origin)

    def resolve(self, node_id, style, selection):
        rel, rest = split_node_id(node_id)
        self.prepare([rel])
        problem = self._problem(rel, node_id)
        if problem is not None:
            problem.keywords = path_keywords(rel, rest)
            return problem
        in_file = self.items_by_file.get(rel, ())
        plain = False
        if style == "inherited_methods":
            own = self._own_ids(rel)
            prefix = node_id + "::"
            items = [it for it in in_file if it.nodeid.startswith(prefix) and base_of(it.nodeid) not in own]
        elif style == "unresolved_class":
            prefix = node_id + "::"
            items = [it for it in in_file if it.nodeid.startswith(prefix)]
        else:
            exact = self.items_by_id.get(node_id)
            if exact is not None:
                items = [exact]
                plain = True
            else:
                items = [it for it in in_file if extends(it.nodeid, node_id)]
                if not items:
                    items = self._nested_fallback(in_file, rel, rest)
                    plain = len(items) == 1
                    if not plain:
                        items = []
        return self._select(items, plain, rel, rest, selection)

    def _nested_fallback(self, in_file, rel, rest):
        # A method of a class nested in a test class: the engine names it after the outer class.
        parts = rest.split("::")
        if len(parts) < 2:
            return []
        prefix = "%s::%s::" % (rel, parts[0])
        suffix = "::" + parts[-1]
        return [it for it in in_file if it.nodeid.startswith(prefix) and
                (it.nodeid.endswith(suffix) or base_of(it.nodeid).endswith(suffix))]

    def _compiled(self, text, flag):
        key = (flag, text)
        hit = self._expr_cache.get(key)
        if hit is None:
            try:
                hit = self._Expression.compile(text)
            except Exception as exc:
                hit = ExprError("Wrong expression passed to '%s': %s: %s" % (flag, text, exc))
            self._expr_cache[key] = hit
        if isinstance(hit, ExprError):
            raise hit
        return hit

    def _select(self, items, plain, rel, rest, selection):
        keyword = selection.keyword if selection.keyword is not None else self.project_keyword
        marker = selection.marker if selection.marker is not None else self.project_marker
        strict = selection.strict or self.project_strict
        keyword = (keyword or "").lstrip()
        marker = marker or ""
        if strict:
            unknown = self._unknown_marks_in(rel)
            if unknown:
                return Problem("error", "'%s' not found in `markers` configuration option" % unknown[0],
                               keywords=path_keywords(rel, rest))
        if not keyword and not marker:
            return Resolved(items, plain)
        try:
            kexpr = self._compiled(keyword, "-k") if keyword else None
            mexpr = self._compiled(marker, "-m") if marker else None
        except ExprError as exc:
            return Problem("error", str(exc), keywords=path_keywords(rel, rest))
        kept = []
        for item in items:
            if kexpr is not None and not kexpr.evaluate(keyword_matcher(self.keywords(item))):
                continue
            if mexpr is not None and not mexpr.evaluate(self._MarkMatcher.from_item(item)):
                continue
            kept.append(item)
        if plain and not kept:
            return Resolved([], False)
        return Resolved(kept, plain)

    def _unknown_marks_in(self, rel):
        unknown = self._unknown_marks.get(rel)
        if unknown is None:
            known = registered_tags()
            for line in self.config.getini("markers"):
                known.add(line.split(":")[0].split("(")[0].strip())
            found = []
            for item in self.items_by_file.get(rel, ()):
                for mark in item.iter_markers():
                    if mark.name not in known and mark.name not in found:
                        found.append(mark.name)
            unknown = found
            self._unknown_marks[rel] = unknown
        return unknown

    # -- per item -----------------------------------------------------------------------------------------

    def node_id(self, item):
        return item.nodeid

    def file_of(self, item):
        return split_node_id(item.nodeid)[0]

    def keywords(self, item):
        """What -k matches for the item: pytest's names (nodes, marks, extra keywords, attributes of the
        function) and the directories below the root, so that -k unit selects tests/unit/ whether or not
        the directory is a package."""
        cached = self._keywords.get(item)
        if cached is None:
            try:
                matcher = self._KeywordMatcher.from_item(item)
                names = getattr(matcher, "_names", None)
                if names is None:
                    names = getattr(matcher, "names", ())
                names = set(names)
            except Exception:
                names = set(path_keywords(*split_node_id(item.nodeid)))
            names.update(part for part in split_node_id(item.nodeid)[0].split("/")[:-1] if part)
            cached = sorted(names)
            self._keywords[item] = cached
        return cached

    def watched_modules(self, item):
        mod = getattr(item, "module", None)
        return (mod,) if mod is not None else ()

    def run_item(self, item):
        """Runs one item through pytest's run protocol in this process; returns (outcome, detail)."""
        reports = []
        plugin = self.plugin
        plugin.reports = reports
        session = self.session
        try:
            item.ihook.pytest_runtest_protocol(item=item, nextitem=None)
        finally:
            plugin.reports = None
            session.shouldfail = False
            session.shouldstop = False
            if session._setupstate.stack:
                self._reset_setup_state()
        return self._summarize(reports)

    def _reset_setup_state(self):
        state = self.session._setupstate
        try:
            state.teardown_exact(None)
        except BaseException:
            pass
        state.stack.clear()

    def _category(self, report):
        if report.when != "call" and report.passed and not hasattr(report, "wasxfail"):
            return None
        try:
            status = self.config.hook.pytest_report_teststatus(report=report, config=self.config)
        except Exception:
            status = None
        category = status[0] if status else report.outcome
        if isinstance(category, tuple):
            category = category[0]
        return {"xfailed": "xfail", "xpassed": "xpass", "error": "error", "passed": "passed",
                "failed": "failed", "skipped": "skipped", "": None}.get(category, report.outcome)

    def _failure_text(self, report):
        text = report.longreprtext or ""
        for title, content in getattr(report, "sections", ()):
            if content and content.strip():
                text += "\n%s %s %s\n%s" % ("-" * 10, title, "-" * 10, content.rstrip("\n"))
        return text

    def _skip_text(self, report):
        if hasattr(report, "wasxfail"):
            return report.wasxfail or ""
        longrepr = report.longrepr
        if isinstance(longrepr, tuple) and len(longrepr) == 3:
            reason = longrepr[2]
        else:
            reason = str(longrepr or "")
        if reason.startswith("Skipped: "):
            reason = reason[len("Skipped: "):]
        return reason

    def _summarize(self, reports):
        outcome = None
        detail = ""
        for report in reports:
            category = self._category(report)
            if report.when in ("setup", "call"):
                if category is None:
                    continue
                outcome = category
                if category in ("failed", "error"):
                    detail = self._failure_text(report)
                elif category in ("skipped", "xfail", "xpass"):
                    detail = self._skip_text(report)
                else:
                    detail = ""
            elif category in ("error", "failed"):
                text = self._failure_text(report)
                if outcome in (None, "passed", "skipped", "xfail", "xpass"):
                    outcome = "error"
                    detail = text
                else:
                    detail = (detail + "\n\n" if detail else "") + text
        if outcome is None:
            outcome = "passed"
        if outcome == "error" and not detail:
            detail = "error"
        return outcome, detail


# ---------------------------------------------------------------------------------------------------------
# Without pytest: unittest.TestCase tests and plain test functions

_NEEDS_PYTEST = "pytest is missing in this interpreter (%s); install pytest to run this test"


class PlainItem:
    __slots__ = ("nodeid", "rel", "module", "cls", "name", "kind", "__weakref__")

    def __init__(self, nodeid, rel, module, cls, name, kind):
        self.nodeid = nodeid
        self.rel = rel
        self.module = module
        self.cls = cls
        self.name = name
        self.kind = kind  # "function", "method" or "unittest"


def _tags_of(*objects):
    tags = []
    for obj in objects:
        for tag in getattr(obj, "__varnoset_tags__", ()) or ():
            name = tag[0] if isinstance(tag, tuple) else tag
            if name not in tags:
                tags.append(name)
    return tags


def _skip_origin(files, tb, fallback):
    origin = fallback
    while tb is not None:
        rel = files.rel(tb.tb_frame.f_code.co_filename)
        if rel is not None:
            origin = rel
        tb = tb.tb_next
    return origin


class PlainBackend:
    """Imports test modules the way pytest's default import mode would and runs unittest.TestCase tests and
    plain functions; tests that need pytest's features report that pytest is missing."""

    name = "plain"

    def __init__(self, root, files):
        self.root = files.root
        self.files = files
        self.modules = {}
        self.start_error = None

    def start(self):
        pass

    def after_fork_worker(self):
        pass

    def prepare(self, relfiles):
        for rel in relfiles:
            if rel not in self.modules:
                self.modules[rel] = self._import(rel)

    warm_up = prepare

    def _import(self, rel):
        import importlib
        import unittest
        path = os.path.join(self.root, *rel.split("/"))
        if not os.path.isfile(path):
            return Problem("error", "file not found: %s" % rel)
        modname, basedir = self.files.module_name_for(path)
        if basedir not in sys.path:
            sys.path.insert(0, basedir)
        try:
            return importlib.import_module(modname)
        except unittest.SkipTest as exc:
            return Problem("skipped", str(exc), skip_origin=_skip_origin(self.files, exc.__traceback__, rel))
        except BaseException as exc:
            if isinstance(exc, KeyboardInterrupt):
                raise
            text = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
            if isinstance(exc, ImportError) and (getattr(exc, "name", "") or "").split(".")[0] in (
                    "pytest", "_pytest"):
                text = (_NEEDS_PYTEST % "the module imports it") + "\n" + text
            return Problem("error", text)

    def resolve(self, node_id, style, selection):
        import unittest
        rel, rest = split_node_id(node_id)
        self.prepare([rel])
        mod = self.modules[rel]
        if isinstance(mod, Problem):
            mod.keywords = path_keywords(rel, rest)
            return mod
        parts = rest.split("::")
        items = []
        plain = False
        target = getattr(mod, parts[0], None)
        if target is None:
            return Resolved([], False)
        if style == "function":
            if callable(target) and not isinstance(target, type):
                items = [PlainItem(node_id, rel, mod, None, parts[0], "function")]
                plain = True
        elif style in ("class_method", "unittest_method") and len(parts) >= 2:
            if isinstance(target, type) and callable(getattr(target, parts[1], None)):
                kind = "unittest" if issubclass(target, unittest.TestCase) else "method"
                items = [PlainItem(node_id, rel, mod, target, parts[1], kind)]
                plain = True
        elif style in ("inherited_methods", "unresolved_class") and isinstance(target, type):
            is_case = issubclass(target, unittest.TestCase)
            if is_case or target.__name__.startswith("Test"):
                if is_case:
                    names = unittest.TestLoader().getTestCaseNames(target)
                else:
                    names = sorted(n for n in dir(target) if n.startswith("test") and
                                   callable(getattr(target, n, None)))
                if style == "inherited_methods":
                    names = [n for n in names if n not in target.__dict__]
                kind = "unittest" if is_case else "method"
                items = [PlainItem("%s::%s" % (node_id, n), rel, mod, target, n, kind) for n in names]
        return self._select(items, plain, rel, rest, selection)

    def _select(self, items, plain, rel, rest, selection):
        keyword = (selection.keyword or "").lstrip()
        marker = selection.marker or ""
        if selection.strict:
            known = registered_tags()
            for item in items:
                for tag in self._marks(item):
                    if tag not in known:
                        return Problem("error", "'%s' not found in `markers` configuration option" % tag,
                                       keywords=path_keywords(rel, rest))
        if not keyword and not marker:
            return Resolved(items, plain)
        try:
            kexpr = SimpleExpression(keyword) if keyword else None
            mexpr = SimpleExpression(marker) if marker else None
        except ExprError as exc:
            flag = "-k" if keyword else "-m"
            return Problem("error", "Wrong expression passed to '%s': %s" % (flag, exc),
                           keywords=path_keywords(rel, rest))
        kept = []
        for item in items:
            if kexpr is not None and not kexpr.evaluate(keyword_matcher(self.keywords(item))):
                continue
            if mexpr is not None and not mexpr.evaluate(set(self._marks(item)).__contains__):
                continue
            kept.append(item)
        if plain and not kept:
            return Resolved([], False)
        return Resolved(kept, plain)

    def _marks(self, item):
        func = getattr(item.cls, item.name, None) if item.cls is not None else getattr(item.module, item.name,
                                                                                         None)
        return _tags_of(func, item.cls, item.module)

    def node_id(self, item):
        return item.nodeid

    def file_of(self, item):
        return item.rel

    def keywords(self, item):
        names = set(path_keywords(*split_node_id(item.nodeid)))
        names.update(self._marks(item))
        return sorted(names)

    def watched_modules(self, item):
        return (item.module,)

    def run_item(self, item):
        if item.kind == "unittest":
            return self._run_unittest(item)
        try:
            if item.kind == "function":
                func = getattr(item.module, item.name)
                self._check_callable(func, bound=False)
                self._finish(func())
            else:
                self._run_method(item)
        except BaseException as exc:
            return self._exception_outcome(exc)
        return "passed", ""

    def _check_callable(self, func, bound):
        import inspect
        if inspect.iscoroutinefunction(func):
            raise _PytestMissing("async tests need a pytest plugin")
        try:
            params = inspect.signature(func).parameters
        except (TypeError, ValueError):
            return
        required = [name for name, p in params.items()
                    if p.default is p.empty and p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
        if required:
            raise _PytestMissing("the test asks for fixtures: %s" % ", ".join(required))

    def _finish(self, value):
        if value is not None and hasattr(value, "__await__"):
            value.close() if hasattr(value, "close") else None
            raise _PytestMissing("async tests need a pytest plugin")

    def _run_method(self, item):
        cls = item.cls
        setup_class = getattr(cls, "setup_class", None)
        teardown_class = getattr(cls, "teardown_class", None)
        if setup_class is not None:
            setup_class()
        try:
            instance = cls()
            method = getattr(instance, item.name)
            self._check_callable(method, bound=True)
            setup = getattr(instance, "setup_method", None)
            if setup is not None:
                setup(method)
            try:
                self._finish(method())
            finally:
                teardown = getattr(instance, "teardown_method", None)
                if teardown is not None:
                    teardown(method)
        finally:
            if teardown_class is not None:
                teardown_class()

    def _exception_outcome(self, exc):
        import unittest
        if isinstance(exc, unittest.SkipTest):
            return "skipped", str(exc)
        if isinstance(exc, _PytestMissing):
            return "error", _NEEDS_PYTEST % exc
        if isinstance(exc, (KeyboardInterrupt, DeadlineExceeded)):
            raise exc
        _RefusalLog.note(exc)
        text = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
        return "failed", text

    def _run_unittest(self, item):
        import unittest

        class Result(unittest.TestResult):
            def __init__(self):
                super().__init__()
                self.outcome = None
                self.detail = ""
                self.in_test = False

            def startTest(self, test):
                super().startTest(test)
                self.in_test = True

            def stopTest(self, test):
                super().stopTest(test)
                self.in_test = False

            def _set(self, outcome, detail):
                if self.outcome in (None, "passed", "skipped", "xfail"):
                    self.outcome = outcome
                    self.detail = detail
                elif detail:
                    self.detail += "\n" + detail

            def addSuccess(self, test):
                if self.outcome is None:
                    self.outcome = "passed"

            def addError(self, test, err):
                if isinstance(err[1], DeadlineExceeded):
                    raise err[1]
                _RefusalLog.note(err[1])
                text = "".join(traceback.format_exception(*err))
                self._set("failed" if self.in_test else "error", text)

            def addFailure(self, test, err):
                _RefusalLog.note(err[1])
                self._set("failed", "".join(traceback.format_exception(*err)))

            def addSkip(self, test, reason):
                if self.outcome is None or self.outcome == "passed":
                    self.outcome = "skipped"
                    self.detail = reason

            def addExpectedFailure(self, test, err):
                self.outcome = "xfail"
                self.detail = "".join(traceback.format_exception_only(err[0], err[1])).strip()

            def addUnexpectedSuccess(self, test):
                self._set("failed", "Unexpected success")

            def addSubTest(self, test, subtest, err):
                if err is not None:
                    _RefusalLog.note(err[1])
                    if issubclass(err[0], test.failureException):
                        self._set("failed", "".join(traceback.format_exception(*err)))
                    else:
                        self._set("failed", "".join(traceback.format_exception(*err)))

        result = Result()
        suite = unittest.TestSuite([item.cls(item.name)])
        suite.run(result)
        return result.outcome or "passed", result.detail


class _PytestMissing(Exception):
    pass


# ---------------------------------------------------------------------------------------------------------
# Running requests


class Runner:
    """Answers ExecRequests: resolves the test, picks the isolation (a fork, or in process with the state
    checked and put back), enforces the deadline and builds the answer."""

    def __init__(self, backend, files, restore, can_fork):
        self.backend = backend
        self.files = files
        self.restore = restore
        self.can_fork = can_fork
        self.coverage = env_flag("VARNOSET_COVERAGE")
        self.tracer = LineTracer(files) if self.coverage else None
        self.deadline = Deadline()
        self.selection = Selection.from_env()
        self.stream = None
        self.in_child = False
        self._answer_lock = threading.Lock()
        self._answered = True
        self._current = None
        self._static_json = {}

    # -- the conversation ---------------------------------------------------------------------------------

    def serve(self, stream, pending=None, watch_sources=None):
        """Answers requests until end of input. `watch_sources` (a SourceWatch) makes a long-lived worker
        notice, after a pause, that project sources changed under it; it then starts over (re-exec)."""
        self.stream = stream
        owner = os.getpid()
        if self.deadline.usable:
            self.deadline.start_watchdog()
        last = time.monotonic()
        while True:
            if pending is not None:
                request, pending = pending, None
            else:
                try:
                    request = stream.read()
                except (ProtocolClosed, ValueError, OSError):
                    break
                if request is None:
                    break
                if watch_sources is not None and time.monotonic() - last > watch_sources.pause \
                        and watch_sources.changed():
                    watch_sources.restart(stream, request)
            with self._answer_lock:
                self._answered = False
            try:
                answer = self.handle(request)
            except BaseException as exc:  # never leave a request unanswered
                if isinstance(exc, KeyboardInterrupt):
                    raise
                answer = self._internal_error(request, exc)
            if os.getpid() != owner:
                # A test forked and its child came back here: only the worker itself may answer.
                hard_exit(0)
            if watch_sources is not None:
                watch_sources.after_request()
            with self._answer_lock:
                if not self._answered:
                    self._answered = True
                    try:
                        stream.write(answer)
                    except OSError:
                        break
            last = time.monotonic()

    def _internal_error(self, request, exc):
        node_id = request.get("node_id", "") if isinstance(request, dict) else ""
        text = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
        return {"node_id": node_id, "outcome": "error", "detail": "varnoset worker error:\n" + text}

    # -- one request --------------------------------------------------------------------------------------

    def handle(self, request):
        node_id = request["node_id"]
        style = request.get("style") or "function"
        deadline_ms = int(request.get("deadline_ms") or 0)
        started = time.monotonic()
        # Each test (each variant) gets deadline_ms; the request as a whole must still be answered before
        # the engine stops waiting (deadline + 10 s), so it is cut off a little earlier.
        cap = started + deadline_ms / 1000.0 + REQUEST_GRACE if deadline_ms > 0 else None
        resolved = self.backend.resolve(node_id, style, self.selection)
        rel = split_node_id(node_id)[0]
        if isinstance(resolved, Problem):
            answer = {"node_id": node_id, "outcome": resolved.outcome}
            if resolved.detail:
                answer["detail"] = resolved.detail
            answer["coverage"] = self._problem_coverage(rel, resolved.skip_origin)
            if resolved.skip_origin:
                answer["skip_origin"] = resolved.skip_origin
            answer["keywords"] = resolved.keywords
            return answer
        items = resolved.items
        if not items:
            return {"node_id": node_id, "outcome": "skipped", "expanded": True, "variants": []}
        must_fork = bool(request.get("must_fork"))
        force_no_fork = bool(request.get("force_no_fork"))
        trusted = bool(request.get("trusted_pure"))
        self._current = (node_id, resolved, deadline_ms)
        try:
            if not self.can_fork or self.in_child:
                results = self.run_in_process(items, cap, deadline_ms, check=self.restore and not trusted)
                if trusted:
                    for result in results:
                        result["pure"] = True
            elif must_fork or not (force_no_fork and self.restore):
                results = self.run_forked(items, cap, deadline_ms)
                if must_fork:
                    for result in results:
                        result["must_fork"] = True
            else:
                results = self.run_in_process(items, cap, deadline_ms, check=not trusted)
                if trusted:
                    for result in results:
                        result["pure"] = True
        finally:
            self._current = None
        return self._answer(node_id, resolved, results)

    def _answer(self, node_id, resolved, results):
        if resolved.plain:
            result = results[0]
            answer = {"node_id": node_id, "outcome": result["outcome"]}
            if result.get("detail"):
                answer["detail"] = result["detail"]
            answer["coverage"] = result["coverage"]
            answer["pure"] = result.get("pure")
            if result.get("must_fork"):
                answer["must_fork"] = True
            answer["keywords"] = result["keywords"]
            return answer
        variants = []
        for result in results:
            variant = {"node_id": result["node_id"], "outcome": result["outcome"]}
            if result.get("detail"):
                variant["detail"] = result["detail"]
            variant["duration_ms"] = result["duration_ms"]
            variant["coverage"] = result["coverage"]
            variant["pure"] = result.get("pure")
            variant["keywords"] = result["keywords"]
            if result.get("must_fork"):
                variant["must_fork"] = True
            variants.append(variant)
        return {"node_id": node_id, "outcome": _worst(r["outcome"] for r in results), "expanded": True,
                "variants": variants}

    # -- touched files ------------------------------------------------------------------------------------

    def _static_coverage(self, rel):
        """The always-present part of a test's touched files, encoded once per module."""
        cached = self._static_json.get(rel)
        if cached is None:
            if os.path.isfile(os.path.join(self.files.root, rel)):
                deps = self.files.static_deps(rel, transitive=not self.coverage)
            else:
                deps = list(self.files.config_files)
            cached = RawJSON("{" + ",".join(json_str(dep) + ":[]" for dep in deps) + "}")
            self._static_json[rel] = cached
        return cached

    def _problem_coverage(self, rel, origin):
        """A test that could not run depends on everything its import touched (a fix anywhere in the
        import graph may let it run), and on the module whose import skipped it."""
        if not os.path.isfile(os.path.join(self.files.root, rel)):
            return self._static_coverage(rel)
        deps = list(self.files.static_deps(rel, transitive=True))
        if origin and origin not in deps:
            deps.append(origin)
        return {dep: [] for dep in deps}

    def warm_static(self, rels):
        for rel in rels:
            self._static_coverage(rel)

    def _coverage(self, rel, lines):
        static = self._static_coverage(rel)
        if not lines:
            return static
        deps = self.files.static_deps(rel, transitive=not self.coverage)
        merged = {dep: [] for dep in deps}
        merged.update(lines)
        return merged

    # -- running ------------------------------------------------------------------------------------------

    def _result(self, item, outcome, detail, duration_ms, lines=None):
        rel = self.backend.file_of(item)
        return {"node_id": self.backend.node_id(item), "outcome": outcome, "detail": detail,
                "duration_ms": duration_ms, "coverage": self._coverage(rel, lines),
                "keywords": self.backend.keywords(item)}

    def run_one(self, item, cap, deadline_ms, watchdog):
        started = time.perf_counter()
        remaining = None
        if cap is not None:
            left = cap - time.monotonic()
            if left <= 0:
                return self._result(item, "failed", NOT_RUN_TIMEOUT % (deadline_ms, REQUEST_GRACE), 0)
            remaining = min(deadline_ms / 1000.0, left)
        tracer = self.tracer
        if tracer is not None:
            tracer.start()
        self.deadline.arm(remaining, self._on_hang if watchdog else None)
        try:
            try:
                outcome, detail = self.backend.run_item(item)
            finally:
                self.deadline.disarm()
        except DeadlineExceeded:
            outcome, detail = "failed", ""
        except BaseException as exc:
            if isinstance(exc, KeyboardInterrupt) and not self.in_child:
                raise
            _RefusalLog.note(exc)
            outcome = "error"
            detail = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
            try:
                from _pytest.outcomes import Exit
                if isinstance(exc, Exit):
                    detail = "pytest.exit() was called: %s" % exc.msg
            except Exception:
                pass
        finally:
            lines = tracer.stop() if tracer is not None else None
        if self.deadline.fired:
            outcome = "failed"
            detail = "timed out: the test ran past its deadline of %d ms and was stopped\n%s" % (
                deadline_ms, detail)
        duration_ms = int((time.perf_counter() - started) * 1000)
        return self._result(item, outcome, detail, duration_ms, lines)

    def _on_hang(self):
        """The watchdog's last resort: the test ignored the interrupt; answer for it and end the worker."""
        current = self._current
        if current is None or self.stream is None:
            return
        node_id, resolved, deadline_ms = current
        detail = ("timed out: the test ran past its deadline of %d ms and could not be interrupted; "
                  "the worker stopped" % deadline_ms)
        with self._answer_lock:
            if not self._answered:
                self._answered = True
                answer = {"node_id": node_id, "outcome": "failed", "detail": detail, "must_fork": True}
                if not resolved.plain:
                    answer = {"node_id": node_id, "outcome": "failed", "expanded": True, "variants": [
                        {"node_id": self.backend.node_id(it), "outcome": "failed", "detail": detail,
                         "must_fork": True, "keywords": self.backend.keywords(it)} for it in resolved.items]}
                try:
                    self.stream.write(answer)
                except OSError:
                    pass
        hard_exit(3)

    def run_in_process(self, items, cap, deadline_ms, check):
        snapshot = None
        if check:
            watched = []
            for item in items:
                for mod in self.backend.watched_modules(item):
                    if mod not in watched:
                        watched.append(mod)
            snapshot = Snapshot(self.files, watched)
        results = [self.run_one(item, cap, deadline_ms, watchdog=not self.in_child) for item in items]
        if snapshot is None:
            return results
        changed, restorable, _ = snapshot.check_and_restore()
        if not restorable and self.can_fork and not self.in_child and \
                (cap is None or cap - time.monotonic() > 1.0):
            results = self.run_forked(items, cap, deadline_ms)
        for result in results:
            result["pure"] = False if not restorable else not changed
            if not restorable:
                result["must_fork"] = True
        return results

    def run_forked(self, items, cap, deadline_ms):
        results = []
        index = 0
        while index < len(items):
            got, status, killed = self._fork_batch(items[index:], cap, deadline_ms)
            results.extend(got)
            index += len(got)
            if index >= len(items):
                break
            item = items[index]
            if killed:
                results.append(self._result(item, "failed", "timed out: the test ran past its deadline of %d ms; "
                                            "its process was killed" % deadline_ms, deadline_ms))
            else:
                results.append(self._result(item, "failed", "the test's process %s before it reported a result "
                                            "(a crash, os._exit() or a signal)" % describe_status(status), 0))
            index += 1
        return results

    def _fork_batch(self, items, cap, deadline_ms):
        flush_std_streams()
        rfd, wfd = os.pipe()
        parent = os.getpid()
        pid = os.fork()
        if pid == 0:
            os.close(rfd)
            die_with_parent(parent)
            self._become_test_child()
            code = 0
            try:
                # No state check here: the fork takes whatever the test changed with it, and reading the
                # module tables in a fork would copy every page they live on.
                me = os.getpid()
                for item in items:
                    result = self.run_one(item, cap, deadline_ms, watchdog=False)
                    if os.getpid() != me:
                        hard_exit(0)  # a process the test forked came back here: it reports nothing
                    write_all(wfd, encode_json(result) + b"\n")
            except BaseException:
                code = 70
                try:
                    traceback.print_exc()
                except Exception:
                    pass
            hard_exit(code)
        os.close(wfd)
        return self._collect_child(pid, rfd, cap, deadline_ms)

    def _collect_child(self, pid, rfd, cap, deadline_ms):
        """Reads the child's results until it ends; kills it when the test it runs overruns its deadline
        (counted from the previous result) by more than the in-process interrupt needs, or at the cap."""
        buffer = bytearray()
        results = []
        kill_at = None
        if cap is not None:
            kill_at = min(cap + 1.0, time.monotonic() + deadline_ms / 1000.0 + 2.0)
        killed = False
        status = None
        while True:
            timeout = 0.05
            if kill_at is not None and not killed:
                timeout = max(0.0, min(timeout, kill_at - time.monotonic()))
            try:
                ready, _, _ = select.select([rfd], [], [], timeout)
            except InterruptedError:
                continue
            if ready:
                try:
                    chunk = os.read(rfd, 1 << 16)
                except InterruptedError:
                    continue
                if not chunk:
                    break
                if kill_at is not None and b"\n" in chunk:
                    kill_at = min(cap + 1.0, time.monotonic() + deadline_ms / 1000.0 + 2.0)
                buffer += chunk
                continue
            done_pid, st = os.waitpid(pid, os.WNOHANG)
            if done_pid == pid:
                status = st
                # It may have written its last results between the poll and its exit: take them all. A
                # process it forked may still hold the pipe open, so never block here.
                os.set_blocking(rfd, False)
                while True:
                    try:
                        chunk = os.read(rfd, 1 << 16)
                    except (BlockingIOError, InterruptedError):
                        break
                    if not chunk:
                        break
                    buffer += chunk
                break
            if kill_at is not None and not killed and time.monotonic() >= kill_at:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
                killed = True
        os.close(rfd)
        if status is None:
            while True:
                try:
                    _, status = os.waitpid(pid, 0)
                    break
                except InterruptedError:
                    continue
                except ChildProcessError:
                    status = 0
                    break
        for line in bytes(buffer).split(b"\n"):
            if line:
                try:
                    results.append(json.loads(line.decode("utf-8")))
                except ValueError:
                    break
        return results, status, killed

    def _become_test_child(self):
        """In the fork that runs a test: the protocol belongs to the parent."""
        self.in_child = True
        # The inherited heap is the parent's: a collection walking it would copy every page it touches.
        import gc
        if hasattr(gc, "freeze"):
            gc.freeze()
        if self.stream is not None:
            for fd in {self.stream.rfd, self.stream.wfd}:
                try:
                    os.close(fd)
                except OSError:
                    pass
        self.deadline._thread = None
        self.deadline._on_hang = None
        self.deadline._watch_at = None
        try:
            signal.signal(signal.SIGCHLD, signal.SIG_DFL)
        except (ValueError, OSError):
            pass


REQUEST_GRACE = 6.0
NOT_RUN_TIMEOUT = ("timed out: the request ran out of time (its deadline of %d ms plus %g s) before this "
                   "test ran")

_RANK = {"passed": 0, "skipped": 1, "xfail": 2, "xpass": 3, "error": 4, "failed": 5}


def _worst(outcomes):
    worst = "skipped"
    best_rank = -1
    for outcome in outcomes:
        rank = _RANK.get(outcome, 4)
        if rank > best_rank:
            worst, best_rank = outcome, rank
    return worst


# ---------------------------------------------------------------------------------------------------------
# Start-up


def _prepare_sys_path(root):
    """Drop the script's own directory from sys.path; put the root first when it is not a package (as
    `python -m pytest` run in the root would). A package's parent is added by pytest's import mode."""
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != here]
    if not os.path.isfile(os.path.join(root, "__init__.py")) and root not in sys.path:
        sys.path.insert(0, root)
    # Without an installed varnoset package, the copy beside this script (py-shim/varnoset) still lets
    # projects import `varnoset.mark`; it comes last so it never shadows anything.
    try:
        import importlib.util
        if importlib.util.find_spec("varnoset") is None and \
                os.path.isfile(os.path.join(here, "varnoset", "__init__.py")):
            sys.path.append(here)
    except (ImportError, ValueError):
        pass


def make_backend(root, files):
    try:
        __import__("pytest")
        backend = PytestBackend(root, files)
    except ImportError:
        backend = PlainBackend(root, files)
    backend.start()
    return backend


def warm_files(opts, root, discover):
    """Test files to import before the ready frame: the modules file, else (when asked) every test file
    the engine's collector would find."""
    modules = read_modules_file(opts.modules)
    if modules is None and discover:
        modules = find_test_files(root)
    return modules or []


def build_worker(opts, discover=False):
    root = os.path.abspath(opts.root)
    files = ProjectFiles(root)
    backend = make_backend(root, files)
    rels = warm_files(opts, root, discover)
    if rels:
        backend.warm_up(rels)
    restore = opts.restore or opts.no_fork or env_flag("VARNOSET_RESTORE")
    runner = Runner(backend, files, restore=restore, can_fork=not opts.no_fork and hasattr(os, "fork"))
    if rels:
        runner.warm_static(rels)
    return runner


class SourceWatch:
    """Notices that the project's sources changed under a long-lived worker (the daemon keeps one across
    runs). Checked only after a pause between requests, so a run pays nothing per test. A changed worker
    starts over by re-executing itself on the same protocol descriptors: a pristine import of the new
    code, with the request that found the change answered by the new process."""

    pause = 0.5

    def __init__(self, runner, argv):
        self.runner = runner
        self.argv = argv
        self.seen = {}
        self._known = -1

    def _paths(self):
        files = self.runner.files
        paths = set()
        for mod in list(sys.modules.values()):
            path = getattr(mod, "__file__", None)
            if path and files.rel(path) is not None:
                paths.add(os.path.abspath(path))
        backend = self.runner.backend
        rels = set(getattr(backend, "collected", ()) or ()) | set(getattr(backend, "modules", {}) or {})
        for rel in rels:
            paths.add(os.path.join(files.root, rel))
            parts = rel.split("/")[:-1]
            for depth in range(len(parts) + 1):
                paths.add(os.path.join(files.root, *(parts[:depth] + ["conftest.py"])))
        for name in CONFIG_FILES:
            paths.add(os.path.join(files.root, name))
        return paths

    @staticmethod
    def _stamp(path):
        try:
            st = os.stat(path)
            return (st.st_mtime_ns, st.st_size)
        except OSError:
            return None

    def _loaded(self):
        backend = self.runner.backend
        return (len(getattr(backend, "collected", ()) or getattr(backend, "modules", ()) or ()),
                len(sys.modules))

    def after_request(self):
        # Stamps are taken as files get imported, so an edit made later is seen as one.
        if self._loaded() != self._known:
            self.record()

    def record(self):
        self._known = self._loaded()
        for path in self._paths():
            if path not in self.seen:
                self.seen[path] = self._stamp(path)

    def changed(self):
        for path, stamp in self.seen.items():
            if self._stamp(path) != stamp:
                return True
        self.record()
        return False

    def restart(self, stream, request):
        for fd in {stream.rfd, stream.wfd}:
            os.set_inheritable(fd, True)
        os.environ["VARNOSET_SHIM_REEXEC"] = "%d,%d" % (stream.rfd, stream.wfd)
        os.environ["VARNOSET_SHIM_PENDING"] = json.dumps(request)
        flush_std_streams()
        os.execv(sys.executable, [sys.executable, os.path.abspath(__file__)] + self.argv)


def resumed_stream():
    """After a re-exec: the protocol descriptors and the request to answer first."""
    fds = os.environ.pop("VARNOSET_SHIM_REEXEC", None)
    pending = os.environ.pop("VARNOSET_SHIM_PENDING", None)
    if not fds:
        return None, None
    rfd, wfd = (int(x) for x in fds.split(","))
    for fd in {rfd, wfd}:
        os.set_inheritable(fd, False)
    return FrameStream(rfd, wfd), (json.loads(pending) if pending else None)


def worker_main(opts, stream, argv, pending=None, resumed=False):
    runner = build_worker(opts)
    if opts.modules and runner.can_fork:
        _freeze_heap()
    watch = SourceWatch(runner, argv)
    watch.record()
    if not resumed:
        stream.write(ready_frame())
    runner.serve(stream, pending=pending, watch_sources=watch)
    hard_exit(0)


# ---------------------------------------------------------------------------------------------------------
# Warm pool


def _freeze_heap():
    # Objects made while importing the project never change again; keeping the collector away from them
    # keeps their pages shared with every forked worker.
    import gc
    gc.collect()
    if hasattr(gc, "freeze"):
        gc.freeze()


def _reap(children):
    for pid in list(children):
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            done = pid
        except InterruptedError:
            continue
        if done == pid:
            children.discard(pid)


def _serve_socket(runner, path, selection, close_fds):
    """Body of a worker forked by a pool: connect, say ready, serve until the engine half-closes."""
    code = 0
    try:
        for fd in close_fds:
            try:
                os.close(fd)
            except OSError:
                pass
        try:
            signal.signal(signal.SIGCHLD, signal.SIG_DFL)
        except (ValueError, OSError):
            pass
        runner.backend.after_fork_worker()
        runner.selection = selection
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(path)
        fd = sock.detach()
        stream = FrameStream(fd, fd)
        stream.write(ready_frame())
        runner.serve(stream)
    except BaseException:
        code = 1
        try:
            traceback.print_exc()
        except Exception:
            pass
    hard_exit(code)


def pool_parent_main(opts, stream):
    """Imports the project once, then forks workers on request (spawn commands on stdin)."""
    runner = build_worker(opts, discover=True)
    _freeze_heap()
    stream.write(ready_frame())
    children = set()
    while True:
        _reap(children)
        if not stream._buf:
            try:
                ready, _, _ = select.select([stream.rfd], [], [], 1.0)
            except InterruptedError:
                continue
            if not ready:
                continue
        try:
            command = stream.read()
        except (ProtocolClosed, ValueError, OSError):
            command = None
        if command is None:
            break
        if not isinstance(command, dict) or "spawn" not in command:
            stream.write({"error": "unknown command"})
            continue
        count = max(0, int(command.get("spawn") or 0))
        path = command.get("connect")
        selection = Selection.from_spawn(command.get("selection"))
        pids = []
        me = os.getpid()
        for _ in range(count):
            for s in (sys.stdout, sys.stderr):
                s.flush()
            pid = os.fork()
            if pid == 0:
                die_with_parent(me)
                _serve_socket(runner, path, selection, (stream.rfd, stream.wfd))
            children.add(pid)
            pids.append(pid)
        stream.write({"spawned": pids})
    for pid in children:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    for pid in children:
        try:
            os.waitpid(pid, 0)
        except (ChildProcessError, OSError):
            pass
    hard_exit(0)


def oneshot_pool_main(opts):
    """`--pool N --connect PATH`: fork N workers onto PATH and wait for all of them."""
    runner = build_worker(opts, discover=True)
    _freeze_heap()
    selection = Selection.from_env()
    children = set()
    for _ in range(max(0, opts.pool)):
        pid = os.fork()
        if pid == 0:
            _serve_socket(runner, opts.connect, selection, ())
        children.add(pid)
    for pid in children:
        try:
            os.waitpid(pid, 0)
        except (ChildProcessError, OSError):
            pass
    hard_exit(0)


# ---------------------------------------------------------------------------------------------------------
# Sub-interpreters: the module-safety probe and the pool


def _subinterpreters():
    try:
        import _xxsubinterpreters as interps
        return interps
    except ImportError:
        return None


PROBE_SECONDS = 30.0


def probe_module(root, files, module):
    """True when the test module imports in a sub-interpreter, False when it does not, None when the
    check could not decide (it is done in a fork, bounded in time)."""
    interps = _subinterpreters()
    if interps is None or not hasattr(os, "fork"):
        return False
    if not isinstance(module, str) or not module:
        return None
    path = os.path.join(root, *module.split("/"))
    if not os.path.isfile(path):
        return None
    modname, basedir = files.module_name_for(path)
    extra = [basedir]
    if not os.path.isfile(os.path.join(root, "__init__.py")):
        extra.append(root)
    code = "\n".join([
        "import sys, importlib",
        "for _p in %r:" % (extra,),
        "    if _p not in sys.path:",
        "        sys.path.insert(0, _p)",
        "try:",
        "    import pytest",
        "except ImportError:",
        "    pass",
        "importlib.import_module(%r)" % modname,
    ])
    for stream in (sys.stdout, sys.stderr):
        stream.flush()
    pid = os.fork()
    if pid == 0:
        code_ = 1
        try:
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, 1)
            os.dup2(null, 2)
            interp = interps.create()
            interps.run_string(interp, code)
            code_ = 0
        except BaseException:
            code_ = 1
        os._exit(code_)
    give_up = time.monotonic() + PROBE_SECONDS
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            break
        if time.monotonic() > give_up:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return None
        time.sleep(0.005)
    if os.WIFEXITED(status):
        code_ = os.WEXITSTATUS(status)
        return True if code_ == 0 else False if code_ == 1 else None
    return False


def probe_main(opts, stream):
    root = os.path.abspath(opts.root)
    files = ProjectFiles(root)
    stream.write(ready_frame())
    while True:
        try:
            request = stream.read()
        except (ProtocolClosed, ValueError, OSError):
            break
        if request is None:
            break
        module = request.get("module") if isinstance(request, dict) else None
        try:
            verdict = probe_module(root, files, module)
        except Exception:
            verdict = None
        stream.write({"safe": verdict})
    hard_exit(0)


def _answer_went_wrong(answer):
    if not isinstance(answer, dict):
        return False
    outcomes = [answer.get("outcome")] + [v.get("outcome") for v in answer.get("variants") or ()
                                          if isinstance(v, dict)]
    return any(outcome in ("failed", "error") for outcome in outcomes)


def _lane_run(root, indexed_requests, fd, in_subinterp=False, fork_tests=False):
    """Runs requests one after the other in this interpreter; writes a line per start and per answer on
    fd. Used by pool lanes, inside a sub-interpreter or in the lane's own interpreter. `fork_tests` runs
    each test in a fork of this process, as the fork tier would, and marks it must_fork.

    In a sub-interpreter, a test that went wrong because the sub-interpreter refused something (a thread,
    a fork, an extension module) is not answered: its line says "refused", and the pool runs it again
    outside sub-interpreters."""
    if isinstance(indexed_requests, str):
        indexed_requests = json.loads(indexed_requests)
    if in_subinterp:
        _prepare_sys_path(root)
    files = ProjectFiles(root)
    backend = make_backend(root, files)
    modules = sorted({split_node_id(req.get("node_id", ""))[0] for _, req in indexed_requests})
    backend.warm_up([m for m in modules if m])
    runner = Runner(backend, files, restore=True, can_fork=fork_tests and hasattr(os, "fork"))
    for index, request in indexed_requests:
        write_all(fd, encode_json({"start": index}) + b"\n")
        if fork_tests and isinstance(request, dict):
            request = dict(request, must_fork=True)
        refusals = _RefusalLog.count
        try:
            answer = runner.handle(request)
        except BaseException as exc:
            if isinstance(exc, KeyboardInterrupt):
                raise
            _RefusalLog.note(exc)
            answer = runner._internal_error(request, exc)
        if in_subinterp and _answer_went_wrong(answer) and (
                _RefusalLog.count != refusals
                or _RefusalLog.hit_collection_of(split_node_id(request.get("node_id", ""))[0])):
            write_all(fd, encode_json({"refused": index}) + b"\n")
            continue
        write_all(fd, encode_json({"done": index, "answer": answer}) + b"\n")


_LANE_NO_SUBINTERP = 75


def _lane_in_subinterp(interps, root, indexed_requests, fd):
    """Runs the lane's requests in a fresh sub-interpreter, writing straight to the pool's pipe so that a
    test that kills the process still shows which test it was. False when the sub-interpreter could not
    run them (the pool then gives the rest to a lane without one)."""
    code = "\n".join([
        "import importlib.util, sys",
        "_spec = importlib.util.spec_from_file_location('_varnoset_lane', %r)" % os.path.abspath(__file__),
        "_mod = importlib.util.module_from_spec(_spec)",
        "sys.modules['_varnoset_lane'] = _mod",
        "_spec.loader.exec_module(_mod)",
        "_mod._lane_run(%r, %r, %d, in_subinterp=True)" % (root, json.dumps(indexed_requests), fd),
    ])
    try:
        interp = interps.create()
        interps.run_string(interp, code)
    except Exception:
        try:
            traceback.print_exc()
        except Exception:
            pass
        return False
    return True


def _lane_child(root, indexed_requests, fd, use_subinterp, fork_tests=False):
    code = 0
    try:
        interps = _subinterpreters() if use_subinterp and not fork_tests else None
        if interps is not None:
            if not _lane_in_subinterp(interps, root, indexed_requests, fd):
                code = _LANE_NO_SUBINTERP
        else:
            _lane_run(root, indexed_requests, fd, fork_tests=fork_tests)
    except BaseException:
        code = 1
        try:
            traceback.print_exc()
        except Exception:
            pass
    hard_exit(code)


class _Lane:
    def __init__(self, queue, fork_tests=False):
        self.queue = queue  # [(index, request)]
        self.pid = None
        self.rfd = None
        self.buffer = b""
        self.current = None
        self.started = 0.0
        self.killed = False
        self.use_subinterp = not fork_tests
        self.fork_tests = fork_tests


def _share_out(pairs, lanes_n):
    """Splits (index, request) pairs over at most lanes_n queues, a module's tests on one lane, each queue in
    index order."""
    by_module = {}
    for index, req in pairs:
        by_module.setdefault(split_node_id(req["node_id"])[0], []).append((index, req))
    shares = [[] for _ in range(max(1, min(lanes_n, len(pairs))))]
    for group in sorted(by_module.values(), key=len, reverse=True):
        min(shares, key=len).extend(group)
    return [sorted(share, key=lambda pair: pair[0]) for share in shares if share]


def run_subinterp_batch(root, batch, pool_size):
    """Runs one batch on `pool_size` lanes. Each lane is a process of its own running its share in a
    sub-interpreter, so a test that crashes or hangs costs its lane, never the pool: the lane is replaced
    and goes on with the rest."""
    requests = [req for req in batch if isinstance(req, dict) and "node_id" in req]
    answers = {}
    refused = set()  # tests a sub-interpreter refused: run again outside one, after the batch
    if not requests:
        return []
    lanes = [_Lane(share) for share in _share_out(list(enumerate(requests)), pool_size or 1)]
    pool_pid = os.getpid()

    def launch(lane):
        for stream in (sys.stdout, sys.stderr):
            stream.flush()
        rfd, wfd = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(rfd)
            die_with_parent(pool_pid)
            _lane_child(root, lane.queue, wfd, lane.use_subinterp, lane.fork_tests)
        os.close(wfd)
        lane.pid, lane.rfd, lane.buffer, lane.current, lane.killed = pid, rfd, b"", None, False

    def failed(index, detail):
        req = requests[index]
        return {"node_id": req["node_id"], "outcome": "failed", "detail": detail, "must_fork": True}

    def drive(lanes):
        for lane in lanes:
            launch(lane)
        live = [lane for lane in lanes]
        while live:
            step(live)

    def step(live):
        try:
            ready, _, _ = select.select([lane.rfd for lane in live], [], [], 0.05)
        except InterruptedError:
            return
        now = time.monotonic()
        for lane in list(live):
            if lane.rfd in ready:
                chunk = os.read(lane.rfd, 1 << 16)
                if chunk:
                    lane.buffer += chunk
                    *lines, lane.buffer = lane.buffer.split(b"\n")
                    for line in lines:
                        if not line:
                            continue
                        try:
                            msg = json.loads(line.decode("utf-8"))
                        except ValueError:
                            continue
                        if "start" in msg:
                            lane.current = msg["start"]
                            lane.started = now
                        elif "done" in msg:
                            answers[msg["done"]] = msg["answer"]
                            lane.current = None
                        elif "refused" in msg:
                            refused.add(msg["refused"])
                            lane.current = None
                    continue
                # The lane ended: reap it, account for the test it was running, go on with the rest.
                os.close(lane.rfd)
                _, status = os.waitpid(lane.pid, 0)
                if lane.current is not None and lane.current not in answers:
                    if lane.killed:
                        ms = int(requests[lane.current].get("deadline_ms") or 0)
                        answers[lane.current] = failed(
                            lane.current, "timed out: the test ran past its deadline of %d ms; its lane was "
                            "killed" % ms)
                    else:
                        answers[lane.current] = failed(
                            lane.current, "the test's process %s before it reported a result (a crash, "
                            "os._exit() or a signal)" % describe_status(status))
                lane.queue = [pair for pair in lane.queue if pair[0] not in answers and pair[0] not in refused]
                if os.WIFEXITED(status) and os.WEXITSTATUS(status) == _LANE_NO_SUBINTERP:
                    lane.use_subinterp = False
                    status = 0
                if lane.queue and (lane.current is not None or status == 0 or lane.killed):
                    launch(lane)
                else:
                    for index, _ in lane.queue:
                        answers[index] = failed(index, "the sub-interpreter lane %s" % describe_status(status))
                    live.remove(lane)
            elif lane.current is not None and not lane.killed:
                ms = int(requests[lane.current].get("deadline_ms") or 0)
                # A lane that forks its tests stops an overrunning one itself and answers for it.
                slack = 5.0 if lane.fork_tests else 2.0
                if ms > 0 and now - lane.started > ms / 1000.0 + slack:
                    try:
                        os.kill(lane.pid, signal.SIGKILL)
                    except OSError:
                        pass
                    lane.killed = True

    drive(lanes)
    if refused:
        # Run in a fork of a lane that never entered a sub-interpreter, as the fork tier runs a test.
        pairs = [(index, requests[index]) for index in sorted(refused) if index not in answers]
        drive([_Lane(share, fork_tests=True) for share in _share_out(pairs, pool_size or 1)])
    return [answers[index] for index in range(len(requests)) if index in answers]


def subinterp_main(opts, stream):
    root = os.path.abspath(opts.root)
    stream.write(ready_frame())
    while True:
        try:
            request = stream.read()
        except (ProtocolClosed, ValueError, OSError):
            break
        if request is None:
            break
        batch = request.get("batch") if isinstance(request, dict) else None
        stream.write({"results": run_subinterp_batch(root, batch or [], opts.pool_size or 1)})
    hard_exit(0)


# ---------------------------------------------------------------------------------------------------------


def main(argv):
    opts = parse_args(argv)
    root = os.path.abspath(opts.root)
    opts.root = root
    load_libc()
    resumed, pending = resumed_stream()
    if resumed is not None:
        stream = resumed
    elif opts.pool is not None and opts.pool > 0 and opts.connect not in (None, "-"):
        # A one-shot pool has no protocol on its own streams.
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        os.close(null)
        os.dup2(2, 1)
        stream = None
    else:
        stream = take_protocol_streams()
    try:
        os.chdir(root)
    except OSError:
        pass
    _prepare_sys_path(root)
    if opts.probe:
        return probe_main(opts, stream)
    if opts.subinterp:
        return subinterp_main(opts, stream)
    if opts.pool is not None and stream is None:
        return oneshot_pool_main(opts)
    if opts.pool is not None:
        return pool_parent_main(opts, stream)
    return worker_main(opts, stream, argv, pending=pending, resumed=resumed is not None)


if __name__ == "__main__":
    main(sys.argv[1:])
