"""The backend without pytest: imports test modules the way pytest's default import mode would and runs
unittest.TestCase tests and plain test functions; tests that need pytest's features report that it is
missing."""

import os
import sys
import traceback

from .collection import ScanCache, covered, is_file_item, split_node_id
from .deadline import DeadlineExceeded
from .resolution import Problem, Resolved, path_keywords
from .selection import ExprError, SimpleExpression, keyword_matcher, registered_tags


_NEEDS_PYTEST = "pytest is missing in this interpreter (%s); install pytest to run this test"


class _PytestMissing(Exception):
    """The test needs a feature of pytest (fixtures, async support); the text says which."""


class PlainItem:
    """One test found without pytest: a function, a method of a plain test class, or a unittest method."""

    __slots__ = ("nodeid", "rel", "module", "cls", "name", "kind", "__weakref__")

    def __init__(self, nodeid, rel, module, cls, name, kind):
        self.nodeid = nodeid
        self.rel = rel
        self.module = module
        self.cls = cls
        self.name = name
        self.kind = kind  # "function", "method" or "unittest"


def _tags_of(*objects):
    """The varnoset tags on the test, its class and its module, first seen first."""
    tags = []
    for obj in objects:
        for tag in getattr(obj, "__varnoset_tags__", ()) or ():
            name = tag[0] if isinstance(tag, tuple) else tag
            if name not in tags:
                tags.append(name)
    return tags


def _skip_origin(files, tb, fallback):
    """The project file deepest in a skip's traceback: where the module-level skip was raised."""
    origin = fallback
    while tb is not None:
        rel = files.rel(tb.tb_frame.f_code.co_filename)
        if rel is not None:
            origin = rel
        tb = tb.tb_next
    return origin


class PlainBackend:
    """The backend when pytest is missing."""

    name = "plain"

    def __init__(self, root, files, refusals):
        self.root = files.root
        self.files = files
        # What a sub-interpreter refused of this backend's tests (refusals.RefusalLog).
        self.refusals = refusals
        self.scans = ScanCache()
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

    def warm_up(self, relfiles, open_tree=False):
        self.prepare(relfiles)

    def collection_frame(self, rels):
        """The ready frame's "collection" of the files warmed up: every test of each module the way
        _module_items finds them, in its order; a module that imported and whose ids are distinct is
        "clean" (its tests may run one id at a time)."""
        order = []
        clean = []
        for rel in rels:
            mod = self.modules.get(rel)
            if mod is None or isinstance(mod, Problem):
                continue
            ids = [item.nodeid for item in self._module_items(rel, mod)]
            order.extend(ids)
            if len(set(ids)) == len(ids):
                clean.append(rel)
        return {"order": order, "clean": clean, "foreign": []}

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
        if is_file_item(node_id):
            return self._resolve_file(rel, selection)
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
        if style == "function" and len(parts) > 1:
            # One test of a class (nested ones too), named by its id alone, as the engine names the
            # tests of a file it runs one by one.
            owner = target
            for name in parts[1:-1]:
                owner = getattr(owner, name, None) if isinstance(owner, type) else None
            method = getattr(owner, parts[-1], None) if isinstance(owner, type) else None
            if callable(method):
                kind = "unittest" if issubclass(owner, unittest.TestCase) else "method"
                items = [PlainItem(node_id, rel, mod, owner, parts[-1], kind)]
                plain = True
        elif style == "function":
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

    def _resolve_file(self, rel, selection):
        """The whole-file item: the module's tests, found as pytest would find them, that no scanned id of
        the file covers. A problem importing the file is answered only when the scan found no test to carry
        it; a file that is not there (a dangling link) gives nothing."""
        if not os.path.isfile(os.path.join(self.root, *rel.split("/"))):
            return Resolved([], False)
        self.prepare([rel])
        own = self.scans.ids(self.root, rel)
        mod = self.modules[rel]
        if isinstance(mod, Problem):
            if own:
                return Resolved([], False)
            mod.keywords = path_keywords(rel, "")
            return mod
        items = [item for item in self._module_items(rel, mod) if not covered(item.nodeid, own)]
        resolved = self._select(items, False, rel, "", selection)
        if isinstance(resolved, Problem) and own:
            return Resolved([], False)
        return resolved

    def _module_items(self, rel, mod):
        """Every test of a module the way pytest names them: test functions, the methods of Test classes
        (nested ones included) and of unittest.TestCase classes, in the module's order."""
        import unittest
        items = []

        def class_items(prefix, cls):
            if issubclass(cls, unittest.TestCase):
                for name in unittest.TestLoader().getTestCaseNames(cls):
                    items.append(PlainItem("%s::%s" % (prefix, name), rel, mod, cls, name, "unittest"))
                return
            if "__init__" in cls.__dict__:
                return  # pytest does not collect a test class with a constructor
            for name in dir(cls):
                value = getattr(cls, name, None)
                if isinstance(value, type) and name.startswith("Test"):
                    class_items("%s::%s" % (prefix, name), value)
                elif name.startswith("test") and callable(value):
                    items.append(PlainItem("%s::%s" % (prefix, name), rel, mod, cls, name, "method"))

        for name, value in list(vars(mod).items()):
            if isinstance(value, type):
                if issubclass(value, unittest.TestCase) or name.startswith("Test"):
                    class_items("%s::%s" % (rel, name), value)
            elif name.startswith("test") and callable(value):
                items.append(PlainItem("%s::%s" % (rel, name), rel, mod, None, name, "function"))
        return items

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

    def item_after(self, node_id):
        """Without pytest nothing outlives a test: no item needs to know what follows it."""
        return None

    def finish(self):
        """Nothing is kept set up between tests here."""

    def end_session(self, last_id):
        """Nothing is kept set up between tests here: nothing can fail at the end."""
        return None

    def keep_inherited(self):
        """Nothing is kept set up between tests here."""

    def set_up_wider(self, item):
        """Nothing is kept set up between tests here."""

    def leave_scopes(self, after, last=None):
        """Nothing is kept set up between tests here."""

    def take_late_teardowns(self):
        """Nothing is kept set up between tests here: no teardown fails after a test has answered."""
        return []

    def run_item(self, item, nextitem=None):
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
        self.refusals.note(exc)
        text = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
        return "failed", text

    def _run_unittest(self, item):
        import unittest
        refusals = self.refusals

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
                refusals.note(err[1])
                text = "".join(traceback.format_exception(*err))
                self._set("failed" if self.in_test else "error", text)

            def addFailure(self, test, err):
                refusals.note(err[1])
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
                    refusals.note(err[1])
                    self._set("failed", "".join(traceback.format_exception(*err)))

        result = Result()
        suite = unittest.TestSuite([item.cls(item.name)])
        suite.run(result)
        return result.outcome or "passed", result.detail
