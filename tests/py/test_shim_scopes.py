"""Fixtures wider than a test stay set up from one request to the next when the request names the test
that follows (next_node_id), are torn down when the worker leaves their scope, and the session's when the
worker ends; what they set up is the tests' starting state, not a leftover of the first of them."""

import os

import pytest

import shim_client

MODULE = "tests/test_module_state.py::"
STATE = "tests/test_fixture_state.py::"


@pytest.fixture
def scopes(tmp_path):
    return shim_client.copy_fixture("scopes_project", tmp_path)


def set_ups(root):
    path = os.path.join(root, "setups.log")
    if not os.path.exists(path):
        return []
    with open(path) as log:
        return [line.split()[0] for line in log]


def run_chain(worker, ids, flags):
    """Runs `ids` in turn, each naming the next; the outcomes by id."""
    outcomes = {}
    for index, node_id in enumerate(ids):
        following = ids[index + 1] if index + 1 < len(ids) else None
        answer = worker.run(node_id, next_node_id=following, **flags)
        outcomes[node_id] = answer["outcome"]
        for variant in answer.get("variants") or ():
            outcomes[variant["node_id"]] = variant["outcome"]
    return outcomes


IN_PROCESS = [(("--restore",), {"force_no_fork": True}), (("--no-fork", "--restore"), {})]


@pytest.mark.parametrize("args,flags", IN_PROCESS, ids=["wellspring", "no-fork"])
def test_a_module_fixture_lives_across_the_requests_that_name_each_other(scopes, spawn, args, flags):
    worker = spawn(scopes, *args, modules=["tests/test_module_state.py"])
    worker.ready()
    ids = [MODULE + "test_first", MODULE + "test_second", MODULE + "test_third", MODULE + "test_variants"]
    outcomes = run_chain(worker, ids, flags)
    assert set(outcomes.values()) == {"passed"}, outcomes
    assert set_ups(scopes).count("module") == 1
    # The session lives until the worker ends, and is torn down then.
    assert set_ups(scopes).count("session") == 1
    assert [n for n in os.listdir(scopes) if n.endswith(".live")] != []
    assert worker.close() == 0
    assert [n for n in os.listdir(scopes) if n.endswith(".live")] == []


def test_without_a_next_test_each_request_ends_the_module_but_not_the_session(scopes, spawn):
    worker = spawn(scopes, "--restore", modules=["tests/test_module_state.py"])
    worker.ready()
    assert worker.run(MODULE + "test_first", force_no_fork=True)["outcome"] == "passed"
    assert worker.run(MODULE + "test_second", force_no_fork=True)["outcome"] == "passed"
    assert worker.run(MODULE + "test_third", force_no_fork=True)["outcome"] == "failed"
    assert set_ups(scopes).count("module") == 3
    assert set_ups(scopes).count("session") == 1


def test_a_next_test_that_does_not_come_costs_only_its_scope(scopes, spawn):
    # The engine named test_second, then sent a test of another module (the rest went elsewhere): the
    # module is torn down before it, not refused by pytest's set-up.
    worker = spawn(scopes, "--restore", modules=["tests/test_module_state.py", "tests/test_fixture_state.py"])
    worker.ready()
    assert worker.run(MODULE + "test_first", next_node_id=MODULE + "test_second",
                      force_no_fork=True)["outcome"] == "passed"
    assert worker.run(STATE + "test_env_first", force_no_fork=True)["outcome"] == "passed"
    assert worker.run(MODULE + "test_second", force_no_fork=True)["outcome"] == "passed"
    assert set_ups(scopes).count("module") == 2
    assert set_ups(scopes).count("session") == 1


@pytest.mark.parametrize("args,flags", IN_PROCESS, ids=["wellspring", "no-fork"])
def test_what_a_module_fixture_sets_up_is_not_a_leftover_of_its_first_test(scopes, spawn, args, flags):
    # It sets an environment variable and a global of the test module; the state check must neither
    # blame the first test for them nor put them back before the second.
    worker = spawn(scopes, *args, modules=["tests/test_fixture_state.py", "tests/test_module_state.py"])
    worker.ready()
    ids = [STATE + "test_env_first", STATE + "test_env_second", STATE + "test_env_third",
           MODULE + "test_first"]
    answers = []
    for index, node_id in enumerate(ids):
        following = ids[index + 1] if index + 1 < len(ids) else None
        answers.append(worker.run(node_id, next_node_id=following, **flags))
    assert [a["outcome"] for a in answers] == ["passed"] * 4, answers
    assert [a.get("pure") for a in answers[:2]] == [True, True]
    assert not any(a.get("must_fork") for a in answers)
    assert set_ups(scopes).count("configured") == 1


def test_a_forked_test_tears_down_only_what_its_fork_set_up(scopes, spawn):
    # The worker has the module fixture and the session set up; the fork inherits them, ends neither,
    # and the in-process test after it still sees what its module fixture holds.
    worker = spawn(scopes, "--restore", modules=["tests/test_module_state.py"])
    worker.ready()
    assert worker.run(MODULE + "test_first", next_node_id=MODULE + "test_second",
                      force_no_fork=True)["outcome"] == "passed"
    assert worker.run(MODULE + "test_second", next_node_id=MODULE + "test_third",
                      must_fork=True)["outcome"] == "passed"
    third = worker.run(MODULE + "test_third", force_no_fork=True)
    # The append of the forked test stayed in its fork.
    assert third["outcome"] == "failed" and "[1] == [1, 2]" in third["detail"].replace("assert ", ""), third
    assert set_ups(scopes).count("module") == 1
    assert set_ups(scopes).count("session") == 1
    assert worker.close() == 0
    assert [n for n in os.listdir(scopes) if n.endswith(".live")] == []


def test_forks_inherit_the_wider_fixtures_the_worker_sets_up_before_them(scopes, spawn):
    # Every test in a fork of its own: the worker sets the module and session fixtures up once, before
    # the first fork, and tears the module's down when the next test is elsewhere; unittest's setUpClass
    # needs the test's instance and runs in the fork.
    worker = spawn(scopes, "--restore", modules=["tests/test_module_state.py", "tests/test_unittest_order.py"])
    worker.ready()
    ids = [MODULE + "test_first", MODULE + "test_second", "tests/test_unittest_order.py::TestOrder::test_a",
           MODULE + "test_variants"]
    outcomes = run_chain(worker, ids, {"must_fork": True})
    # test_variants reads what test_first and test_second appended in their forks: gone with them.
    assert outcomes == {MODULE + "test_first": "passed", MODULE + "test_second": "passed",
                        "tests/test_unittest_order.py::TestOrder::test_a": "passed",
                        MODULE + "test_variants": "failed", MODULE + "test_variants[3]": "failed",
                        MODULE + "test_variants[4]": "failed"}
    assert sorted(set_ups(scopes)) == ["module", "module", "session", "setUpClass"]
    assert worker.close() == 0
    assert [n for n in os.listdir(scopes) if n.endswith(".live")] == []


# How a worker runs its tests: in process (restoring or not) or each in a fork of its own.
SESSION_MODES = [(("--restore",), {"force_no_fork": True}), (("--no-fork", "--restore"), {}),
                 (("--restore",), {"must_fork": True})]
BROKEN = "tests/test_a.py::"


@pytest.mark.parametrize("args,flags", SESSION_MODES, ids=["wellspring", "no-fork", "forked"])
def test_finish_ends_the_session_and_answers_a_failure_on_the_last_test_run(tmp_path, spawn, args, flags):
    root = shim_client.copy_fixture("session_teardown_project", tmp_path)
    worker = spawn(root, *args, modules=["tests/test_a.py"])
    worker.ready()
    outcomes = run_chain(worker, [BROKEN + "test_one", BROKEN + "test_two"], flags)
    assert outcomes == {BROKEN + "test_one": "passed", BROKEN + "test_two": "passed"}
    worker.send({"finish": True})
    answer = worker.recv()
    assert answer["node_id"] == BROKEN + "test_two" and answer["outcome"] == "error", answer
    # pytest's teardown text of the fixture: where it raised and what.
    assert "RuntimeError: session teardown broke" in answer["detail"], answer
    assert "conftest.py:7" in answer["detail"], answer
    assert "_varnoset_worker" not in answer["detail"], answer
    # Torn down once: nothing is left to fail again, or to print, when the worker ends.
    assert worker.close() == 0
    assert "session teardown broke" not in worker.stderr()


@pytest.mark.parametrize("args,flags", SESSION_MODES, ids=["wellspring", "no-fork", "forked"])
def test_finish_ends_a_clean_session_before_the_worker_does(scopes, spawn, args, flags):
    worker = spawn(scopes, *args, modules=["tests/test_module_state.py"])
    worker.ready()
    # Before any test: nothing is set up and nothing can fail.
    worker.send({"finish": True})
    assert worker.recv() == {"node_id": "", "outcome": "passed"}
    assert run_chain(worker, [MODULE + "test_first", MODULE + "test_second"], flags) == {
        MODULE + "test_first": "passed", MODULE + "test_second": "passed"}
    assert [n for n in os.listdir(scopes) if n.endswith(".live")] != []
    worker.send({"finish": True})
    assert worker.recv() == {"node_id": MODULE + "test_second", "outcome": "passed"}
    # The session's finaliser ran with the answer, not at the worker's exit.
    assert [n for n in os.listdir(scopes) if n.endswith(".live")] == []
    assert worker.close() == 0


PACKAGE = "tests/pkg/"
PACKAGE_MODES = SESSION_MODES


def package_log(root):
    path = os.path.join(root, "setups.log")
    if not os.path.exists(path):
        return []
    with open(path) as log:
        return [line.split()[0] for line in log]


@pytest.mark.parametrize("args,flags", PACKAGE_MODES, ids=["wellspring", "no-fork", "forked"])
def test_a_package_fixture_lives_while_the_worker_stays_in_the_package(tmp_path, spawn, args, flags):
    # Each module of the package comes in a request of its own that names no next test (a batch of its
    # own): the package's fixture outlives each, is torn down when a test outside the package runs, and
    # is set up again only when the worker comes back.
    root = shim_client.copy_fixture("package_scope_project", tmp_path)
    worker = spawn(root, *args, modules=["tests/pkg/test_first.py", "tests/pkg/test_second.py",
                                         "tests/test_outside.py"])
    worker.ready()
    for node_id in [PACKAGE + "test_first.py::test_first", PACKAGE + "test_second.py::test_second",
                    PACKAGE + "test_second.py::test_second_again"]:
        assert worker.run(node_id, **flags)["outcome"] == "passed", node_id
    assert package_log(root) == ["package"]
    assert worker.run("tests/test_outside.py::test_outside", **flags)["outcome"] == "passed"
    assert package_log(root) == ["package", "package-teardown"]
    # Back in the package: a new set-up, made in the worker's process as the first was.
    assert worker.run(PACKAGE + "test_first.py::test_first_again", **flags)["outcome"] == "failed"
    assert worker.close() == 0
    assert package_log(root) == ["package", "package-teardown", "package", "package-teardown"]
