"""The in-process state check, one aspect at a time: capture, change, compare (reports the change), restore
(undone, where it can be). Runs the worker's snapshot module in this process."""

import io
import logging
import os
import signal
import sys
import threading
import types
import warnings

import pytest

import shim_client

snapshot = shim_client.worker_module("snapshot")
project_files = shim_client.worker_module("project_files")


class Ctx:
    def __init__(self, tmp_path):
        self.root = tmp_path / "proj"
        self.root.mkdir()
        self.elsewhere = tmp_path / "elsewhere"
        self.elsewhere.mkdir()
        self.files = project_files.ProjectFiles(str(self.root))
        self.module = types.ModuleType("watched_mod")
        self.module.value = 1


class _NoFinder:
    def find_spec(self, *args, **kwargs):
        return None


# Each change returns an undo that puts this process back even when the aspect's restore would not.

def _thread(ctx):
    release = threading.Event()
    thread = threading.Thread(target=release.wait, daemon=True)
    thread.start()
    return lambda: (release.set(), thread.join())


def _fake_module(name, filename):
    def change(ctx):
        mod = types.ModuleType(name)
        mod.__file__ = str(ctx.root / filename)
        sys.modules[name] = mod
        return lambda: sys.modules.pop(name, None)
    return change


def _replace_module(ctx):
    real = sys.modules["json"]
    sys.modules["json"] = types.ModuleType("json")
    return lambda: sys.modules.__setitem__("json", real)


def _env(key):
    def change(ctx):
        old = os.environ.get(key)
        os.environ[key] = "changed by the test"
        return lambda: os.environ.__setitem__(key, old) if old is not None else os.environ.pop(key, None)
    return change


def _chdir(ctx):
    old = os.getcwd()
    os.chdir(str(ctx.elsewhere))
    return lambda: os.chdir(old)


def _append(get, value):
    def change(ctx):
        target = get()
        target.append(value)
        return lambda: target.remove(value) if value in target else None
    return change


def _stdout(ctx):
    old = sys.stdout
    sys.stdout = io.StringIO()
    return lambda: setattr(sys, "stdout", old)


def _signal(ctx):
    old = signal.getsignal(signal.SIGUSR2)
    signal.signal(signal.SIGUSR2, lambda *args: None)
    return lambda: signal.signal(signal.SIGUSR2, old)


def _ignore_signal(ctx):
    old = signal.getsignal(signal.SIGUSR1)
    signal.signal(signal.SIGUSR1, signal.SIG_IGN if old != signal.SIG_IGN else signal.SIG_DFL)
    return lambda: signal.signal(signal.SIGUSR1, old)


def _remove_module(ctx):
    real = sys.modules.pop("json")
    return lambda: sys.modules.__setitem__("json", real)


def _umask(ctx):
    old = os.umask(0o077)
    if old == 0o077:
        os.umask(0o022)
    return lambda: os.umask(old)


def _warning_filter(ctx):
    old = list(warnings.filters)
    warnings.simplefilter("ignore", UserWarning)
    return lambda: (warnings.filters.__setitem__(slice(None), old), warnings._filters_mutated())


def _log_handler(ctx):
    handler = logging.NullHandler()
    logging.getLogger().addHandler(handler)
    return lambda: logging.getLogger().removeHandler(handler)


def _log_level(ctx):
    root = logging.getLogger()
    old = root.level
    root.setLevel(logging.CRITICAL if old != logging.CRITICAL else logging.DEBUG)
    return lambda: root.setLevel(old)


def _profile(ctx):
    old = sys.getprofile()
    sys.setprofile(lambda *args: None)
    return lambda: sys.setprofile(old)


def _recursion(ctx):
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(old + 7)
    return lambda: sys.setrecursionlimit(old)


def _globals(ctx):
    ctx.module.value = 2
    ctx.module.added = 3
    return lambda: None


# (case, aspect name, change, the changes compare reports, whether restore can undo it; "kept": restore
# succeeds by leaving the change in place, as pytest would)
CASES = [
    ("thread left running", "threads", _thread, ["left 1 thread(s) running"], "kept"),
    ("project module imported", "sys.modules", _fake_module("varnoset_probe_mod", "probe_mod.py"),
     ["imported project modules"], "kept"),
    ("project extension imported", "sys.modules", _fake_module("varnoset_probe_ext", "probe_ext.so"),
     ["imported a project extension module"], False),
    ("module entry replaced", "sys.modules", _replace_module, ["replaced or removed entries of sys.modules"],
     True),
    ("module entry removed", "sys.modules", _remove_module, ["replaced or removed entries of sys.modules"],
     True),
    ("PYTEST_CURRENT_TEST", "PYTEST_CURRENT_TEST", _env("PYTEST_CURRENT_TEST"),
     ["changed PYTEST_CURRENT_TEST"], True),
    ("environment variable", "os.environ", _env("VARNOSET_SNAPSHOT_PROBE"), ["changed os.environ"], True),
    ("working directory", "cwd", _chdir, ["changed the working directory"], True),
    ("sys.path", "sys.path", _append(lambda: sys.path, "/varnoset/probe"), ["changed sys.path"], True),
    ("meta path finder", "import machinery", _append(lambda: sys.meta_path, _NoFinder()),
     ["changed the import machinery"], True),
    ("stdout replaced", "standard streams", _stdout, ["replaced a standard stream"], True),
    ("signal handler", "signal handlers", _signal, ["changed a signal handler"], True),
    ("signal disposition", "signal handlers", _ignore_signal, ["changed a signal handler"], True),
    ("umask", "umask", _umask, ["changed the umask"], True),
    ("warning filter", "warning filters", _warning_filter, ["changed the warning filters"], True),
    ("root log handler", "root logger", _log_handler, ["changed the root logger"], True),
    ("root log level", "root logger", _log_level, ["changed the root logger"], True),
    ("sys.argv", "sys.argv", _append(lambda: sys.argv, "--probe"), ["changed sys.argv"], True),
    ("profile function", "trace and profile functions", _profile, ["left a trace or profile function"], True),
    ("recursion limit", "recursion limit", _recursion, ["changed the recursion limit"], True),
    ("module globals", "module globals", _globals, ["changed module globals of watched_mod"], True),
]


def _aspects(ctx):
    return {aspect.name: aspect for aspect in snapshot.aspects_for(ctx.files, [ctx.module])}


def test_every_aspect_has_a_case(tmp_path):
    assert set(_aspects(Ctx(tmp_path))) == {name for _, name, _, _, _ in CASES}


@pytest.mark.parametrize("case, name, change, changes, restorable", CASES, ids=[c[0] for c in CASES])
def test_aspect_reports_a_change_and_puts_it_back(tmp_path, case, name, change, changes, restorable):
    ctx = Ctx(tmp_path)
    aspect = _aspects(ctx)[name]
    saved = aspect.capture()
    assert aspect.compare(saved) == []
    undo = change(ctx)
    try:
        assert aspect.compare(saved) == changes
        assert aspect.restore(saved) is (restorable is not False)
        if restorable is True:
            assert aspect.compare(saved) == []
        elif restorable == "kept":
            assert aspect.compare(saved) == changes
    finally:
        undo()
    assert aspect.compare(saved) == []


def test_each_capture_of_sys_modules_sees_the_changes_made_before_it(tmp_path):
    # Captures share one copy while sys.modules is unchanged: a change in between must give the next
    # capture a copy of its own, and the first one must still report it.
    ctx = Ctx(tmp_path)
    aspect = _aspects(ctx)["sys.modules"]
    first = aspect.capture()
    assert aspect.compare(aspect.capture()) == []
    undo = _fake_module("varnoset_probe_later", "later.py")(ctx)
    try:
        second = aspect.capture()
        assert "varnoset_probe_later" in second and "varnoset_probe_later" not in first
        assert aspect.compare(second) == []
        assert aspect.compare(first) == ["imported project modules"]
        # The module stays imported: its code runs once in the worker, as under pytest.
        assert aspect.restore(first)
        assert "varnoset_probe_later" in sys.modules
        assert aspect.compare(first) == ["imported project modules"]
        assert aspect.compare(second) == []
    finally:
        undo()


def test_module_globals_come_back_as_the_same_objects(tmp_path):
    ctx = Ctx(tmp_path)
    value = ctx.module.value = object()
    aspect = _aspects(ctx)["module globals"]
    saved = aspect.capture()
    ctx.module.value = object()
    ctx.module.added = 1
    aspect.restore(saved)
    assert ctx.module.value is value and not hasattr(ctx.module, "added")


def test_module_globals_stay_beside_a_thread_the_test_left(tmp_path):
    # A thread cache bound to a module global: put back, the global would lose the thread that still runs
    # (a later test would start a second one, or hand work to nothing).
    ctx = Ctx(tmp_path)
    check = snapshot.Snapshot(ctx.files, [ctx.module])
    undo_thread = _thread(ctx)
    cache = ctx.module.cache = object()
    ctx.module.value = 5
    try:
        changed, restorable, reasons = check.check_and_restore()
        assert (changed, restorable) == (True, True)
        assert reasons == ["left 1 thread(s) running", "changed module globals of watched_mod"]
        assert ctx.module.cache is cache and ctx.module.value == 5
    finally:
        undo_thread()
    # Without a thread the same change is put back.
    check = snapshot.Snapshot(ctx.files, [ctx.module])
    ctx.module.other = object()
    assert check.check_and_restore() == (True, True, ["changed module globals of watched_mod"])
    assert not hasattr(ctx.module, "other")


def test_snapshot_reports_the_tests_changes_only(tmp_path):
    ctx = Ctx(tmp_path)
    check = snapshot.Snapshot(ctx.files, [ctx.module])
    assert check.check_and_restore() == (False, True, [])
    # pytest's own variable is put back without counting as the test's change.
    before = os.environ.get("PYTEST_CURRENT_TEST")
    check = snapshot.Snapshot(ctx.files, [ctx.module])
    undo = _env("PYTEST_CURRENT_TEST")(ctx)
    try:
        assert check.check_and_restore() == (False, True, [])
        assert os.environ.get("PYTEST_CURRENT_TEST") == before
    finally:
        undo()
    # A change that cannot be put back makes the whole check unrestorable; the others are still undone.
    check = snapshot.Snapshot(ctx.files, [ctx.module])
    undo_ext = _fake_module("varnoset_probe_ext", "probe_ext.so")(ctx)
    undo_env = _env("VARNOSET_SNAPSHOT_PROBE")(ctx)
    try:
        assert check.check_and_restore() == (True, False, ["imported a project extension module",
                                                           "changed os.environ"])
        assert "VARNOSET_SNAPSHOT_PROBE" not in os.environ
    finally:
        undo_ext()
        undo_env()
    # A thread left running is a change, yet nothing that makes the test a polluter: later tests run beside
    # it, as they would under pytest.
    check = snapshot.Snapshot(ctx.files, [ctx.module])
    undo_thread = _thread(ctx)
    undo_env = _env("VARNOSET_SNAPSHOT_PROBE")(ctx)
    try:
        assert check.check_and_restore() == (True, True, ["left 1 thread(s) running", "changed os.environ"])
        assert "VARNOSET_SNAPSHOT_PROBE" not in os.environ
    finally:
        undo_thread()
        undo_env()


def test_what_a_first_import_did_to_the_process_stays_with_the_module(tmp_path):
    # A project module imported by the test stays imported and its code never runs again: the variable and
    # the sys.path entry its import set stay too, as under pytest. The same changes without an import, or
    # beside an extension module (the test runs again in a fork), are put back.
    ctx = Ctx(tmp_path)
    cases = [("imported", "varnoset_probe_settings", "settings.py", True),
             ("no import", None, None, False),
             ("an extension module", "varnoset_probe_ext2", "ext2.so", False)]
    for case, name, filename, kept in cases:
        check = snapshot.Snapshot(ctx.files, [ctx.module])
        undos = [_fake_module(name, filename)(ctx)] if name else []
        undos.append(_env("VARNOSET_SNAPSHOT_IMPORTED")(ctx))
        undos.append(_append(lambda: sys.path, "/varnoset/probe/vendor")(ctx))
        try:
            changed, _, reasons = check.check_and_restore()
            assert changed and "changed os.environ" in reasons and "changed sys.path" in reasons, case
            assert ("VARNOSET_SNAPSHOT_IMPORTED" in os.environ) is kept, case
            assert ("/varnoset/probe/vendor" in sys.path) is kept, case
        finally:
            for undo in reversed(undos):
                undo()


def test_a_rebaseline_keeps_a_shared_fixtures_state_but_not_pytests_own_around_the_test(tmp_path, monkeypatch):
    # Mid-test, a module fixture sets a variable and a module global; pytest has the test's output captured,
    # its warnings caught and PYTEST_CURRENT_TEST set. After the rebaseline only the fixture's state stays:
    # the rest is still put back to what it was before the test.
    ctx = Ctx(tmp_path)
    monkeypatch.delenv("VARNOSET_SHARED_STATE", raising=False)
    monkeypatch.delenv("PYTEST_CURRENT_TEST", raising=False)
    snap = snapshot.Snapshot(ctx.files, [ctx.module])
    before_out, before_filters = sys.stdout, list(warnings.filters)
    monkeypatch.setenv("PYTEST_CURRENT_TEST", "t.py::test (setup)")
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        os.environ["VARNOSET_SHARED_STATE"] = "on"
        ctx.module.shared = "set"
        snap.rebaseline()
    monkeypatch.setattr(sys, "stdout", before_out)
    monkeypatch.delenv("PYTEST_CURRENT_TEST")
    try:
        changed, restorable, reasons = snap.check_and_restore()
        assert (changed, restorable, reasons) == (False, True, [])
        assert os.environ.get("VARNOSET_SHARED_STATE") == "on"
        assert ctx.module.shared == "set"
        assert "PYTEST_CURRENT_TEST" not in os.environ
        assert sys.stdout is before_out and warnings.filters == before_filters
        # What a test changes after it is still its own.
        os.environ["VARNOSET_SHARED_STATE"] = "off"
        assert snap.check_and_restore()[2] == ["changed os.environ"]
        assert os.environ["VARNOSET_SHARED_STATE"] == "on"
    finally:
        os.environ.pop("VARNOSET_SHARED_STATE", None)


def _rebind_through_global(ctx):
    exec("def bump():\n    global value\n    value = object()\n", ctx.module.__dict__)
    ctx.module.__dict__["bump"]()


# Every way a test may change its module's globals, each seen by a check whose capture came from an
# earlier, unchanged request (so a copy shared between requests must never hide a change).
GLOBALS_CHANGES = [
    ("attribute set", lambda ctx: setattr(ctx.module, "value", object())),
    ("global statement", _rebind_through_global),
    ("name added", lambda ctx: setattr(ctx.module, "added", 1)),
    ("name removed", lambda ctx: delattr(ctx.module, "value")),
    ("dict updated", lambda ctx: ctx.module.__dict__.update(value=object())),
    ("dict popped", lambda ctx: ctx.module.__dict__.pop("value")),
]


@pytest.mark.parametrize("name, change", GLOBALS_CHANGES, ids=[c[0] for c in GLOBALS_CHANGES])
def test_module_globals_change_is_seen_in_any_later_request(tmp_path, name, change):
    ctx = Ctx(tmp_path)
    value = ctx.module.value = object()
    for _ in range(3):  # quiet requests before it: each check answers "unchanged"
        assert snapshot.Snapshot(ctx.files, [ctx.module]).check_and_restore() == (False, True, [])
    check = snapshot.Snapshot(ctx.files, [ctx.module])
    change(ctx)
    assert check.check_and_restore() == (True, True, ["changed module globals of watched_mod"])
    assert ctx.module.value is value and not hasattr(ctx.module, "added")
    # Put back, the globals are the captured ones again, and the next request starts from them.
    again = snapshot.Snapshot(ctx.files, [ctx.module])
    ctx.module.value = object()
    assert again.check_and_restore()[2] == ["changed module globals of watched_mod"]
    assert ctx.module.value is value


def test_module_globals_set_to_the_same_objects_are_unchanged(tmp_path):
    ctx = Ctx(tmp_path)
    check = snapshot.Snapshot(ctx.files, [ctx.module])
    ctx.module.value = ctx.module.value
    ctx.module.__dict__.update(dict(ctx.module.__dict__))
    assert check.check_and_restore() == (False, True, [])


@pytest.mark.skipif(sys.implementation.name != "cpython", reason="the stamp is CPython's dict version")
def test_globals_check_does_not_walk_unchanged_globals_on_cpython():
    # Without the stamp every request walks all of a module's globals: n tests in a file cost n * n.
    dict_stamp = shim_client.worker_module("dict_stamp")
    d = {"a": object()}
    before = dict_stamp.stamp(d)
    assert before is not None
    assert dict_stamp.stamp(d) == before
    d["a"] = object()
    assert dict_stamp.stamp(d) != before
