"""Touched files: the import graph by default, executed lines with VARNOSET_COVERAGE=1."""

import os

import pytest

import shim_client


@pytest.fixture
def cov_project(tmp_path):
    return shim_client.copy_fixture("coverage_project", tmp_path)


def start(spawn, root, extra_env=None):
    worker = spawn(root, "--restore", env=extra_env)
    worker.ready()
    return worker


def test_without_line_tracing_the_whole_import_graph_counts(cov_project, spawn):
    worker = start(spawn, cov_project)
    answer = worker.run("test_cov.py::test_uses_double")
    assert set(answer["coverage"]) >= {"test_cov.py", "lib/__init__.py", "lib/used.py", "lib/unused.py"}
    assert "fake_site/coverage/tracer.py" not in answer["coverage"]


@pytest.mark.parametrize("tracer", ["c-tracer", "settrace"])
def test_with_line_tracing_only_what_ran(cov_project, spawn, tracer):
    env = {"VARNOSET_COVERAGE": "1"}
    if tracer == "settrace":
        env["PYTHONPATH"] = os.path.join(cov_project, "fake_site")
    worker = start(spawn, cov_project, env)
    for flags in ({}, {"force_no_fork": True}):
        answer = worker.run("test_cov.py::test_uses_double", **flags)
        coverage = answer["coverage"]
        assert answer["outcome"] == "passed"
        # The test's own file and the module it imports directly are always there; lib/used.py because its
        # code ran, with the lines that ran; lib/unused.py never ran, so an edit there does not concern it.
        assert "lib/__init__.py" in coverage
        assert coverage["lib/used.py"] == [2]
        assert 5 in coverage["test_cov.py"]
        assert "lib/unused.py" not in coverage
        # test_cov.py imports lib.lazy itself (inside a test): named, but nothing in it ran for this test.
        assert coverage["lib/lazy.py"] == []

    # A module first imported during the test counts with its module code (in a fork, so that the
    # in-process run after it imports it afresh too).
    for flags in ({}, {"force_no_fork": True}):
        answer = worker.run("test_cov.py::test_imports_lazily", **flags)
        assert answer["coverage"]["lib/lazy.py"] == [1, 4, 5]


@pytest.mark.parametrize("tracing", [False, True])
@pytest.mark.parametrize("node_id, data_file", [
    # Read while the module is imported (its parametrisation comes from it).
    ("tests/test_cases.py::test_case_is_positive", "tests/cases.json"),
    # Read by the test while it runs.
    ("tests/test_expected.py::test_expected_text", "tests/expected.txt"),
])
def test_a_data_file_the_project_reads_is_a_touched_file(tmp_path, spawn, node_id, data_file, tracing):
    root = shim_client.copy_fixture("data_files_project", tmp_path)
    worker = start(spawn, root, {"VARNOSET_COVERAGE": "1"} if tracing else None)
    for flags in ({}, {"force_no_fork": True}):
        answer = worker.run(node_id, **flags)
        answers = answer.get("variants") or [answer]
        for one in answers:
            assert one["outcome"] == "passed", one
            assert data_file in one["coverage"], one["coverage"]
            # Only the file it read: not the other test's data, not a compiled file.
            others = {"tests/cases.json", "tests/expected.txt"} - {data_file}
            assert not others & set(one["coverage"])
            assert not any(dep.endswith(".pyc") for dep in one["coverage"])
