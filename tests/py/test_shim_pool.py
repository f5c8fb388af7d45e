"""The warm pool parent, its socket workers, and the one-shot pool."""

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


def test_one_shot_pool(project, listener):
    path, sock = listener
    proc = subprocess.Popen([shim_client.PYTHON, shim_client.SHIM, str(project), "--pool", "2", "--connect", path,
                             "--restore"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=shim_client.worker_env(), cwd="/")
    try:
        conns = shim_client.accept_workers(sock, 2)
        for conn in conns:
            assert conn.recv()["ready"] is True
            assert conn.run("test_outcomes.py::test_pass")["outcome"] == "passed"
            conn.close()
        assert proc.wait(30) == 0
        assert proc.stdout.read() == b""  # no protocol on its own stdout
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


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
    assert not [name for name in inputs if name.endswith((".py", ".pyc"))]
