"""Outcomes, variants, keywords, skip origins and touched files, with pytest's semantics."""

import pytest

# (node id, style, expected outcome, text the detail must contain)
PLAIN_CASES = [
    ("test_outcomes.py::test_pass", "function", "passed", ""),
    ("test_outcomes.py::test_fail", "function", "failed", "assert 2 == 3"),
    ("test_outcomes.py::test_skip", "function", "skipped", "not today"),
    ("test_outcomes.py::test_xfail", "function", "xfail", "known bug"),
    ("test_outcomes.py::test_xpass", "function", "xpass", "fixed already"),
    ("test_outcomes.py::test_xpass_strict", "function", "failed", "XPASS(strict)"),
    ("test_outcomes.py::test_setup_error", "function", "error", "fixture exploded"),
    # Its teardown's failure is an error of its own (the teardown cases below).
    ("test_outcomes.py::test_teardown_error", "function", "passed", ""),
    ("test_outcomes.py::test_fixture", "function", "passed", ""),
    ("test_outcomes.py::TestGroup::test_one", "class_method", "passed", ""),
    ("test_unittest_style.py::TestChild::test_own", "unittest_method", "passed", ""),
    ("test_unittest_style.py::TestSkipped::test_skipped", "unittest_method", "skipped", "unittest skip"),
    ("test_unittest_style.py::TestSkipped::test_expected", "unittest_method", "xfail", ""),
    ("pkg/sub/test_in_package.py::test_package_import", "function", "passed", ""),
    ("test_import_error.py::test_never", "function", "error", "a_module_nobody_has"),
]


@pytest.fixture(scope="module")
def worker(project):
    import shim_client
    w = shim_client.Worker(project, "--restore")
    w.ready()
    yield w
    w.kill()


@pytest.mark.parametrize("flags", [{}, {"force_no_fork": True}], ids=["fork", "in-process"])
def test_plain_outcomes(worker, flags):
    failures = []
    for node_id, style, outcome, text in PLAIN_CASES:
        answer = worker.run(node_id, style, **flags)
        if answer["outcome"] != outcome or text not in answer.get("detail", "") or answer.get("expanded"):
            failures.append((node_id, answer["outcome"], answer.get("detail", "")[:300]))
    assert not failures


def test_parametrized_variants(worker):
    answer = worker.run("test_outcomes.py::test_param", force_no_fork=True)
    assert answer["expanded"] is True
    got = [(v["node_id"], v["outcome"]) for v in answer["variants"]]
    assert got == [("test_outcomes.py::test_param[1-2]", "passed"),
                   ("test_outcomes.py::test_param[2-4]", "passed"),
                   ("test_outcomes.py::test_param[3-7]", "failed")]
    for variant in answer["variants"]:
        assert isinstance(variant["duration_ms"], int)
        assert "test_outcomes.py" in variant["coverage"]
        assert variant["node_id"].split("::")[-1] in variant["keywords"]
    assert "assert (3 * 2) == 7" in answer["variants"][2]["detail"]


def test_inherited_methods_only_returns_what_the_class_inherits(worker):
    answer = worker.run("test_unittest_style.py::TestChild", "inherited_methods")
    got = sorted((v["node_id"], v["outcome"]) for v in answer["variants"])
    assert answer["expanded"] is True
    assert got == [("test_unittest_style.py::TestChild::test_inherited", "passed"),
                   ("test_unittest_style.py::TestChild::test_inherited_fail", "failed")]


def test_unresolved_class_that_is_not_a_test_class_expands_to_nothing(worker):
    answer = worker.run("test_unittest_style.py::Plain", "unresolved_class")
    assert answer["expanded"] is True
    assert answer["variants"] == []


def test_unresolved_class_returns_what_pytest_collects(tmp_path, spawn):
    (tmp_path / "test_mixed.py").write_text(
        "import unittest\n\n"
        "class Mixin:\n"
        "    def test_m(self):\n"
        "        assert True\n\n"
        "class Case(Mixin, unittest.TestCase):\n"
        "    def test_own(self):\n"
        "        pass\n")
    worker = spawn(tmp_path, "--restore")
    worker.ready()
    answer = worker.run("test_mixed.py::Case", "unresolved_class")
    assert sorted(v["node_id"] for v in answer["variants"]) == ["test_mixed.py::Case::test_m",
                                                               "test_mixed.py::Case::test_own"]


@pytest.mark.parametrize("node_id,reason", [
    ("test_modskip.py::test_never", "whole module skipped"),
    ("test_importorskip.py::test_never", "a_module_nobody_has"),
])
def test_module_level_skip_names_its_origin(worker, node_id, reason):
    answer = worker.run(node_id)
    assert answer["outcome"] == "skipped"
    assert reason in answer["detail"]
    assert answer["skip_origin"] == node_id.split("::")[0]
    assert not answer.get("expanded")


def test_skip_origin_is_the_module_whose_import_skipped(tmp_path, spawn):
    (tmp_path / "needs_thing.py").write_text(
        "import pytest\npytest.importorskip('a_module_nobody_has')\n")
    (tmp_path / "test_uses_helper.py").write_text("import needs_thing\n\ndef test_x():\n    pass\n")
    worker = spawn(tmp_path, "--restore")
    worker.ready()
    answer = worker.run("test_uses_helper.py::test_x")
    assert answer["outcome"] == "skipped"
    assert answer["skip_origin"] == "needs_thing.py"
    assert {"test_uses_helper.py", "needs_thing.py"} <= set(answer["coverage"])


def test_import_error_depends_on_the_whole_import_graph(tmp_path, spawn):
    (tmp_path / "deep.py").write_text("raise ImportError('deep is broken')\n")
    (tmp_path / "middle.py").write_text("import deep\n")
    (tmp_path / "test_imports_broken.py").write_text("import middle\n\ndef test_x():\n    pass\n")
    worker = spawn(tmp_path, "--restore", env={"VARNOSET_COVERAGE": "1"})
    worker.ready()
    answer = worker.run("test_imports_broken.py::test_x")
    assert answer["outcome"] == "error"
    assert "deep is broken" in answer["detail"]
    assert {"test_imports_broken.py", "middle.py", "deep.py"} <= set(answer["coverage"])


def test_keywords_are_what_pytest_k_matches(worker):
    answer = worker.run("test_outcomes.py::TestGroup::test_slow", "class_method")
    keywords = set(answer["keywords"])
    assert {"test_outcomes.py", "TestGroup", "test_slow", "slow"} <= keywords
    answer = worker.run("pkg/sub/test_in_package.py::test_package_import")
    assert {"sub", "test_in_package.py", "test_package_import"} <= set(answer["keywords"])


def test_touched_files_without_line_tracing(worker):
    answer = worker.run("pkg/sub/test_in_package.py::test_package_import")
    touched = set(answer["coverage"])
    # Its own file, every conftest above it, the configuration, and the project modules it imports.
    assert {"pkg/sub/test_in_package.py", "conftest.py", "pkg/conftest.py", "pytest.ini",
            "pkg/__init__.py", "pkg/sub/__init__.py", "pkg/sub/impl.py"} <= touched
    assert "helpers.py" not in touched
    assert all(not key.startswith("/") for key in touched)


def test_failure_detail_carries_captured_output(tmp_path, spawn):
    (tmp_path / "test_noisy.py").write_text("def test_n():\n    print('the-printed-line')\n    assert 0\n")
    worker = spawn(tmp_path, "--restore")
    worker.ready()
    answer = worker.run("test_noisy.py::test_n", force_no_fork=True)
    assert answer["outcome"] == "failed"
    assert "the-printed-line" in answer["detail"]


def test_conftest_error_is_reported_for_every_test(tmp_path, spawn):
    (tmp_path / "conftest.py").write_text("raise RuntimeError('conftest is broken')\n")
    (tmp_path / "test_a.py").write_text("def test_a():\n    pass\n")
    worker = spawn(tmp_path, "--restore")
    worker.ready()
    answer = worker.run("test_a.py::test_a")
    assert answer["outcome"] == "error"
    assert "conftest is broken" in answer["detail"]


def test_project_addopts_plugins_and_ini_are_honoured(tmp_path, spawn):
    (tmp_path / "myplugin.py").write_text(
        "import pytest\n\n"
        "@pytest.fixture\n"
        "def from_plugin():\n"
        "    return 7\n")
    (tmp_path / "pytest.ini").write_text("[pytest]\naddopts = -p myplugin\nfilterwarnings = error\n")
    (tmp_path / "test_p.py").write_text(
        "import warnings\n\n"
        "def test_uses_plugin(from_plugin):\n"
        "    assert from_plugin == 7\n\n"
        "def test_warning_is_error():\n"
        "    warnings.warn('boom', UserWarning)\n")
    worker = spawn(tmp_path, "--restore")
    worker.ready()
    assert worker.run("test_p.py::test_uses_plugin")["outcome"] == "passed"
    assert worker.run("test_p.py::test_warning_is_error")["outcome"] == "failed"


def test_package_root_puts_its_parent_on_sys_path(tmp_path, spawn):
    root = tmp_path / "mypkg"
    (root / "tests").mkdir(parents=True)
    (root / "__init__.py").write_text("VALUE = 5\n")
    (root / "tests" / "__init__.py").write_text("")
    (root / "tests" / "test_in_pkg.py").write_text(
        "import sys, os\nimport mypkg\n\n"
        "def test_import():\n"
        "    assert mypkg.VALUE == 5\n"
        "    assert __name__ == 'mypkg.tests.test_in_pkg'\n"
        "    here = os.path.dirname(os.path.abspath(mypkg.__file__))\n"
        "    assert here not in [os.path.abspath(p) for p in sys.path if p]\n")
    worker = spawn(root, "--restore")
    worker.ready()
    answer = worker.run("tests/test_in_pkg.py::test_import")
    assert answer["outcome"] == "passed", answer.get("detail")
    assert "__init__.py" in answer["coverage"]


def test_project_addopts_asking_for_xdist_workers_still_run_here(tmp_path, spawn):
    pytest.importorskip("xdist")
    (tmp_path / "pytest.ini").write_text("[pytest]\naddopts = -n 2 --dist load\n")
    (tmp_path / "test_x.py").write_text("import os\n\ndef test_here():\n    assert 'PYTEST_XDIST_WORKER' not in os.environ\n")
    worker = spawn(tmp_path, "--restore")
    worker.ready()
    assert worker.run("test_x.py::test_here", force_no_fork=True)["outcome"] == "passed"


def _durations(record):
    return record.get("duration_ms"), record.get("duration_us")


@pytest.mark.parametrize("flags", [{}, {"force_no_fork": True}], ids=["fork", "in-process"])
def test_durations_come_in_microseconds_beside_whole_milliseconds(worker, flags):
    # Quick tests take well under a millisecond: only the microseconds tell them apart.
    plain = worker.run("test_outcomes.py::test_pass", **flags)
    records = [plain] + worker.run("test_outcomes.py::test_param", **flags)["variants"]
    for record in records:
        ms, us = _durations(record)
        assert isinstance(us, int) and us > 0, record
        assert ms == us // 1000, record


# (fixture, node id, the answer's outcome, text of its detail, text of its teardown error or None)
TEARDOWN_CASES = [
    ("teardown_fail_project", "tests/test_teardown.py::test_fails_and_teardown_fails", "failed", "assert 1 == 2",
     "teardown broke"),
    ("teardown_fail_project", "tests/test_teardown.py::test_setup_fails_and_teardown_fails", "error", "setup broke",
     "teardown broke"),
    ("teardown_fail_project", "tests/test_teardown.py::test_passes", "passed", "", None),
    ("teardown_after_pass_project", "tests/test_teardown_after.py::test_passes_and_teardown_fails", "passed", "",
     "teardown broke"),
    ("teardown_after_pass_project", "tests/test_teardown_after.py::test_skips_and_teardown_fails", "skipped",
     "skipped in its body", "teardown broke"),
    ("teardown_after_pass_project", "tests/test_teardown_after.py::test_passes", "passed", "", None),
]


@pytest.mark.parametrize("flags", [{}, {"force_no_fork": True}], ids=["fork", "in-process"])
def test_a_teardown_that_fails_after_the_test_had_its_outcome_is_told_apart(tmp_path, spawn, flags):
    # pytest reports and counts it as an error of its own beside the test's outcome: the answer carries its
    # text apart, and the outcome and its detail stay the test's.
    import shim_client
    workers = {}
    for fixture in ("teardown_fail_project", "teardown_after_pass_project"):
        workers[fixture] = spawn(shim_client.copy_fixture(fixture, tmp_path), "--restore")
        workers[fixture].ready()
    for fixture, node_id, outcome, detail, teardown in TEARDOWN_CASES:
        worker = workers[fixture]
        answer = worker.run(node_id, **flags)
        assert answer["outcome"] == outcome, answer
        assert detail in answer.get("detail", ""), answer
        if teardown is None:
            assert "teardown_error" not in answer
        else:
            assert teardown in answer["teardown_error"]
            assert teardown not in answer.get("detail", "")
    answer = workers["teardown_fail_project"].run("tests/test_teardown.py::test_variant_fails_and_teardown_fails",
                                                  **flags)
    assert [(v["outcome"], "teardown broke" in v.get("teardown_error", "")) for v in answer["variants"]] == \
        [("failed", True), ("failed", True)]
    answer = workers["teardown_after_pass_project"].run(
        "tests/test_teardown_after.py::test_variant_passes_and_teardown_fails", **flags)
    assert [(v["outcome"], "teardown broke" in v.get("teardown_error", "")) for v in answer["variants"]] == \
        [("passed", True), ("passed", True)]
