"""A worker whose interpreter has no pytest: unittest tests and plain functions still run."""

import os

import pytest

import shim_client

PLAIN = os.path.join(shim_client.FIXTURES, "plain_project")


@pytest.fixture(scope="module")
def plain_worker(tmp_path_factory):
    root = shim_client.copy_fixture("plain_project", tmp_path_factory.mktemp("plain"))
    env = {"PYTHONPATH": os.path.join(root, "fake_site")}
    worker = shim_client.Worker(os.path.join(root, "proj"), "--restore", env=env)
    worker.ready()
    yield worker
    worker.kill()


CASES = [
    ("test_plain.py::test_function_passes", "function", "passed", ""),
    ("test_plain.py::test_function_fails", "function", "failed", "AssertionError"),
    ("test_plain.py::test_needs_fixture", "function", "error", "pytest is missing"),
    ("test_plain.py::TestPlainClass::test_method", "class_method", "passed", ""),
    ("test_plain.py::TestCaseChild::test_own", "unittest_method", "passed", ""),
    ("test_plain.py::TestCaseChild::test_own_fail", "unittest_method", "failed", "AssertionError"),
    ("test_plain.py::TestCaseChild::test_skipped", "unittest_method", "skipped", "not here"),
    ("test_uses_pytest.py::test_x", "function", "error", "pytest is missing"),
]


@pytest.mark.parametrize("flags", [{}, {"force_no_fork": True}], ids=["fork", "in-process"])
def test_outcomes_without_pytest(plain_worker, flags):
    got = []
    for node_id, style, outcome, text in CASES:
        answer = plain_worker.run(node_id, style, **flags)
        got.append((node_id, answer["outcome"], text in answer.get("detail", "")))
    assert got == [(node_id, outcome, True) for node_id, _, outcome, _ in CASES]


def test_inherited_methods_without_pytest(plain_worker):
    answer = plain_worker.run("test_plain.py::TestCaseChild", "inherited_methods")
    assert [(v["node_id"], v["outcome"]) for v in answer["variants"]] == [
        ("test_plain.py::TestCaseChild::test_inherited", "passed")]


def test_module_skip_without_pytest(plain_worker):
    answer = plain_worker.run("test_module_skip.py::test_anything")
    assert answer["outcome"] == "skipped"
    assert answer["skip_origin"] == "test_module_skip.py"


def test_restore_without_pytest(plain_worker):
    answer = plain_worker.run("test_plain.py::test_leaks_env", force_no_fork=True)
    assert answer["pure"] is False
    assert plain_worker.run("test_plain.py::test_sees_no_leak", force_no_fork=True)["outcome"] == "passed"


def test_tags_and_keywords_without_pytest(tmp_path):
    root = shim_client.copy_fixture("plain_project", tmp_path)
    env = {"PYTHONPATH": os.path.join(root, "fake_site"), "VARNOSET_MARKER_EXPR": "slow"}
    worker = shim_client.Worker(os.path.join(root, "proj"), "--restore", env=env)
    try:
        worker.ready()
        assert worker.run("test_plain.py::test_tagged_slow")["outcome"] == "passed"
        assert worker.run("test_plain.py::test_function_passes")["variants"] == []
        assert "slow" in worker.run("test_plain.py::test_tagged_slow")["keywords"]
    finally:
        worker.kill()


def test_whole_file_item_without_pytest(plain_worker):
    """A file's whole-file item runs the tests the scan did not see, under the ids pytest would give."""
    answer = plain_worker.run("test_unscanned.py")
    assert answer["expanded"] is True
    assert sorted((v["node_id"], v["outcome"]) for v in answer["variants"]) == [
        ("test_unscanned.py::TestNegative::test_value", "failed"),
        ("test_unscanned.py::TestOuter::TestLeft::test_same", "passed"),
        ("test_unscanned.py::TestOuter::TestRight::test_same", "failed"),
        ("test_unscanned.py::TestPositive::test_value", "passed"),
        ("test_unscanned.py::test_generated_0", "passed"),
        ("test_unscanned.py::test_generated_1", "failed"),
    ]
    # The scan's name for the nested methods is no test: nothing, not an error.
    nested = plain_worker.run("test_unscanned.py::TestOuter::test_same", "class_method")
    assert (nested.get("expanded"), nested.get("variants")) == (True, [])
    # Every test of this file is scanned; a file that is not there gives nothing.
    for node_id in ("test_plain.py", "test_missing.py"):
        answer = plain_worker.run(node_id)
        assert (answer.get("expanded"), answer.get("variants")) == (True, []), node_id


def test_whole_file_item_carries_an_import_problem_only_when_nothing_else_does(plain_worker):
    # Its scanned test carries the import error; the file item stays silent so it is not counted twice.
    answer = plain_worker.run("test_uses_pytest.py")
    assert (answer.get("expanded"), answer.get("variants")) == (True, [])
    # No scanned test here: the file item reports the module's skip itself.
    answer = plain_worker.run("test_module_skip.py")
    assert (answer["outcome"], answer["skip_origin"]) == ("skipped", "test_module_skip.py")


def test_collection_and_single_tests_without_pytest(tmp_path):
    """Without pytest the worker reports its own collection of the files it was given, and runs each
    test named by its id alone, as the engine then asks for them (nested classes too)."""
    root = shim_client.copy_fixture("plain_project", tmp_path)
    env = {"PYTHONPATH": os.path.join(root, "fake_site")}
    worker = shim_client.Worker(os.path.join(root, "proj"), "--restore", env=env,
                                modules=["test_unscanned.py"])
    try:
        collection = worker.ready()["collection"]
        assert collection["clean"] == ["test_unscanned.py"]
        assert collection["foreign"] == []
        assert "test_unscanned.py::TestOuter::TestRight::test_same" in collection["order"]
        for node_id, outcome in (("test_unscanned.py::TestOuter::TestLeft::test_same", "passed"),
                                 ("test_unscanned.py::TestOuter::TestRight::test_same", "failed"),
                                 ("test_unscanned.py::TestPositive::test_value", "passed"),
                                 ("test_unscanned.py::test_generated_1", "failed")):
            assert worker.run(node_id)["outcome"] == outcome, node_id
    finally:
        worker.kill()
