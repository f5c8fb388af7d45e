"""-k, -m and --strict-markers with pytest's meaning; varnoset tags."""

import pytest

MARKS = ["test_marks.py::test_slow_one", "test_marks.py::test_db_one", "test_marks.py::test_tagged",
         "test_marks.py::test_plain_name"]


def selected(worker, node_ids):
    kept = []
    for node_id in node_ids:
        answer = worker.run(node_id, force_no_fork=True)
        if answer.get("expanded") and not answer.get("variants"):
            continue
        assert answer["outcome"] == "passed", answer
        kept.append(node_id.split("::")[-1])
    return kept


@pytest.mark.parametrize("env,expected", [
    ({"VARNOSET_MARKER_EXPR": "slow"}, ["test_slow_one"]),
    ({"VARNOSET_MARKER_EXPR": "not slow and not db"}, ["test_tagged", "test_plain_name"]),
    ({"VARNOSET_MARKER_EXPR": "tagged"}, ["test_tagged"]),
    ({"VARNOSET_KEYWORD_EXPR": "plain or DB"}, ["test_db_one", "test_plain_name"]),
    ({"VARNOSET_KEYWORD_EXPR": "test_marks.py and not slow"}, ["test_db_one", "test_tagged", "test_plain_name"]),
    ({"VARNOSET_KEYWORD_EXPR": ""}, ["test_slow_one", "test_db_one", "test_tagged", "test_plain_name"]),
    ({"VARNOSET_KEYWORD_EXPR": "tagged", "VARNOSET_MARKER_EXPR": "tagged"}, ["test_tagged"]),
    # pytest strips -k before it reads it, and a blank -k selects everything; -m it reads as it stands, and
    # an expression of blanks alone matches nothing.
    ({"VARNOSET_KEYWORD_EXPR": "   "}, ["test_slow_one", "test_db_one", "test_tagged", "test_plain_name"]),
    ({"VARNOSET_MARKER_EXPR": "   "}, []),
], ids=["m-slow", "m-not", "m-varnoset-tag", "k-or-case", "k-file-name", "k-empty", "k-and-m", "k-blank",
        "m-blank"])
def test_selection_from_environment(project, spawn, env, expected):
    worker = spawn(project, "--restore", env=env)
    worker.ready()
    assert selected(worker, MARKS) == expected


def test_deselected_variants_are_left_out(project, spawn):
    worker = spawn(project, "--restore", env={"VARNOSET_KEYWORD_EXPR": "2-4 or 3-7"})
    worker.ready()
    answer = worker.run("test_outcomes.py::test_param")
    assert [v["node_id"] for v in answer["variants"]] == ["test_outcomes.py::test_param[2-4]",
                                                         "test_outcomes.py::test_param[3-7]"]


def test_bad_expression_is_an_error(project, spawn):
    worker = spawn(project, "--restore", env={"VARNOSET_KEYWORD_EXPR": "a and"})
    worker.ready()
    answer = worker.run("test_marks.py::test_plain_name")
    assert answer["outcome"] == "error"
    assert "Wrong expression passed to '-k'" in answer["detail"]


def test_user_marker_replaces_project_addopts(tmp_path, spawn):
    (tmp_path / "pytest.ini").write_text("[pytest]\naddopts = -m 'not slow'\nmarkers =\n    slow: slow\n")
    (tmp_path / "test_s.py").write_text(
        "import pytest\n\n@pytest.mark.slow\ndef test_slow():\n    pass\n\ndef test_fast():\n    pass\n")
    worker = spawn(tmp_path, "--restore")
    worker.ready()
    assert selected(worker, ["test_s.py::test_slow", "test_s.py::test_fast"]) == ["test_fast"]
    worker = spawn(tmp_path, "--restore", env={"VARNOSET_MARKER_EXPR": "slow"})
    worker.ready()
    assert selected(worker, ["test_s.py::test_slow", "test_s.py::test_fast"]) == ["test_slow"]


def test_strict_markers(project, spawn):
    worker = spawn(project, "--restore", env={"VARNOSET_STRICT_MARKERS": "1"})
    worker.ready()
    answer = worker.run("test_strict_unknown.py::test_neighbour")
    assert answer["outcome"] == "error"
    assert "'nobody_declared_this' not found in `markers` configuration option" in answer["detail"]
    # test_marks.py uses an undeclared varnoset tag: the whole module is refused, as pytest refuses it.
    answer = worker.run("test_marks.py::test_tagged")
    assert answer["outcome"] == "error"
    assert "'undeclared'" in answer["detail"]
    assert worker.run("test_outcomes.py::TestGroup::test_slow", "class_method")["outcome"] == "passed"
    # A tag declared with varnoset.mark.register() in the conftest is accepted.
    assert worker.run("test_registered_tag.py::test_registered")["outcome"] == "passed"


def test_strict_markers_off_runs_everything(project, spawn):
    worker = spawn(project, "--restore")
    worker.ready()
    assert worker.run("test_strict_unknown.py::test_unknown_mark")["outcome"] == "passed"


def test_k_matches_directories_below_the_root(tmp_path, spawn):
    (tmp_path / "tests" / "unit").mkdir(parents=True)
    (tmp_path / "tests" / "other").mkdir(parents=True)
    (tmp_path / "tests" / "unit" / "test_u.py").write_text("def test_a():\n    pass\n")
    (tmp_path / "tests" / "other" / "test_o.py").write_text("def test_b():\n    pass\n")
    worker = spawn(tmp_path, "--restore", env={"VARNOSET_KEYWORD_EXPR": "unit"})
    worker.ready()
    answer = worker.run("tests/unit/test_u.py::test_a")
    assert answer["outcome"] == "passed"
    assert {"tests", "unit"} <= set(answer["keywords"])
    assert worker.run("tests/other/test_o.py::test_b")["variants"] == []
