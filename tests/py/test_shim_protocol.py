"""The frame protocol itself: ready frame, one answer per request, streams kept clean, end of input."""

import json
import os
import struct
import subprocess
import time

import pytest

import shim_client


def _source_digest():
    script = os.path.join(os.path.dirname(shim_client.SHIM), "_varnoset_worker", "version.py")
    return subprocess.run([shim_client.PYTHON, script], capture_output=True, text=True, check=True).stdout.strip()


def test_ready_frame_first_with_pid(project, spawn):
    worker = spawn(project)
    frame = worker.ready()
    assert frame == {"ready": True, "pid": worker.proc.pid, "version": _source_digest()}


def test_answers_in_turn_and_exits_on_end_of_input(project, spawn):
    worker = spawn(project, "--restore")
    worker.ready()
    ids = ["test_outcomes.py::test_pass", "test_outcomes.py::test_fail", "test_outcomes.py::test_skip"]
    payload = b"".join(shim_client.encode({"node_id": i, "style": "function", "deadline_ms": 60000}) for i in ids)
    worker.send_raw(payload)  # pipelined: answers must still come one per request, in order
    answers = [worker.recv() for _ in ids]
    assert [a["outcome"] for a in answers] == ["passed", "failed", "skipped"]
    assert worker.close() == 0


def test_frames_are_compact_json_with_exact_length(project):
    proc = subprocess.Popen([shim_client.PYTHON, shim_client.SHIM, str(project), "--restore"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=shim_client.worker_env(), cwd="/")
    request = {"node_id": "test_outcomes.py::test_pass", "style": "function", "deadline_ms": 60000}
    out, _ = proc.communicate(shim_client.encode(request), timeout=60)
    frames = []
    while out:
        (n,) = struct.unpack_from("<I", out)
        body = out[4:4 + n]
        assert len(body) == n
        frames.append(body)
        out = out[4 + n:]
    # The worker says it runs before it imports anything, then that it is ready, then answers.
    assert len(frames) == 3
    for body in frames:
        value = json.loads(body)
        assert json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode() == body
    assert json.loads(frames[0]) == {"progress": "started"}
    assert json.loads(frames[1])["ready"] is True
    assert json.loads(frames[2])["outcome"] == "passed"


def test_prints_and_stdin_reads_do_not_touch_the_protocol(project, spawn):
    worker = spawn(project, "--restore")
    worker.ready()
    cases = [
        ("test_outcomes.py::test_prints", {}),
        ("test_outcomes.py::test_prints", {"force_no_fork": True}),
        ("test_outcomes.py::test_reads_stdin", {"force_no_fork": True}),
        ("test_outcomes.py::test_reads_stdin_raw", {"force_no_fork": True}),
        ("test_outcomes.py::test_reads_stdin_raw", {}),
    ]
    for node_id, flags in cases:
        answer = worker.run(node_id, **flags)
        assert answer["outcome"] == "passed", (node_id, flags, answer.get("detail"))
    # The worker is still in step: a further request gets its own answer.
    assert worker.run("test_outcomes.py::test_pass")["outcome"] == "passed"


def test_exits_promptly_with_a_thread_left_running(project, spawn):
    worker = spawn(project, "--restore")
    worker.ready()
    worker.run("test_leaks.py::test_leaks_thread", force_no_fork=True)
    assert worker.close(timeout=15) == 0


def test_request_for_missing_file_is_answered(project, spawn):
    worker = spawn(project, "--restore")
    worker.ready()
    answer = worker.run("no_such_test_file.py::test_x")
    assert answer["outcome"] == "error"
    assert "no_such_test_file.py" in answer["detail"]


def test_modules_file_is_imported_before_ready(project, spawn, tmp_path):
    marker = tmp_path / "imported.txt"
    worker = spawn(project, "--restore", modules=["test_import_marker.py"],
                   env={"VARNOSET_TEST_IMPORT_MARKER": str(marker)})
    worker.ready()
    assert marker.read_text() == "imported by %d\n" % worker.proc.pid
    assert worker.run("test_import_marker.py::test_marker", force_no_fork=True)["outcome"] == "passed"
    assert marker.read_text().count("imported") == 1


def test_without_modules_file_imports_on_first_request(project, spawn, tmp_path):
    marker = tmp_path / "imported.txt"
    worker = spawn(project, "--restore", env={"VARNOSET_TEST_IMPORT_MARKER": str(marker)})
    worker.ready()
    assert not marker.exists()
    assert worker.run("test_import_marker.py::test_marker")["outcome"] == "passed"
    assert marker.exists()


def test_long_lived_worker_picks_up_changed_sources(tmp_path, spawn):
    (tmp_path / "helper.py").write_text("VALUE = 1\n")
    (tmp_path / "test_v.py").write_text("import helper\n\ndef test_v():\n    assert helper.VALUE == 1\n")
    worker = spawn(tmp_path, "--restore")
    worker.ready()
    assert worker.run("test_v.py::test_v", force_no_fork=True)["outcome"] == "passed"
    (tmp_path / "helper.py").write_text("VALUE = 2\n")
    os.utime(tmp_path / "helper.py", (1, 1))  # a different stamp even within one clock tick
    time.sleep(0.6)  # the worker looks for changes only after a pause between requests
    answer = worker.run("test_v.py::test_v", force_no_fork=True)
    assert answer["outcome"] == "failed"
    assert "assert 2 == 1" in answer["detail"]
    assert worker.run("test_v.py::test_v")["outcome"] == "failed"
    assert worker.close() == 0


def test_a_process_forked_by_a_test_never_answers(tmp_path, spawn):
    (tmp_path / "test_forks.py").write_text(
        "import os\n\ndef test_forks_and_returns():\n    os.fork()\n")
    worker = spawn(tmp_path, "--restore")
    worker.ready()
    for flags in ({"force_no_fork": True}, {}):
        assert worker.run("test_forks.py::test_forks_and_returns", **flags)["outcome"] == "passed"
        # Exactly one answer per request: the next answer is for the next request.
        assert worker.run("test_forks.py::test_forks_and_returns", **flags)["node_id"] == \
            "test_forks.py::test_forks_and_returns"


# (the root given, made by) x (the kind of worker): a worker that cannot enter its project's root runs
# nothing there; it says why and exits before its ready frame, as the other start-up failures do.
UNENTERABLE_ROOTS = [
    ("missing", lambda tmp: tmp / "gone", "No such file or directory"),
    ("a file", lambda tmp: (tmp / "plain.txt", (tmp / "plain.txt").write_text(""))[0], "Not a directory"),
]
WORKER_KINDS = [("persistent", ()), ("restoring", ("--restore",)), ("no fork", ("--no-fork", "--restore")),
                ("sub-interpreter pool", ("--subinterp",)), ("probe", ("--probe",)),
                ("warm pool parent", ("--pool", "0", "--connect", "-"))]


@pytest.mark.parametrize("make_root, reason", [r[1:] for r in UNENTERABLE_ROOTS],
                         ids=[r[0] for r in UNENTERABLE_ROOTS])
@pytest.mark.parametrize("args", [k[1] for k in WORKER_KINDS], ids=[k[0] for k in WORKER_KINDS])
def test_a_root_that_cannot_be_entered_is_a_start_up_failure(tmp_path, spawn, make_root, reason, args):
    root = make_root(tmp_path)
    worker = spawn(root, *args)
    assert worker.recv(30.0) is None
    stderr = worker.stderr()
    assert worker.proc.returncode == 2
    assert "varnoset: cannot enter the project root %s: %s" % (root, reason) in stderr, stderr
