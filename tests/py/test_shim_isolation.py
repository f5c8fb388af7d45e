"""Forks, in-process runs with the state checked and put back, deadlines and crashes."""

import pytest

import shim_client


@pytest.fixture(scope="module")
def shared(project):
    """One persistent worker for the tests below that leave it as they found it."""
    worker = shim_client.Worker(project, "--restore", modules=["test_leaks.py", "test_crash.py", "test_hang.py"])
    worker.ready()
    yield worker
    worker.kill()

LEAKS = [
    # (node id, pure when run in process)
    ("test_leaks.py::test_pure", True),
    ("test_leaks.py::test_leaks_env", False),
    ("test_leaks.py::test_leaks_path", False),
    ("test_leaks.py::test_leaks_global", False),
    ("test_leaks.py::test_imports_project_module", False),
]


def test_default_runs_in_a_fork(shared):
    worker = shared
    assert worker.run("test_leaks.py::test_leaks_env")["outcome"] == "passed"
    # The fork took the change with it.
    assert worker.run("test_leaks.py::test_sees_no_leak", force_no_fork=True)["outcome"] == "passed"


@pytest.mark.parametrize("args", [("--restore",), ("--no-fork", "--restore")], ids=["wellspring", "no-fork"])
def test_in_process_runs_report_purity_and_restore(project, spawn, args):
    worker = spawn(project, *args)
    worker.ready()
    for node_id, pure in LEAKS:
        answer = worker.run(node_id, force_no_fork=True)
        assert answer["outcome"] == "passed", answer
        assert answer["pure"] is pure, node_id
        assert not answer.get("must_fork")
        # Whatever the test changed was put back before the next one.
        assert worker.run("test_leaks.py::test_sees_no_leak", force_no_fork=True)["outcome"] == "passed"


def test_restore_from_environment_variable(project, spawn):
    worker = spawn(project, env={"VARNOSET_RESTORE": "1"})
    worker.ready()
    answer = worker.run("test_leaks.py::test_leaks_env", force_no_fork=True)
    assert answer["pure"] is False
    assert worker.run("test_leaks.py::test_sees_no_leak", force_no_fork=True)["outcome"] == "passed"


def test_a_thread_left_running_is_not_a_polluter(project, spawn):
    # Under pytest every later test runs beside a thread a test left: the worker keeps its in-process
    # result, reports it impure but not must_fork, and goes on serving with the thread in it.
    worker = spawn(project, "--restore", modules=["test_leaks.py"])
    worker.ready()
    for node_id, pure in [("test_leaks.py::test_uses_a_cached_thread", False),
                          ("test_leaks.py::test_uses_a_cached_thread", True),
                          ("test_leaks.py::test_leaks_thread", False)]:
        answer = worker.run(node_id, force_no_fork=True)
        assert answer["outcome"] == "passed", answer
        assert answer["pure"] is pure, answer
        assert "must_fork" not in answer and "retire" not in answer
    assert worker.run("test_leaks.py::test_pure", force_no_fork=True)["outcome"] == "passed"
    assert worker.proc.poll() is None


def test_a_worker_holding_a_thread_never_forks_a_test(project, spawn):
    # A test asked to fork while the worker holds a thread (and no pool parent forks for it) runs in
    # process, checked and put back; the worker keeps serving. Forked from this worker, the cached thread
    # would be missing and its job never run.
    worker = spawn(project, "--restore", modules=["test_leaks.py"])
    worker.ready()
    assert worker.run("test_leaks.py::test_uses_a_cached_thread", force_no_fork=True)["outcome"] == "passed"
    for node_id in ["test_leaks.py::test_leaks_env", "test_leaks.py::test_uses_a_cached_thread"]:
        answer = worker.run(node_id, must_fork=True)
        assert answer["outcome"] == "passed", answer
        assert answer["must_fork"] is True
        assert "retire" not in answer
    assert worker.run("test_leaks.py::test_sees_no_leak", force_no_fork=True)["outcome"] == "passed"


def test_a_no_fork_worker_keeps_serving_with_a_thread(project, spawn):
    # A worker that never forks has nothing to fear from a thread: like pytest, it goes on.
    worker = spawn(project, "--no-fork", "--restore", modules=["test_leaks.py"])
    worker.ready()
    answer = worker.run("test_leaks.py::test_leaks_thread", force_no_fork=True)
    assert answer["outcome"] == "passed"
    assert "retire" not in answer
    assert worker.run("test_leaks.py::test_pure")["outcome"] == "passed"


def test_must_fork_is_reported(shared):
    worker = shared
    answer = worker.run("test_leaks.py::test_leaks_env", must_fork=True)
    assert answer["must_fork"] is True
    assert worker.run("test_leaks.py::test_sees_no_leak", force_no_fork=True)["outcome"] == "passed"


def test_trusted_pure_skips_the_check(shared):
    worker = shared
    answer = worker.run("test_leaks.py::test_pure", force_no_fork=True, trusted_pure=True)
    assert answer["outcome"] == "passed" and answer["pure"] is True


@pytest.mark.parametrize("flags", [{}, {"force_no_fork": True}], ids=["fork", "in-process"])
def test_deadline_stops_a_hanging_test(shared, flags):
    answer = shared.run("test_hang.py::test_sleeps_forever", deadline_ms=300, timeout=30, **flags)
    assert answer["outcome"] == "failed"
    assert "timed out" in answer["detail"]
    assert shared.run("test_hang.py::test_quick", **flags)["outcome"] == "passed"


def test_deadline_in_a_worker_that_never_forks(project, spawn):
    worker = spawn(project, "--no-fork", "--restore", modules=["test_hang.py", "test_leaks.py"])
    worker.ready()
    answer = worker.run("test_hang.py::test_sleeps_forever", deadline_ms=300, timeout=30)
    assert answer["outcome"] == "failed"
    assert "timed out" in answer["detail"]
    assert worker.run("test_hang.py::test_quick")["outcome"] == "passed"
    # It cannot fork, so a test that leaves a thread behind stays in process and is reported impure.
    answer = worker.run("test_leaks.py::test_leaks_thread", must_fork=True)
    assert answer["outcome"] == "passed"
    assert answer["pure"] is False


def test_deadline_on_a_test_that_ignores_the_interrupt(tmp_path, spawn):
    (tmp_path / "test_stubborn.py").write_text(
        "import time\n\n"
        "def test_swallows():\n"
        "    while True:\n"
        "        try:\n"
        "            time.sleep(10)\n"
        "        except BaseException:\n"
        "            pass\n")
    worker = spawn(tmp_path, "--restore")
    worker.ready()
    answer = worker.run("test_stubborn.py::test_swallows", deadline_ms=300, timeout=20)
    assert answer["outcome"] == "failed"
    assert "timed out" in answer["detail"]


@pytest.mark.parametrize("node_id,text", [
    ("test_crash.py::test_exits", "exited with status 3"),
    ("test_crash.py::test_segfault", "SIGSEGV"),
])
def test_a_crash_in_a_fork_is_a_failure_and_the_worker_lives_on(shared, node_id, text):
    worker = shared
    answer = worker.run(node_id)
    assert answer["outcome"] == "failed"
    assert text in answer["detail"]
    assert worker.run("test_crash.py::test_fine")["outcome"] == "passed"


def test_crash_inside_parametrized_variants_keeps_the_others(tmp_path, spawn):
    (tmp_path / "test_pc.py").write_text(
        "import os, pytest\n\n"
        "@pytest.mark.parametrize('n', [1, 2, 3])\n"
        "def test_p(n):\n"
        "    if n == 2:\n"
        "        os._exit(9)\n")
    worker = spawn(tmp_path, "--restore")
    worker.ready()
    answer = worker.run("test_pc.py::test_p")
    assert [(v["node_id"], v["outcome"]) for v in answer["variants"]] == [
        ("test_pc.py::test_p[1]", "passed"), ("test_pc.py::test_p[2]", "failed"), ("test_pc.py::test_p[3]", "passed")]


def test_each_variant_has_its_own_deadline(tmp_path, spawn):
    (tmp_path / "test_slowish.py").write_text(
        "import time, pytest\n\n"
        "@pytest.mark.parametrize('n', [1, 2, 3])\n"
        "def test_p(n):\n"
        "    time.sleep(0.8)\n")
    worker = spawn(tmp_path, "--restore")
    worker.ready()
    # Together the variants take longer than the deadline; each one alone does not.
    answer = worker.run("test_slowish.py::test_p", deadline_ms=2000, force_no_fork=True, timeout=30)
    assert [v["outcome"] for v in answer["variants"]] == ["passed", "passed", "passed"]


@pytest.mark.parametrize("args,flags", [(("--restore",), {"force_no_fork": True}), (("--no-fork", "--restore"), {})],
                         ids=["wellspring", "no-fork"])
def test_a_project_module_a_test_imports_stays_imported(tmp_path, spawn, args, flags):
    # The first test imports the plugin module (its import registers its class) and an lru_cache keeps
    # its instance: the module's code runs once in the worker, so the registry holds one class and the
    # cached instance is one of it for every later test.
    import shim_client
    root = shim_client.copy_fixture("lazy_import_project", tmp_path)
    worker = spawn(root, *args)
    worker.ready()
    ids = ["tests/test_plugins.py::test_first_use_imports_the_plugin", "tests/test_plugins.py::test_registered_once",
           "tests/test_plugins.py::test_cached_instance_is_a_plugin", "tests/test_again.py::test_still_one_plugin_class"]
    answers = [worker.run(node_id, **flags) for node_id in ids]
    assert [a["outcome"] for a in answers] == ["passed"] * 4, [a.get("detail") for a in answers]
    # Importing it is the first test's change, kept as pytest keeps it; the test is no polluter for it.
    assert answers[0].get("pure") is False and not answers[0].get("must_fork")
    assert [a.get("pure") for a in answers[1:]] == [True] * 3
