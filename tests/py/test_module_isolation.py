"""How a request's tests run, in this process: which requests run in process and which in forks, what the
answers then carry (pure, must_fork), a test whose leftovers cannot be put back, and forks that die.

The runner here is a stand-in whose tests only say which process ran them; forks are real."""

import os
import sys
import threading
import types

import pytest

import shim_client

isolation = shim_client.worker_module("isolation")
project_files = shim_client.worker_module("project_files")
protocol = shim_client.worker_module("protocol")
threads = shim_client.worker_module("threads")


class _NoSignals:
    """A deadline that sets no timer and starts no watchdog thread."""

    usable = False

    def watchdog_native_id(self):
        return None

    def forget_watchdog(self):
        pass

    def start_watchdog(self):
        raise AssertionError("no watchdog without signals")

    def arm(self, seconds, on_hang=None):
        pass

    def disarm(self):
        pass


class _Backend:
    """No fixtures of a wider scope: nothing to set up before a fork, nothing to leave after it."""

    scope_listener = None

    def watched_modules(self, item):
        return []

    def set_up_wider(self, item):
        pass

    def leave_scopes(self, after, last=None):
        pass

    def keep_inherited(self):
        pass


class FakeRunner:
    """Runs a test by name: "ok" passes, "die" ends its process, "raw" answers with a line that is not JSON,
    "ext" leaves a project extension module loaded, "thread" leaves a thread running."""

    def __init__(self, root, can_fork=True, in_child=False, restore=True):
        self.can_fork = can_fork
        self.in_child = in_child
        self.restore = restore
        self.deadline = _NoSignals()
        self.backend = _Backend()
        self.files = project_files.ProjectFiles(str(root))
        self.root = root
        self.stream = None
        self.fork_client = None  # no pool parent to take forks from
        self.current_request = None
        self.blocked = False
        self.release = threading.Event()
        self.left_threads = []

    def run_one(self, item, cap, deadline_ms, watchdog, nextitem=None):
        kind = item.split("::")[-1].rstrip("0123456789")
        if kind == "die":
            os._exit(3)
        result = {"node_id": item, "outcome": "passed", "pid": os.getpid()}
        if kind == "raw":
            result["detail"] = protocol.RawJSON("{not json")
        elif kind == "ext":
            module = types.ModuleType("varnoset_isolation_ext")
            module.__file__ = str(self.root / "ext.so")
            sys.modules["varnoset_isolation_ext"] = module
        elif kind == "thread":
            thread = threading.Thread(target=self.release.wait, daemon=True)
            thread.start()
            self.left_threads.append(thread)
        return result

    def make_result(self, item, outcome, detail, duration_ms):
        return {"node_id": item, "outcome": outcome, "detail": detail, "duration_ms": duration_ms}

    def threads_block_forks(self):
        self.blocked = True
        self.can_fork = False


@pytest.fixture
def root(tmp_path):
    if not threads.can_fork_now():
        pytest.skip("this process holds a thread: it must not fork")
    yield tmp_path
    sys.modules.pop("varnoset_isolation_ext", None)


# (name, runner flags, request flags, forked, the flags each answer carries)
DISPATCH = [
    ("a worker that cannot fork", dict(can_fork=False), dict(must_fork=True), False, {"pure": True}),
    ("a worker that is a test's fork", dict(in_child=True), dict(must_fork=True), False, {"pure": True}),
    ("a worker that cannot fork, trusted", dict(can_fork=False), dict(trusted_pure=True), False, {"pure": True}),
    ("a worker that cannot fork nor restore", dict(can_fork=False, restore=False), {}, False, {}),
    ("the default", {}, {}, True, {}),
    ("must fork", {}, dict(must_fork=True), True, {"must_fork": True}),
    ("must fork wins over in process", {}, dict(must_fork=True, force_no_fork=True), True, {"must_fork": True}),
    ("in process asked of a worker without restore", dict(restore=False), dict(force_no_fork=True), True, {}),
    ("in process", {}, dict(force_no_fork=True), False, {"pure": True}),
    ("in process, trusted", {}, dict(force_no_fork=True, trusted_pure=True), False, {"pure": True}),
]


@pytest.mark.parametrize("name, runner_flags, request_flags, forked, carried", DISPATCH,
                         ids=[d[0] for d in DISPATCH])
def test_each_request_runs_where_it_asks_and_the_worker_allows(root, name, runner_flags, request_flags, forked,
                                                              carried):
    runner = FakeRunner(root, **runner_flags)
    items = ["t.py::ok1", "t.py::ok2"]
    results = isolation.run_request_items(runner, items, request_flags, None, 60000)
    assert [r["node_id"] for r in results] == items
    assert [r["outcome"] for r in results] == ["passed", "passed"]
    pids = {r["pid"] for r in results}
    if forked:
        assert os.getpid() not in pids
        assert len(pids) == 1  # one fork goes through the batch
    else:
        assert pids == {os.getpid()}
    for result in results:
        assert {key: result[key] for key in ("pure", "must_fork") if key in result} == carried
    assert not runner.blocked


def test_a_fork_that_dies_costs_its_test_and_a_new_fork_goes_on(root):
    runner = FakeRunner(root)
    items = ["t.py::ok1", "t.py::die", "t.py::ok2", "t.py::die2", "t.py::ok3"]
    results = isolation.run_forked(runner, items, None, 60000)
    assert [r["node_id"] for r in results] == items
    assert [r["outcome"] for r in results] == ["passed", "failed", "passed", "failed", "passed"]
    assert results[1]["detail"] == ("the test's process exited with status 3 before it reported a result "
                                    "(a crash, os._exit() or a signal)")
    # A fork per stretch between deaths.
    assert len({results[0]["pid"], results[2]["pid"], results[4]["pid"]}) == 3


def test_an_undecodable_result_line_costs_only_its_own_test(root):
    runner = FakeRunner(root)
    items = ["t.py::ok1", "t.py::raw", "t.py::ok2", "t.py::ok3"]
    results = isolation.run_forked(runner, items, None, 60000)
    assert [r["node_id"] for r in results] == items
    # The tests after the bad line ran once, in the first fork, and keep that answer.
    assert results[2].get("pid") == results[0]["pid"]
    assert results[3].get("pid") == results[0]["pid"]
    assert [r["outcome"] for r in results] == ["passed", "failed", "passed", "passed"]
    assert results[1]["detail"].startswith("the test's process reported a result that could not be read")


def test_leftovers_that_cannot_be_put_back_run_again_in_a_fork(root):
    runner = FakeRunner(root)
    results = isolation.run_request_items(runner, ["t.py::ext"], {"force_no_fork": True}, None, 60000)
    assert len(results) == 1
    assert results[0]["pid"] != os.getpid()
    assert results[0]["pure"] is False
    assert results[0]["must_fork"] is True
    assert not runner.blocked


def test_a_leftover_thread_keeps_the_result_and_stops_forks(root):
    runner = FakeRunner(root)
    try:
        results = isolation.run_request_items(runner, ["t.py::thread"], {"force_no_fork": True}, None, 60000)
        assert [r["pid"] for r in results] == [os.getpid()]  # a fork would lack the thread
        # A thread left behind is not a polluter: the test is not marked for a fork next time.
        assert results[0]["pure"] is False
        assert "must_fork" not in results[0]
        # While the thread lives and no pool parent can fork for it, a request that asks for a fork
        # runs here as well, as it would under pytest.
        again = isolation.run_request_items(runner, ["t.py::ok"], {"must_fork": True}, None, 60000)
        assert [r["pid"] for r in again] == [os.getpid()]
    finally:
        runner.release.set()
        for thread in runner.left_threads:
            thread.join()
