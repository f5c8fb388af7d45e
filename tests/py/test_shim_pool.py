"""The warm pool parent and its socket workers."""

import os
import pathlib
import socket
import subprocess
import time

import pytest

import shim_client


@pytest.fixture
def listener(tmp_path):
    path = str(tmp_path / "pool.sock")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(path)
    sock.listen(64)
    yield path, sock
    sock.close()


def test_pool_parent_spawns_workers_that_serve_sockets(project, spawn, listener, tmp_path):
    path, sock = listener
    marker = tmp_path / "imports.txt"
    parent = spawn(project, "--pool", "0", "--connect", "-", "--restore",
                   env={"VARNOSET_TEST_IMPORT_MARKER": str(marker)})
    assert parent.ready()["pid"] == parent.proc.pid
    # Without a modules file the parent finds the test files itself and imports them before it is ready.
    assert marker.read_text().count("imported") == 1

    parent.send({"connect": path, "selection": None, "spawn": 2})
    assert parent.recv() is not None  # one reply per spawn command, at once
    conns = shim_client.accept_workers(sock, 2)
    pids = set()
    for conn in conns:
        ready = conn.recv()
        assert ready["ready"] is True
        pids.add(ready["pid"])
    assert parent.proc.pid not in pids and len(pids) == 2
    assert conns[0].run("test_outcomes.py::test_pass", force_no_fork=True)["outcome"] == "passed"
    assert conns[1].run("test_outcomes.py::test_fail")["outcome"] == "failed"
    assert conns[1].run("test_import_marker.py::test_marker")["outcome"] == "passed"
    assert marker.read_text().count("imported") == 1  # the workers imported nothing
    for conn in conns:
        conn.close()
    for pid in pids:
        assert shim_client.wait_gone(pid)

    # The parent survives and serves later spawn commands, with their own selection.
    parent.send({"connect": path, "selection": {"marker": "slow", "strict_markers": False}, "spawn": 1})
    assert parent.recv() is not None
    (conn,) = shim_client.accept_workers(sock, 1)
    conn.recv()
    assert conn.run("test_marks.py::test_slow_one")["outcome"] == "passed"
    answer = conn.run("test_marks.py::test_db_one")
    assert answer["expanded"] is True and answer["variants"] == []
    conn.close()
    assert parent.close(timeout=15) == 0


def test_pool_parent_kills_its_workers_at_end_of_input(project, spawn, listener):
    path, sock = listener
    parent = spawn(project, "--pool", "0", "--connect", "-", "--restore", modules=["test_hang.py"])
    parent.ready()
    parent.send({"connect": path, "selection": None, "spawn": 1})
    parent.recv()
    (conn,) = shim_client.accept_workers(sock, 1)
    pid = conn.recv()["pid"]
    conn.sock.sendall(shim_client.encode(
        {"node_id": "test_hang.py::test_sleeps_forever", "style": "function", "deadline_ms": 0,
         "force_no_fork": True}))
    time.sleep(0.2)
    assert parent.close(timeout=15) == 0
    assert shim_client.wait_gone(pid)
    conn.close()


def test_pool_selection_from_environment_when_spawn_says_null(project, spawn, listener):
    path, sock = listener
    parent = spawn(project, "--pool", "0", "--connect", "-", "--restore", modules=["test_marks.py"],
                   env={"VARNOSET_KEYWORD_EXPR": "db"})
    parent.ready()
    parent.send({"connect": path, "selection": None, "spawn": 1})
    parent.recv()
    (conn,) = shim_client.accept_workers(sock, 1)
    conn.recv()
    assert conn.run("test_marks.py::test_db_one")["outcome"] == "passed"
    assert conn.run("test_marks.py::test_plain_name")["variants"] == []
    conn.close()


@pytest.mark.parametrize("args", [("--pool", "2", "--connect", "/tmp/x.sock"), ("--pool", "0", "--connect", "x"),
                                  ("--pool", "1", "--connect", "-")])
def test_a_pool_other_than_the_warm_parent_is_refused(project, args):
    proc = subprocess.run([shim_client.PYTHON, shim_client.SHIM, str(project), *args], stdin=subprocess.DEVNULL,
                          capture_output=True, env=shim_client.worker_env(), cwd="/", timeout=30)
    assert proc.returncode != 0
    assert b"a pool is started as --pool 0 --connect -" in proc.stderr
    assert proc.stdout == b""  # no ready frame: nothing was started


def test_a_worker_holding_a_thread_has_the_pool_parent_fork_its_tests(project, spawn, listener, tmp_path):
    # The worker keeps the cached thread a test left and never forks again; the tests it must fork are
    # forked by the pool parent, which holds no thread. Forked from the worker, the cache would name a
    # thread the fork does not have, and its job would never run.
    path, sock = listener
    where = tmp_path / "where.txt"
    parent = spawn(project, "--pool", "0", "--connect", "-", "--restore", modules=["test_leaks.py", "test_crash.py"],
                   env={"VARNOSET_TEST_WHERE": str(where)})
    parent.ready()
    parent.send({"connect": path, "selection": None, "spawn": 1})
    parent.recv()
    (conn,) = shim_client.accept_workers(sock, 1)
    worker_pid = conn.recv()["pid"]
    answer = conn.run("test_leaks.py::test_uses_a_cached_thread", force_no_fork=True)
    assert answer["outcome"] == "passed" and "must_fork" not in answer and "retire" not in answer
    for node_id in ["test_leaks.py::test_uses_a_cached_thread", "test_leaks.py::test_notes_its_process",
                    "test_leaks.py::test_leaks_env"]:
        answer = conn.run(node_id, must_fork=True)
        assert answer["outcome"] == "passed", answer
        assert answer["must_fork"] is True
    pid, ppid = map(int, where.read_text().split())
    assert pid != worker_pid and ppid == parent.proc.pid
    # What the forked test changed went with its process; the worker still runs tests in process.
    assert conn.run("test_leaks.py::test_sees_no_leak", force_no_fork=True)["outcome"] == "passed"
    # A test that ends its process is answered for, and the next one is forked again.
    answer = conn.run("test_crash.py::test_exits", must_fork=True)
    assert answer["outcome"] == "failed" and "exited with status" in answer["detail"], answer
    assert conn.run("test_leaks.py::test_pure", must_fork=True)["outcome"] == "passed"
    # One past its deadline is killed (by the parent, which alone may signal its child) and answered for.
    answer = conn.run("test_hang.py::test_sleeps_forever", must_fork=True, deadline_ms=300, timeout=30)
    assert answer["outcome"] == "failed" and "timed out" in answer["detail"], answer
    assert conn.run("test_hang.py::test_quick", must_fork=True)["outcome"] == "passed"
    conn.close()
    assert shim_client.wait_gone(worker_pid)
    assert parent.close(timeout=15) == 0


def test_pool_parent_names_the_data_files_its_import_read(tmp_path, spawn):
    root = shim_client.copy_fixture("data_files_project", tmp_path)
    cases = tmp_path / "data_files_project" / "tests" / "cases.json"
    stat = cases.stat()
    parent = spawn(root, "--pool", "0", "--connect", "-", "--restore")
    inputs = parent.ready()["inputs"]
    # Read while tests/test_cases.py was imported, with the stamp it had then; a file only a test reads
    # (tests/expected.txt) is no input of the image.
    assert inputs["tests/cases.json"] == [stat.st_mtime_ns, stat.st_size]
    assert "tests/expected.txt" not in inputs
    # Project sources are the tree walk's, never inputs here.
    assert not [name for name in inputs if not name.startswith("/") and name.endswith((".py", ".pyc"))]


def test_pool_parent_names_the_folders_its_import_listed(tmp_path, spawn):
    # A module that makes a test per file of a folder: a file added there is a new test, so the folder's
    # stamp (which moves when its names do) is an input of the image.
    root = shim_client.copy_fixture("folder_cases_project", tmp_path)
    cases = tmp_path / "folder_cases_project" / "tests" / "cases"
    stat = cases.stat()
    parent = spawn(root, "--pool", "0", "--connect", "-", "--restore")
    inputs = parent.ready()["inputs"]
    assert inputs["tests/cases"] == [stat.st_mtime_ns, stat.st_size]
    assert parent.close(timeout=15) == 0


def test_pool_parent_reports_pytests_collection(spawn, tmp_path):
    root = shim_client.copy_fixture("known_project", tmp_path)
    with open(root + "/tests/test_broken.py", "w") as handle:
        handle.write("import nowhere_to_be_found\n")
    parent = spawn(root, "--pool", "0", "--connect", "-", "--restore",
                   modules=["tests/test_factory.py", "tests/test_plain.py", "tests/test_broken.py"])
    collection = parent.ready()["collection"]
    order = collection["order"]
    factory = [i for i in order if i.startswith("tests/test_factory.py::")]
    assert len(factory) == 200 and len(set(factory)) == 200
    assert factory[:5] == ["tests/test_factory.py::TestSuite00::%s" % name for name in
                           ("test_sum", "test_parity", "test_skip", "test_param[1]", "test_param[2]")]
    assert any(i.startswith("tests/test_plain.py::") for i in order)
    # A file that fails to collect is left to its whole-file item, which reports the failure.
    assert sorted(collection["clean"]) == ["tests/test_factory.py", "tests/test_plain.py"]
    assert collection["foreign"] == []
    assert parent.close(timeout=15) == 0


_COLLECTING_WORKERS = {
    "pool parent": ("--pool", "0", "--connect", "-", "--restore"),
    "worker": ("--restore",),
    # Collects in a child of its own, so that the lanes it forks start from an interpreter that
    # imported nothing of the project.
    "sub-interpreter pool": ("--subinterp", "--pool-size", "2"),
}


@pytest.mark.parametrize("kind", sorted(_COLLECTING_WORKERS))
def test_the_collection_is_pytests_final_order_with_what_conftests_collect(spawn, tmp_path, kind):
    root = shim_client.copy_fixture("pytest_order_project", tmp_path)
    shim_client.copy_fixture("conftest_collectors_project", tmp_path / "other")
    other = str(tmp_path / "other" / "conftest_collectors_project")
    modules = ["tests/test_module_param.py", "tests/test_reversed.py"]
    args = _COLLECTING_WORKERS[kind]
    order = spawn(root, *args, modules=modules).ready()["collection"]["order"]
    # The module fixture's parameters group the tests; the conftest's hook reversed the file and
    # deselected one of its tests.
    assert order == ["tests/test_module_param.py::%s[%s]" % (name, param) for param in "ab" for name in
                     ("test_insert", "test_read", "test_set_up_once_per_parameter")] + \
        ["tests/test_reversed.py::test_%s" % name for name in ("third", "second", "first")]
    collection = spawn(other, *args, modules=["tests/test_plain.py"]).ready()["collection"]
    # Beside the file asked for, what the conftests collect from files the scan cannot know.
    assert sorted(collection["order"]) == ["check_extra.py::test_extra_fails", "check_extra.py::test_extra_passes",
                                           "data_cases/test_data.yaml::alpha", "data_cases/test_data.yaml::beta",
                                           "tests/test_plain.py::test_plain"]
    assert sorted(collection["foreign"]) == ["check_extra.py", "data_cases/test_data.yaml"]
    assert sorted(collection["clean"]) == ["check_extra.py", "data_cases/test_data.yaml", "tests/test_plain.py"]


def _coverage_through_pool(root, spawn, listener, node_ids, modules=None):
    """Each test's touched files as a worker forked from a pool parent reports them."""
    path, sock = listener
    parent = spawn(root, "--pool", "0", "--connect", "-", "--restore", modules=modules)
    parent.ready()
    parent.send({"connect": path, "selection": None, "spawn": 1})
    assert parent.recv() is not None
    (conn,) = shim_client.accept_workers(sock, 1)
    conn.recv()
    covered = {}
    for node_id in node_ids:
        answer = conn.run(node_id, force_no_fork=True)
        variants = answer.get("variants") or [answer]
        # The test client writes the modules file into the project (an engine writes it to the temp
        # dir): the worker's read of it is no file of the project's.
        covered[node_id] = sorted({f for v in variants for f in v.get("coverage", {})
                                   if not f.startswith(".modules-")})
    conn.close()
    assert parent.close(timeout=15) == 0
    return covered


@pytest.mark.parametrize("node_id", [
    "tests/test_cases.py::test_case_is_positive",   # a data file read at import
    "tests/test_generated.py::test_written_out",     # a helper module imported at import
    "tests/test_expected.py::test_expected_text",    # a data file read by the test itself
])
def test_a_pool_made_for_one_run_reports_the_same_touched_files(tmp_path, spawn, node_id):
    """A pool started with a modules file (one run's) leaves each module's always-touched files to the
    worker that runs it; the daemon's pool (no modules file) works them out ahead. Both report the same."""
    root = shim_client.copy_fixture("data_files_project", tmp_path / "proj")
    modules = ["tests/test_cases.py", "tests/test_expected.py", "tests/test_generated.py",
               "tests/test_mode.py"]
    reports = []
    for n, given in enumerate((None, modules)):
        sock_path = str(tmp_path / ("pool%d.sock" % n))
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(sock_path)
        sock.listen(4)
        try:
            reports.append(_coverage_through_pool(root, spawn, (sock_path, sock), [node_id], modules=given))
        finally:
            sock.close()
    ahead, later = reports
    assert ahead == later
    assert any(f.endswith(".json") or f.endswith(".py") for f in ahead[node_id])


def test_pool_parent_names_the_module_files_outside_the_project(tmp_path, spawn):
    root = shim_client.copy_fixture("outside_module_project", tmp_path)
    library = tmp_path / "library"
    library.mkdir()
    helper = library / "outside_helper.py"
    helper.write_text("X = 1\n")
    parent = spawn(root, "--pool", "0", "--connect", "-", "--restore", env={"PYTHONPATH": str(library)})
    inputs = parent.ready()["inputs"]
    stat = helper.stat()
    # A module imported from outside the root is an input of the image, by its absolute path; the
    # project's own sources are not (the engine's walk of the tree stamps them).
    assert inputs[str(helper)] == [stat.st_mtime_ns, stat.st_size]
    assert inputs[os.__file__] == [os.stat(os.__file__).st_mtime_ns, os.stat(os.__file__).st_size]
    assert not [name for name in inputs if name.endswith("test_outside.py")]
    assert parent.close(timeout=15) == 0


def test_pool_parent_names_a_configuration_file_above_the_project(tmp_path, spawn):
    # pytest reads the configuration once, when the image is made: an edit of one above the root
    # must make the image stale, as an edit of the root's own does.
    root = shim_client.copy_fixture("outside_module_project", tmp_path)
    for name in ("pytest.ini", "tox.ini", "setup.cfg", "pyproject.toml"):
        (pathlib.Path(root) / name).unlink(missing_ok=True)
    config = tmp_path / "pytest.ini"
    config.write_text("[pytest]\n")
    library = tmp_path / "library"
    library.mkdir()
    (library / "outside_helper.py").write_text("X = 1\n")
    parent = spawn(root, "--pool", "0", "--connect", "-", "--restore", env={"PYTHONPATH": str(library)})
    inputs = parent.ready()["inputs"]
    stat = config.stat()
    assert inputs[str(config)] == [stat.st_mtime_ns, stat.st_size]
    assert parent.close(timeout=15) == 0
