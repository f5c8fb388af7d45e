"""The module-safety probe and the sub-interpreter pool."""

import os

import pytest

import shim_client

interps = pytest.importorskip("_xxsubinterpreters")


def test_probe_answers_per_module(project, spawn):
    worker = spawn(project, "--probe")
    worker.ready()
    verdicts = {}
    for module in ("test_outcomes.py", "test_import_error.py", "no_such_file.py"):
        worker.send({"module": module})
        verdicts[module] = worker.recv()["safe"]
    assert verdicts == {"test_outcomes.py": True, "test_import_error.py": False, "no_such_file.py": None}
    assert worker.close() == 0


def test_pool_runs_a_batch_in_sub_interpreters(project, spawn):
    worker = spawn(project, "--subinterp", "--pool-size", "2")
    worker.ready()
    batch = [{"deadline_ms": 3000, "node_id": node_id, "style": style} for node_id, style in [
        ("test_where.py::test_in_subinterpreter", "function"),
        ("test_outcomes.py::test_fail", "function"),
        ("test_outcomes.py::test_param", "function"),
        ("test_crash.py::test_exits", "function"),
        ("test_crash.py::test_fine", "function"),
        ("test_hang.py::test_sleeps_forever", "function"),
        ("test_hang.py::test_quick", "function"),
        ("test_unittest_style.py::TestChild::test_own", "unittest_method"),
    ]]
    worker.send({"batch": batch})
    answer = worker.recv(timeout=120)
    results = {r["node_id"]: r for r in answer["results"]}
    assert set(results) == {item["node_id"] for item in batch}
    assert results["test_where.py::test_in_subinterpreter"]["outcome"] == "passed"
    assert results["test_outcomes.py::test_fail"]["outcome"] == "failed"
    assert [v["outcome"] for v in results["test_outcomes.py::test_param"]["variants"]] == [
        "passed", "passed", "failed"]
    # One test killing its process or hanging costs its lane, not the pool or the tests after it.
    assert results["test_crash.py::test_exits"]["outcome"] == "failed"
    assert results["test_crash.py::test_fine"]["outcome"] == "passed"
    assert "timed out" in results["test_hang.py::test_sleeps_forever"]["detail"]
    assert results["test_hang.py::test_quick"]["outcome"] == "passed"
    assert results["test_unittest_style.py::TestChild::test_own"]["outcome"] == "passed"
    assert worker.close() == 0


def test_without_sub_interpreters_the_pool_still_runs_and_the_probe_says_unsafe(project, spawn):
    env = {"PYTHONPATH": os.path.join(shim_client.FIXTURES, "no_subinterp_site")}
    probe = spawn(project, "--probe", env=env)
    probe.ready()
    probe.send({"module": "test_outcomes.py"})
    assert probe.recv() == {"safe": False}
    pool = spawn(project, "--subinterp", "--pool-size", "2", env=env)
    pool.ready()
    pool.send({"batch": [{"deadline_ms": 60000, "node_id": "test_outcomes.py::test_pass", "style": "function"},
                         {"deadline_ms": 60000, "node_id": "test_crash.py::test_exits", "style": "function"},
                         {"deadline_ms": 60000, "node_id": "test_crash.py::test_fine", "style": "function"}]})
    results = {r["node_id"]: r["outcome"] for r in pool.recv(timeout=120)["results"]}
    assert results == {"test_outcomes.py::test_pass": "passed", "test_crash.py::test_exits": "failed",
                       "test_crash.py::test_fine": "passed"}


def test_a_test_refused_by_the_sub_interpreter_runs_again_in_a_fork(project, spawn):
    probe = spawn(project, "--probe")
    probe.ready()
    probe.send({"module": "test_threads.py"})
    assert probe.recv() == {"safe": True}  # the probe judges the import only
    pool = spawn(project, "--subinterp", "--pool-size", "2")
    pool.ready()
    pool.send({"batch": [{"deadline_ms": 60000, "node_id": "test_threads.py::" + name, "style": "function"}
                         for name in ("test_starts_a_thread", "test_refusal_handled_then_failed",
                                      "test_fails_with_a_look_alike_message")]
               + [{"deadline_ms": 60000, "node_id": "test_where.py::test_in_subinterpreter", "style": "function"}]})
    results = {r["node_id"].split("::")[1]: r for r in pool.recv(timeout=120)["results"]}
    got = {name: (r["outcome"], bool(r.get("must_fork"))) for name, r in results.items()}
    assert got == {
        # Run again outside the sub-interpreter, as the fork tier runs it: the outcome pytest gives. The
        # thread it leaves is no reason to fork it next time.
        "test_starts_a_thread": ("passed", False),
        "test_refusal_handled_then_failed": ("failed", False),
        # Its own failure, whatever its message looks like.
        "test_fails_with_a_look_alike_message": ("failed", False),
        "test_in_subinterpreter": ("passed", False),
    }
    assert "fails after the thread" in results["test_refusal_handled_then_failed"]["detail"]
    assert "isolated subinterpreters" not in results["test_refusal_handled_then_failed"]["detail"]


def test_the_tests_after_a_refused_one_run_beside_what_it_left(tmp_path, spawn):
    # The first test starts a worker thread (refused in a sub-interpreter), the later ones hand it work: they
    # run after it in the same interpreter, as under pytest, not in the sub-interpreter without it.
    (tmp_path / "test_kept_thread.py").write_text(
        "import queue, threading\n\n"
        "_inbox = None\n\n"
        "def _serve(inbox):\n"
        "    while True:\n"
        "        job, out = inbox.get()\n"
        "        out.put(job())\n\n"
        "def test_starts_the_worker():\n"
        "    global _inbox\n"
        "    _inbox = queue.Queue()\n"
        "    threading.Thread(target=_serve, args=(_inbox,), daemon=True).start()\n\n"
        "def test_hands_it_work():\n"
        "    out = queue.Queue()\n"
        "    _inbox.put((lambda: 42, out))\n"
        "    assert out.get(timeout=5) == 42\n\n"
        "def test_hands_it_more():\n"
        "    out = queue.Queue()\n"
        "    _inbox.put((lambda: 'ok', out))\n"
        "    assert out.get(timeout=5) == 'ok'\n")
    pool = spawn(tmp_path, "--subinterp", "--pool-size", "2")
    pool.ready()
    names = ["test_starts_the_worker", "test_hands_it_work", "test_hands_it_more"]
    pool.send({"batch": [{"deadline_ms": 60000, "node_id": "test_kept_thread.py::" + name, "style": "function"}
                         for name in names]})
    results = {r["node_id"].split("::")[1]: r for r in pool.recv(timeout=120)["results"]}
    assert {name: (r["outcome"], bool(r.get("must_fork"))) for name, r in results.items()} == {
        name: ("passed", False) for name in names}


# crash_project's tests as pytest would report them if it survived a test ending its process: that test
# fails, every other one runs as it would alone.
CRASH_OUTCOMES = {
    "tests/test_loop_made.py::test_made_0": "passed",
    "tests/test_loop_made.py::test_made_crash_1": "failed",
    "tests/test_loop_made.py::test_made_2": "passed",
    "tests/test_loop_made.py::test_made_crash_3": "failed",
    "tests/test_loop_made.py::test_made_4": "failed",
    "tests/test_loop_made.py::test_made_5": "passed",
    "tests/test_param_crash.py::test_variant[ok0]": "passed",
    "tests/test_param_crash.py::test_variant[crash1]": "failed",
    "tests/test_param_crash.py::test_variant[ok2]": "passed",
    "tests/test_param_crash.py::test_variant[crash3]": "failed",
    "tests/test_param_crash.py::test_variant[fails4]": "failed",
    "tests/test_param_crash.py::test_variant[ok5]": "passed",
    "tests/test_param_hang.py::test_step[ok0]": "passed",
    "tests/test_param_hang.py::test_step[ok1]": "passed",
    "tests/test_param_hang.py::test_step[hang2]": "failed",
    "tests/test_param_hang.py::test_step[ok3]": "passed",
    "tests/test_two_crashes.py::test_first": "passed",
    "tests/test_two_crashes.py::test_crash_exit": "failed",
    "tests/test_two_crashes.py::test_between": "passed",
    "tests/test_two_crashes.py::test_crash_signal": "failed",
    "tests/test_two_crashes.py::test_after": "passed",
    "tests/test_two_crashes.py::test_last": "passed",
}

# How the process of each test that ended it went, as its failure names it.
CRASH_DETAILS = {
    "tests/test_loop_made.py::test_made_crash_1": "exited with status 3",
    "tests/test_loop_made.py::test_made_crash_3": "was killed by signal 9 (SIGKILL)",
    "tests/test_param_crash.py::test_variant[crash1]": "exited with status 5",
    "tests/test_param_crash.py::test_variant[crash3]": "was killed by signal 9 (SIGKILL)",
    "tests/test_two_crashes.py::test_crash_exit": "exited with status 7",
    "tests/test_two_crashes.py::test_crash_signal": "was killed by signal 15 (SIGTERM)",
    "tests/test_param_hang.py::test_step[hang2]": "timed out",
}

_NO_SUBINTERP = {"PYTHONPATH": os.path.join(shim_client.FIXTURES, "no_subinterp_site")}


@pytest.mark.parametrize("pool_size,env", [
    pytest.param(1, None, id="one lane"),
    pytest.param(3, None, id="three lanes"),
    pytest.param(2, _NO_SUBINTERP, id="lanes without sub-interpreters"),
])
def test_a_lane_dying_inside_an_item_of_several_tests_fails_only_the_test_it_ran(tmp_path, spawn, pool_size,
                                                                                    env):
    root = shim_client.copy_fixture("crash_project", tmp_path)
    # Whole-file and base-id items expand into several tests; the plain items are single tests.
    item_ids = ["tests/test_loop_made.py", "tests/test_param_crash.py::test_variant",
                "tests/test_param_hang.py::test_step"] + [
        node_id for node_id in CRASH_OUTCOMES if node_id.startswith("tests/test_two_crashes.py")]
    pool = spawn(root, "--subinterp", "--pool-size", str(pool_size), env=env)
    pool.ready()
    pool.send({"batch": [{"deadline_ms": 2000, "node_id": node_id, "style": "function"} for node_id in item_ids]})
    answers = pool.recv(timeout=120)["results"]
    # One answer per item, under the item's own id: the engine keeps no answer for an id it did not send.
    assert [answer["node_id"] for answer in answers] == item_ids
    tests = {}
    for answer in answers:
        for result in answer.get("variants") or [answer]:
            assert result["node_id"] not in tests, result["node_id"]
            tests[result["node_id"]] = result
    assert {node_id: r["outcome"] for node_id, r in tests.items()} == CRASH_OUTCOMES
    for node_id, text in CRASH_DETAILS.items():
        assert text in tests[node_id].get("detail", ""), (node_id, tests[node_id])
    assert pool.close() == 0


def test_an_item_refused_by_the_sub_interpreter_splits_when_its_lane_dies_outside_it(tmp_path, spawn):
    # Variant thread1 starts a thread, which a sub-interpreter refuses: the whole item runs again outside
    # one, where crash2 ends the lane. What the sub-interpreter reported before the refusal counts for
    # nothing; outside it, only crash2 fails and ok3 runs on the relaunched lane.
    (tmp_path / "test_refused_param.py").write_text(
        "import os, threading\n"
        "import pytest\n\n"
        "@pytest.mark.parametrize('n', ['ok0', 'thread1', 'crash2', 'ok3'])\n"
        "def test_step(n):\n"
        "    if n == 'thread1':\n"
        "        threading.Thread(target=lambda: None).start()\n"
        "    if n == 'crash2':\n"
        "        os._exit(9)\n")
    pool = spawn(tmp_path, "--subinterp", "--pool-size", "1")
    pool.ready()
    pool.send({"batch": [{"deadline_ms": 60000, "node_id": "test_refused_param.py::test_step",
                          "style": "function"}]})
    [answer] = pool.recv(timeout=120)["results"]
    assert answer["node_id"] == "test_refused_param.py::test_step"
    got = {v["node_id"].split("[")[1].rstrip("]"): v["outcome"] for v in answer["variants"]}
    assert (len(answer["variants"]), got) == (4, {"ok0": "passed", "thread1": "passed", "crash2": "failed",
                                                  "ok3": "passed"})
    crash = [v for v in answer["variants"] if "crash2" in v["node_id"]][0]
    assert "exited with status 9" in crash["detail"]
    assert pool.close() == 0


@pytest.mark.parametrize("subinterp", [True, False], ids=["in-subinterpreters", "without"])
def test_a_lane_ends_its_session_and_its_last_test_carries_what_failed_there(tmp_path, spawn, subinterp):
    root = shim_client.copy_fixture("session_teardown_project", tmp_path)
    env = None if subinterp else {"PYTHONPATH": os.path.join(shim_client.FIXTURES, "no_subinterp_site")}
    pool = spawn(root, "--subinterp", "--pool-size", "1", env=env)
    pool.ready()
    pool.send({"batch": [{"deadline_ms": 60000, "node_id": "tests/test_a.py::" + name, "style": "function"}
                         for name in ("test_one", "test_two")]})
    results = {r["node_id"]: r for r in pool.recv(timeout=120)["results"]}
    assert results["tests/test_a.py::test_one"]["outcome"] == "passed"
    last = results["tests/test_a.py::test_two"]
    # Its own pass, and the teardown's error beside it.
    assert last["outcome"] == "passed" and "RuntimeError: session teardown broke" in last["teardown_error"], last
    assert pool.close() == 0


@pytest.mark.parametrize("subinterp", [True, False], ids=["in-subinterpreters", "without"])
def test_a_lane_ending_in_its_sessions_teardown_is_an_error_on_its_last_test(tmp_path, spawn, subinterp):
    root = shim_client.copy_fixture("session_exit_project", tmp_path)
    env = None if subinterp else _NO_SUBINTERP
    pool = spawn(root, "--subinterp", "--pool-size", "1", env=env)
    pool.ready()
    pool.send({"batch": [{"deadline_ms": 60000, "node_id": "tests/test_a.py::" + name, "style": "function"}
                         for name in ("test_one", "test_two")]})
    results = {r["node_id"]: r for r in pool.recv(timeout=120)["results"]}
    assert results["tests/test_a.py::test_one"]["outcome"] == "passed"
    last = results["tests/test_a.py::test_two"]
    assert last["outcome"] == "passed" and "exited with status 3" in last["teardown_error"], last
    assert pool.close() == 0


@pytest.mark.parametrize("pool_size", [1, 2])
def test_every_lane_imports_the_runs_modules_first_as_pytest_collects_them(tmp_path, spawn, pool_size):
    # test_b relies on what test_a registers when it is imported; on a lane of its own, or sent alone, it
    # still sees it, as under pytest (with or without -n).
    root = shim_client.copy_fixture("subinterp_registry_project", tmp_path)
    pool = spawn(root, "--subinterp", "--pool-size", str(pool_size))
    pool.ready()
    ids = ["test_a_register.py::test_alpha_is_registered",
           "test_b_lookup.py::test_sees_the_other_modules_registration", "test_b_lookup.py::test_plain"]
    pool.send({"batch": [{"deadline_ms": 60000, "node_id": node_id, "style": "function"} for node_id in ids],
               "modules": ["test_a_register.py", "test_b_lookup.py"]})
    answer = pool.recv(timeout=120)
    assert {r["node_id"]: r["outcome"] for r in answer["results"]} == {node_id: "passed" for node_id in ids}
    assert "refused" not in answer
    # The batch holds test_b alone; the run's modules still bring test_a in.
    pool.send({"batch": [{"deadline_ms": 60000, "node_id": ids[1], "style": "function"}],
               "modules": ["test_a_register.py", "test_b_lookup.py"]})
    assert [r["outcome"] for r in pool.recv(timeout=120)["results"]] == ["passed"]
    assert pool.close() == 0


def test_a_test_that_catches_a_refusal_runs_again_outside_and_its_module_is_named(tmp_path, spawn):
    # adder.total catches the refused thread and sums right here, where it is right; under pytest its
    # thread starts and gives the wrong sum, so test_total fails. It runs again outside a sub-interpreter
    # whatever it answered inside, and its module is named as refused; test_other's are not.
    root = shim_client.copy_fixture("subinterp_refusal_project", tmp_path)
    pool = spawn(root, "--subinterp", "--pool-size", "2")
    pool.ready()
    ids = ["test_adder.py::" + n for n in ("test_total", "test_one", "test_two", "test_three")] + [
        "test_other.py::" + n for n in ("test_four", "test_five", "test_six", "test_seven")]
    pool.send({"batch": [{"deadline_ms": 60000, "node_id": node_id, "style": "function"} for node_id in ids],
               "modules": ["test_adder.py", "test_other.py"]})
    answer = pool.recv(timeout=120)
    outcomes = {r["node_id"]: r["outcome"] for r in answer["results"]}
    assert outcomes == dict({node_id: "passed" for node_id in ids}, **{ids[0]: "failed"})
    assert answer["refused"] == ["test_adder.py"]
    assert pool.close() == 0


def test_refusals_met_at_import_or_by_a_shared_fixture_run_again_outside(tmp_path, spawn):
    # summer.total catches the refused thread and sums right, where under pytest it sums wrong. One module
    # sums while it is imported (before any test), a session fixture sums for the first test that asks and
    # is shared by a test of another module on the same lane. Every one of those tests runs again outside
    # (and fails, as under pytest); the plain module stays safe.
    root = shim_client.copy_fixture("subinterp_caught_refusal_project", tmp_path)
    pool = spawn(root, "--subinterp", "--pool-size", "1")
    pool.ready()
    ids = ["test_at_import.py::test_at_import", "test_at_import.py::test_at_import_again",
           "test_session_a.py::test_session_first", "test_session_b.py::test_session_later",
           "test_plain.py::test_one", "test_plain.py::test_two"]
    pool.send({"batch": [{"deadline_ms": 60000, "node_id": node_id, "style": "function"} for node_id in ids],
               "modules": ["test_at_import.py", "test_plain.py", "test_session_a.py", "test_session_b.py"]})
    answer = pool.recv(timeout=120)
    outcomes = {r["node_id"]: r["outcome"] for r in answer["results"]}
    assert outcomes == dict({node_id: "failed" for node_id in ids[:4]}, **{node_id: "passed" for node_id in ids[4:]})
    assert answer["refused"] == ["test_at_import.py", "test_session_a.py", "test_session_b.py"]
    assert pool.close() == 0


def test_pool_answers_carry_microseconds(project, spawn):
    worker = spawn(project, "--subinterp", "--pool-size", "1")
    worker.ready()
    worker.send({"batch": [{"deadline_ms": 3000, "node_id": node_id, "style": "function"}
                           for node_id in ("test_outcomes.py::test_pass", "test_outcomes.py::test_param")]})
    answer = worker.recv(timeout=120)
    records = []
    for result in answer["results"]:
        records.extend(result.get("variants") or [result])
    assert len(records) == 4
    for record in records:
        assert isinstance(record.get("duration_us"), int) and record["duration_us"] > 0, record
        assert record["duration_ms"] == record["duration_us"] // 1000, record
    assert worker.close() == 0


@pytest.mark.parametrize("touched", [True, False], ids=["kept", "left-out"])
def test_pool_leaves_out_touched_files_when_the_items_say_so(project, spawn, touched):
    pool = spawn(project, "--subinterp", "--pool-size", "2")
    pool.ready()
    batch = [{"deadline_ms": 60000, "node_id": node_id, "style": "function"}
             for node_id in ("test_outcomes.py::test_pass", "test_outcomes.py::test_param")]
    if not touched:
        batch = [dict(item, touched_files=False) for item in batch]
    pool.send({"batch": batch})
    results = {r["node_id"]: r for r in pool.recv(timeout=120)["results"]}
    records = [results["test_outcomes.py::test_pass"]] + results["test_outcomes.py::test_param"]["variants"]
    assert [r["outcome"] for r in records] == ["passed", "passed", "passed", "failed"]
    for record in records:
        assert ("test_outcomes.py" in record.get("coverage", {})) is touched, record
    assert pool.close() == 0
