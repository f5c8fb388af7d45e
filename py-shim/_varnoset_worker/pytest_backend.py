"""Runs tests through pytest's own machinery: configuration, plugins, conftests, collection, fixtures, marks
and the run protocol. The session is built once per process (pytest_session); each test module is
collected once and its items are looked up by node id; a test's reports become its outcome (pytest_reports)."""

import os
import traceback

from .collection import ScanCache, base_of, covered, extends, is_file_item, is_test_file_name, split_node_id, \
    test_file_globs
from .deadline import DeadlineExceeded
from .pytest_reports import strip_skipped, summarize, summarize_apart
from .pytest_session import (bound_conftest_imports, collect_args, read_config, restart_global_capture,
                             rootdir_prefix, shim_plugin,
                             silence_terminal, start_error_text)
from .resolution import Problem, Resolved, is_folder, path_keywords
from .scopes import align, lasting, leave_scopes, set_up_wider, tear_down_to
from .selection import ExprError, keyword_matcher, registered_tags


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
    """The backend when pytest is importable. The session is built once; each test module is collected once
    per process and its items are looked up by node id."""

    name = "pytest"

    def __init__(self, root, files, refusals):
        self.root = files.root
        self.files = files
        # What a sub-interpreter refused of this backend's tests and collection (refusals.RefusalLog).
        self.refusals = refusals
        self.scans = ScanCache()
        # pytest's final ids of the worker's first collection (warm_up), in its order; None before.
        self.order = None
        self._globs = None
        self.config = None
        self.session = None
        self.start_error = None
        self.items_by_id = {}
        self.items_by_file = {}
        self.collected = set()
        self.problems = {}
        self.file_errors = {}
        self._keywords = {}
        self._missed_cache = {}
        self._unknown_marks = {}
        self._expr_cache = {}
        self.project_keyword = ""
        # What pytest collects when run in the root (its addopts paths or testpaths), and the root's path
        # relative to pytest's rootdir, which its own ids and -k names start with.
        self.collect_args = [self.root]
        self.id_prefix = ""
        self.project_marker = ""
        self.project_strict = False
        # The collectors a test's teardown never ends when nothing follows it: None is the session alone.
        self.keep = None
        # Called after a fixture of a wider scope than the function was set up or torn down: what it
        # changed in the process is the tests' common ground, not one test's leftover (isolation).
        self.scope_listener = None
        # Told the id of the test whose leftovers are torn down, before (and None after) each such
        # teardown (see Runner.announce_teardown).
        self.teardown_listener = None
        # Whether a test's teardown leaves what the next test does not share to that test's set-up
        # (the runner sets it per request; see pytest_session.shim_plugin).
        self.defer_teardowns = False
        # The worker's FileReads (inputs of the image and of each test), when it records them.
        self.file_reads = None
        # The item this worker ran (or set up for a fork) last, and what failed since in the teardown of
        # what it left set up, as (node id, pytest's text) (see take_late_teardowns).
        self._last_item = None
        self._late_teardowns = []

    # -- set-up -------------------------------------------------------------------------------------------

    def start(self):
        try:
            self._start()
        except BaseException as exc:  # a broken conftest or configuration: every test reports it
            if isinstance(exc, KeyboardInterrupt):
                raise
            self.start_error = start_error_text(exc, self.refusals)

    def _start(self):
        from _pytest.main import Session

        self.plugin = shim_plugin(self)
        bound_conftest_imports(self)
        config = read_config(self.root, self.plugin)
        self.config = config
        self.collect_args = collect_args(config, self.root)
        self.id_prefix = rootdir_prefix(config, self.root)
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
        silence_terminal(config)
        config.hook.pytest_sessionstart(session=session)
        self.session = session
        from _pytest.mark import KeywordMatcher, MarkMatcher
        from _pytest.mark.expression import Expression
        self._KeywordMatcher = KeywordMatcher
        self._MarkMatcher = MarkMatcher
        self._Expression = Expression

    def after_fork_worker(self):
        """A worker forked from a warm parent needs capture files of its own."""
        if self.config is not None:
            restart_global_capture(self.config)

    # -- collection ---------------------------------------------------------------------------------------

    def prepare(self, relfiles, open_tree=False):
        """Collects the test modules among `relfiles` not collected yet, in one pass of pytest's collection
        let through to them only; their items are then looked up by node id. A collection that fails is
        kept per file and answers for every test of it. With `open_tree`, the pass also reaches every
        file the engine's scan cannot know (what a conftest's own collector makes of it), as pytest's
        walk of the root would; `order` then holds pytest's final ids of the pass, in its order."""
        if self.session is None:
            return
        todo = [rel for rel in relfiles if rel not in self.collected and not is_folder(self.root, rel)]
        if not todo and not (open_tree and self.order is None):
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
        if open_tree:
            plugin.scan_knows = self._scan_knows
        # Each collection is its own pass over the tree: forget which files the earlier ones saw, or
        # packages would not be built again for the new modules.
        try:
            self.config.pluginmanager._duplicatepaths.clear()
        except AttributeError:
            pass
        items = []
        before = set(self.problems)
        try:
            items = self._collect(self.collect_args if open_tree else self._args_for(wanted_files))
            if open_tree and any(split_node_id(problem)[0] in ("", ".")
                                 for problem in set(self.problems) - before):
                # The walk beyond the files asked for met what pytest cannot collect (a folder it
                # cannot read): those files are collected as they would be without it.
                for problem in set(self.problems) - before:
                    del self.problems[problem]
                open_tree = False
                plugin.scan_knows = None
                try:
                    self.config.pluginmanager._duplicatepaths.clear()
                except AttributeError:
                    pass
                items = self._collect(self._args_for(wanted_files))
        except UsageError as exc:
            for rel in todo:
                self.file_errors[rel] = "\n".join(str(arg) for arg in exc.args)
        except BaseException as exc:
            if isinstance(exc, KeyboardInterrupt):
                raise
            if isinstance(exc, DeadlineExceeded):
                text = str(exc)  # what overran (a hook of the project's); the worker's frames say nothing
            else:
                text = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
            for rel in todo:
                self.file_errors[rel] = "collection failed:\n" + text
        finally:
            plugin.wanted_files = None
            plugin.wanted_dirs = None
            plugin.scan_knows = None
            self.session.shouldfail = False
            self.session.shouldstop = False
        for item in items:
            self.items_by_id.setdefault(item.nodeid, item)
            rel = split_node_id(item.nodeid)[0]
            self.items_by_file.setdefault(rel, []).append(item)
            # A file reached only by the open walk is collected now: a request for it looks it up.
            self.collected.add(rel)
        if open_tree:
            self.order = [item.nodeid for item in items]

    def _scan_knows(self, path):
        """Does the engine's scan find tests in the file at `path` (a test module, or a file pytest reads
        doctests from)? Such a file runs only when the engine asks for it."""
        name = os.path.basename(path)
        if self._globs is None:
            self._globs = test_file_globs(self.root)
        if name.endswith(".py"):
            if getattr(self.config.option, "doctestmodules", False) and name != "__main__.py":
                return True
            return is_test_file_name(name, self._globs, path)
        import fnmatch
        globs = getattr(self.config.option, "doctestglob", None) or ["test*.txt"]
        return any(fnmatch.fnmatch(name, glob) for glob in globs)

    def collection_frame(self, rels):
        """What the ready frame says of the open collection of `rels`: pytest's final ids in its order
        ("order", after every hook's reordering and deselection); the collected files whose ids each
        name one test and whose collection met no problem ("clean": the engine may run their tests as
        items of their own); and the files with tests that the engine's scan cannot know ("foreign").
        None when nothing was collected that way."""
        if self.order is None or self.session is None or self.start_error is not None:
            return None
        wanted = set(rels)
        per_file = {}
        for node_id in self.order:
            per_file.setdefault(split_node_id(node_id)[0], []).append(node_id)
        clean = []
        foreign = []
        for rel, ids in per_file.items():
            if rel not in wanted:
                foreign.append(rel)
            if not self._any_problem(rel) and len(set(ids)) == len(ids):
                clean.append(rel)
        return {"order": self.order, "clean": clean, "foreign": foreign}

    def _args_for(self, wanted_files):
        """The paths pytest collects that hold one of `wanted_files`: a file pytest is given by name is
        collected whatever the ignore hook says, so one not wanted now is left out."""
        out = []
        for arg in self.collect_args:
            path = os.path.normpath(arg.split("::")[0])
            if path == self.root or path in wanted_files:
                out.append(arg)
                continue
            inside = path.rstrip(os.sep) + os.sep
            if any(wanted.startswith(inside) for wanted in wanted_files):
                out.append(arg)
        return out

    def _collect(self, args):
        if not args:
            return []  # none of the files is among what pytest collects
        try:
            from _pytest.warnings import catch_warnings_for_item
        except ImportError:
            catch_warnings_for_item = None
        if catch_warnings_for_item is None:
            return list(self.session.perform_collect(args))
        with catch_warnings_for_item(self.config, ihook=self.config.hook, when="collect", item=None):
            return list(self.session.perform_collect(args))

    def warm_up(self, relfiles, open_tree=False):
        self.prepare(relfiles, open_tree=open_tree)

    # -- lookup -------------------------------------------------------------------------------------------

    def _missed(self, rel):
        """pytest's items of the file that no scanned id covers, in pytest's order; worked out once per file
        in this process."""
        missed = self._missed_cache.get(rel)
        if missed is None:
            own = self.scans.ids(self.root, rel)
            missed = [it for it in self.items_by_file.get(rel, ()) if not covered(it.nodeid, own)]
            self._missed_cache[rel] = missed
        return missed

    def _resolve_file(self, rel, selection):
        """The whole-file item: the tests pytest collects in the file that the scan did not see. A problem
        with the file is answered here only when the scan found no test to carry it, so that pytest's one
        error or skip for the file is not doubled; a file pytest does not collect at all (a dangling link)
        gives nothing, as under pytest."""
        own = self.scans.ids(self.root, rel)
        if not os.path.isfile(os.path.join(self.root, *rel.split("/"))) and rel not in self.items_by_file:
            return Resolved([], False)
        problem = self._problem(rel, rel)
        if problem is not None:
            if own:
                return Resolved([], False)
            problem.keywords = path_keywords(rel, "")
            return problem
        resolved = self._select(self._missed(rel), False, rel, "", selection)
        if isinstance(resolved, Problem) and own:
            return Resolved([], False)
        return resolved

    def _any_problem(self, rel):
        """Did the collection of `rel`, or of anything in it, fail or skip?"""
        if self._problem(rel, rel) is not None:
            return True
        return any(split_node_id(problem_id)[0] == rel for problem_id in self.problems)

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
        return Problem("skipped", strip_skipped(reason), skip_origin=origin)

    def resolve(self, node_id, style, selection):
        rel, rest = split_node_id(node_id)
        self.prepare([rel])
        if is_file_item(node_id):
            return self._resolve_file(rel, selection)
        problem = self._problem(rel, node_id)
        if problem is not None:
            problem.keywords = path_keywords(rel, rest)
            return problem
        in_file = self.items_by_file.get(rel, ())
        plain = False
        if style == "inherited_methods":
            own = self.scans.ids(self.root, rel)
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
                # A scanned id pytest does not have (the scan names a nested class's method after the
                # outer class) gives nothing: the file's whole-file item runs the real test.
                items = [it for it in in_file if extends(it.nodeid, node_id)]
        return self._select(items, plain, rel, rest, selection)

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
            rel = split_node_id(item.nodeid)[0]
            names.update(part for part in rel.split("/")[:-1] if part)
            if self.id_prefix:
                # pytest's rootdir lies above the root: its names for the item start there.
                names.update(part for part in self.id_prefix.split("/") if part)
                names.add(self.id_prefix + rel)
            cached = sorted(names)
            self._keywords[item] = cached
        return cached

    def watched_modules(self, item):
        mod = getattr(item, "module", None)
        return (mod,) if mod is not None else ()

    def item_after(self, node_id):
        """The item a request for `node_id` runs first, as far as this process can tell without collecting:
        the next item of the test run before it. None when its file is not collected here (its module is
        torn down then, as it is for any file change) or nothing in it matches."""
        rel = split_node_id(node_id)[0]
        in_file = self.items_by_file.get(rel)
        if not in_file:
            return None
        if is_file_item(node_id):
            missed = self._missed(rel)
            return missed[0] if missed else None
        exact = self.items_by_id.get(node_id)
        if exact is not None:
            return exact
        prefix = node_id + "::"
        for item in in_file:
            if item.nodeid.startswith(prefix) or extends(item.nodeid, node_id):
                return item
        return None

    def keep_inherited(self):
        """In a test's fork: what the worker had set up stays the worker's (the fork neither reuses its
        finalisers nor runs them); the fork tears down only what it set up itself."""
        if self.session is not None:
            self.keep = list(self.session._setupstate.stack)

    def set_up_wider(self, item):
        """Sets up, here, what a fork of this worker running `item` inherits: its collectors and its
        fixtures of a wider scope (scopes.set_up_wider)."""
        if self.session is not None:
            set_up_wider(self.session._setupstate, item, self._late_teardown)
            self._last_item = item

    def leave_scopes(self, after, last=None):
        """After forked tests, `last` the last of them: ends here what the item `after` (None: nothing, and
        the packages stay set up as after a test run here) does not share."""
        if self.session is not None:
            if last is not None:
                self._last_item = last
            state = self.session._setupstate
            leave_scopes(state, after, lasting(state, [self.session]), self._late_teardown)

    def _late_teardown(self, tear_down, nextitem):
        """Runs `tear_down(nextitem)`, the teardown of what the item run here last left set up (its
        package, when the next test lies outside it): what fails there is an error at that item's
        teardown, as pytest reports it, kept for take_late_teardowns."""
        from _pytest.runner import CallInfo

        def guarded():
            __tracebackhide__ = True  # pytest's text of the failure starts in the fixture, as its own does
            tear_down(nextitem)

        item = self._last_item
        listener = self.teardown_listener if item is not None else None
        if listener is not None:
            listener(item.nodeid)
        try:
            call = CallInfo.from_call(guarded, "teardown", reraise=(KeyboardInterrupt,))
        finally:
            if listener is not None:
                listener(None)
        if call.excinfo is None:
            return
        if item is None:  # nothing ran here to carry it
            import sys
            sys.stderr.write(str(call.excinfo.getrepr()) + "\n")
            return
        report = item.ihook.pytest_runtest_makereport(item=item, call=call)
        outcome, detail = summarize(self.config, [report])
        if outcome == "error":
            self._late_teardowns.append((item.nodeid, detail))

    def take_late_teardowns(self):
        """The teardown failures kept since the last call, as (node id, text), oldest first: each belongs
        to a test that may have answered already."""
        late, self._late_teardowns = self._late_teardowns, []
        return late

    def finish(self):
        """Tears down every fixture still set up (the session's included): the worker is about to end."""
        if self.session is not None:
            tear_down_to(self.session._setupstate, [])

    def end_session(self, last_id):
        """Tears down every fixture still set up (the session's included) as the teardown of `last_id`, the
        test this worker ran last, as pytest ends its session after its last test: a failure comes back as
        that test's teardown text, None when everything tore down cleanly."""
        if self.session is None:
            return None
        state = self.session._setupstate
        item = self.items_by_id.get(last_id) if last_id else None
        if not state.stack or item is None:
            self.finish()
            return None
        from _pytest.runner import CallInfo

        def tear_down_all():
            __tracebackhide__ = True  # pytest's text of the failure starts in the fixture, as its own does
            state.teardown_exact(None)

        try:
            call = CallInfo.from_call(tear_down_all, "teardown", reraise=(KeyboardInterrupt,))
        finally:
            state.stack.clear()
        if call.excinfo is None:
            return None
        report = item.ihook.pytest_runtest_makereport(item=item, call=call)
        outcome, detail = summarize(self.config, [report])
        return detail if outcome == "error" else None

    def run_item(self, item, nextitem=None):
        """Runs one item through pytest's run protocol in this process; returns (outcome, detail,
        teardown), teardown the text of a teardown that failed after the test had its outcome (None when
        none did). `nextitem` is the test that runs next here: the fixtures both share stay set up.
        Without one, everything the item used is torn down but the collectors kept (the session and
        the item's packages)."""
        reports = []
        plugin = self.plugin
        plugin.reports = reports
        session = self.session
        state = session._setupstate
        align(state, item, self._late_teardown)
        self._last_item = item
        plugin.keep = self.keep if self.keep is not None else [session]
        plugin.keep_packages = self.keep is None
        try:
            item.ihook.pytest_runtest_protocol(item=item, nextitem=nextitem)
        except BaseException:
            # Interrupted (its deadline): whatever it left set up goes, so the next test starts clean.
            self._reset_setup_state()
            raise
        finally:
            plugin.reports = None
            plugin.keep = None
            plugin.keep_packages = False
            session.shouldfail = False
            session.shouldstop = False
        return summarize_apart(self.config, reports)

    def _reset_setup_state(self):
        """Fixtures left set up (the run was interrupted) are torn down, so the next test starts clean."""
        state = self.session._setupstate
        try:
            state.teardown_exact(None)
        except BaseException:  # the run that left them has already answered; what fails here is moot
            pass
        state.stack.clear()
