"""A request with "touched_files": false (a run that keeps no test records): no answer, variant or progress
frame carries "coverage", and everything else in them is what the same request without it gets."""

import socket

import pytest

import shim_client

_PROJECT = {
    "helper_mod.py": "VALUE = 1\n",
    "data.txt": "one\n",
    "test_mix.py": (
        "import os\n"
        "import pytest\n"
        "from helper_mod import VALUE\n\n"
        "def test_plain():\n"
        "    assert VALUE == 1\n\n"
        "def test_fails():\n"
        "    assert VALUE == 2\n\n"
        "def test_reads_data():\n"
        "    with open(os.path.join(os.path.dirname(__file__), 'data.txt')) as handle:\n"
        "        assert handle.read() == 'one\\n'\n\n"
        "@pytest.mark.parametrize('n', [1, 2, 3])\n"
        "def test_param(n):\n"
        "    assert n != 3\n"),
    # Tests the source scan cannot see: only the whole-file item runs them.
    "test_generated.py": (
        "def _make(n):\n"
        "    def check():\n"
        "        assert n != 1\n"
        "    return check\n\n"
        "for _n in range(2):\n"
        "    globals()['test_gen_%d' % _n] = _make(_n)\n"),
    "test_broken.py": "import a_module_nobody_has  # noqa: F401\n\n\ndef test_never():\n    pass\n",
    "test_skipped_module.py": (
        "import pytest\n\n"
        "pytest.skip('not on this machine', allow_module_level=True)\n\n\n"
        "def test_never():\n"
        "    pass\n"),
}

# (name, node id, request flags, the test file every touched-files map must name)
CASES = [
    ("plain in process", "test_mix.py::test_plain", {"force_no_fork": True}, "test_mix.py"),
    ("plain forked", "test_mix.py::test_plain", {}, "test_mix.py"),
    ("failing, must fork", "test_mix.py::test_fails", {"must_fork": True}, "test_mix.py"),
    ("reads a data file", "test_mix.py::test_reads_data", {"force_no_fork": True}, "data.txt"),
    ("parametrized in process", "test_mix.py::test_param", {"force_no_fork": True, "progress": True},
     "test_mix.py"),
    ("parametrized, must fork", "test_mix.py::test_param", {"must_fork": True, "progress": True},
     "test_mix.py"),
    ("whole file", "test_generated.py", {"force_no_fork": True, "progress": True}, "test_generated.py"),
    ("collection error", "test_broken.py::test_never", {}, "test_broken.py"),
    ("skipped at import", "test_skipped_module.py::test_never", {}, "test_skipped_module.py"),
]

_TIMES = ("duration_ms", "duration_us")


def _exchange(send, recv, request):
    """Sends one request; returns the frames before its answer (plan, progress, teardown_of) and the
    answer."""
    send(request)
    frames = []
    while True:
        frame = recv()
        assert frame is not None, "the worker ended before its answer"
        if "plan" in frame or "progress" in frame or "teardown_of" in frame:
            frames.append(frame)
        else:
            return frames, frame


def _records(frames, answer):
    """Every test record the exchange carried: the answer (or its variants) and each progress frame's."""
    records = [f["progress"] for f in frames if "progress" in f]
    records += answer["variants"] if answer.get("expanded") else [answer]
    return records


def _without(record, keys):
    return {k: v for k, v in record.items() if k not in keys}


@pytest.fixture(scope="module")
def worker(tmp_path_factory):
    root = tmp_path_factory.mktemp("touched")
    for name, text in _PROJECT.items():
        (root / name).write_text(text)
    w = shim_client.Worker(root, "--restore")
    w.ready()
    yield w
    w.kill()


@pytest.mark.parametrize("name, node_id, flags, test_file", CASES, ids=[c[0] for c in CASES])
def test_no_touched_files_when_the_run_keeps_none(worker, name, node_id, flags, test_file):
    request = dict({"node_id": node_id, "style": "function", "deadline_ms": 60000}, **flags)
    kept_frames, kept = _exchange(worker.send, worker.recv, request)
    left_frames, left = _exchange(worker.send, worker.recv, dict(request, touched_files=False))

    kept_records = _records(kept_frames, kept)
    assert kept_records
    for record in kept_records:
        assert test_file in record["coverage"], record
    if flags.get("progress") and not flags.get("must_fork"):
        assert [f for f in kept_frames if "progress" in f], "the in-process request announced nothing"

    for record in _records(left_frames, left) + [left]:
        assert "coverage" not in record, record
    # The rest is as it was: outcomes, details, keywords, purity, forks, skip origins, plan and order.
    assert _without(left, _TIMES + ("coverage", "variants")) == _without(kept, _TIMES + ("coverage", "variants"))
    assert [_without(r, _TIMES) for r in _records(left_frames, left)] == \
        [_without(r, _TIMES + ("coverage",)) for r in _records(kept_frames, kept)]
    assert [f["plan"] for f in left_frames if "plan" in f] == [f["plan"] for f in kept_frames if "plan" in f]


def test_a_later_request_without_the_key_gets_touched_files_again(worker):
    # The key holds for its own request only: an older engine's requests never carry it.
    _, left = _exchange(worker.send, worker.recv, {"node_id": "test_mix.py::test_plain", "style": "function",
                                                   "deadline_ms": 60000, "touched_files": False})
    assert "coverage" not in left
    _, kept = _exchange(worker.send, worker.recv, {"node_id": "test_mix.py::test_plain", "style": "function",
                                                   "deadline_ms": 60000})
    assert "test_mix.py" in kept["coverage"]


def test_the_pool_parents_fork_honours_it(project, spawn, tmp_path):
    # A worker holding a thread has its must-fork tests forked by the pool parent, which runs them again
    # from the request the worker passes on: that request says it too.
    path = str(tmp_path / "pool.sock")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(path)
    sock.listen(4)
    try:
        parent = spawn(project, "--pool", "0", "--connect", "-", "--restore", modules=["test_leaks.py"])
        parent.ready()
        parent.send({"connect": path, "selection": None, "spawn": 1})
        parent.recv()
        (conn,) = shim_client.accept_workers(sock, 1)
        conn.recv()
        assert conn.run("test_leaks.py::test_uses_a_cached_thread", force_no_fork=True)["outcome"] == "passed"
        base = {"node_id": "test_leaks.py::test_pure", "style": "function", "deadline_ms": 60000,
                "must_fork": True}
        for touched in (True, False):
            request = base if touched else dict(base, touched_files=False)
            _, answer = _exchange(lambda value: conn.sock.sendall(shim_client.encode(value)), conn.recv, request)
            assert answer["outcome"] == "passed" and answer["must_fork"] is True, answer
            assert ("test_leaks.py" in answer.get("coverage", {})) is touched, answer
        conn.close()
        assert parent.close(timeout=15) == 0
    finally:
        sock.close()
