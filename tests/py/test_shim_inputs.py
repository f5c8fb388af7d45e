"""What a test used beyond the project's sources reaches its touched files as the engine compares it: a
folder it listed ("dir/"), a path it only checked ("?path"), a file or module outside the project (its
absolute path), and an input nobody can see ("!process", "!native", "!sqlite"). Code of the
interpreter's installation, pytest and the worker itself are nobody's inputs."""

import os
import sqlite3
import sys
import sysconfig

import pytest

import shim_client


@pytest.fixture
def project(tmp_path):
    root = shim_client.copy_fixture("hidden_inputs_project", tmp_path)
    outside = os.path.join(str(tmp_path), "outside")
    os.mkdir(outside)
    with open(os.path.join(outside, "value.txt"), "w") as handle:
        handle.write("ok\n")
    with open(os.path.join(outside, "outside_mod.py"), "w") as handle:
        handle.write("X = 1\n")
    with open(os.path.join(outside, "reader_data.txt"), "w") as handle:
        handle.write("ok\n")
    with open(os.path.join(outside, "outside_reader.py"), "w") as handle:
        handle.write("import os\nwith open(os.path.join(os.path.dirname(__file__), 'reader_data.txt')) as f:\n"
                     "    TEXT = f.read().strip()\n")
    os.mkdir(os.path.join(outside, "outside_pkg"))
    for name, text in (("__init__.py", ""), ("res.txt", "ok\n")):
        with open(os.path.join(outside, "outside_pkg", name), "w") as handle:
            handle.write(text)
    os.symlink("size.bin", os.path.join(root, "link"))
    connection = sqlite3.connect(os.path.join(root, "rows.db"))
    connection.execute("create table t(x)")
    connection.execute("insert into t values (1)")
    connection.commit()
    connection.close()
    return root


def _outside(root, name):
    return os.path.join(os.path.dirname(root), "outside", name)


# (node id, the input its touched files must name: a text, or a function of the root giving it)
CASES = [
    ("tests/test_listing.py::test_listdir", "data/"),
    ("tests/test_listing.py::test_scandir", "data/"),
    ("tests/test_listing.py::test_glob", "data/"),
    ("tests/test_listing.py::test_walk", "data/"),
    ("tests/test_listing.py::test_pathlib_iterdir", "data/"),
    ("tests/test_checks.py::test_flag_is_absent", "?flag"),
    ("tests/test_checks.py::test_size", "?size.bin"),
    ("tests/test_checks.py::test_marker_is_no_file", "?marker"),
    ("tests/test_checks.py::test_access_flag_is_absent", "?access_flag"),
    ("tests/test_checks.py::test_link_names_size_bin", "?link"),
    ("tests/test_import_checks.py::test_flag_absent_at_import", "?import_flag"),
    ("tests/test_outside.py::test_outside_file", lambda root: _outside(root, "value.txt")),
    ("tests/test_outside_import.py::test_outside_data_read_at_import",
     lambda root: _outside(root, "reader_data.txt")),
    ("tests/test_outside.py::test_outside_module", lambda root: _outside(root, "outside_mod.py")),
    ("tests/test_resources.py::test_pkgutil_data", lambda root: _outside(root, "outside_pkg/res.txt")),
    ("tests/test_resources.py::test_resources_read_text", lambda root: _outside(root, "outside_pkg/res.txt")),
    ("tests/test_resources.py::test_source_read_as_text", "template.py"),
    ("tests/test_process.py::test_subprocess_reads", "!process"),
    ("tests/test_process.py::test_system_checks", "!process"),
    ("tests/test_native.py::test_ctypes_access", "!native"),
    ("tests/test_native.py::test_sqlite_rows", "!sqlite"),
]

_INSTALLED = tuple(os.path.realpath(p) for p in sysconfig.get_paths().values()) + (
    os.path.realpath(sys.prefix) + "/lib/",)


def _foreign(dep):
    """An input the worker must leave out: installed code, pytest, the worker itself."""
    path = dep.lstrip("?")
    return path.startswith("/") and (path.startswith(_INSTALLED) or "_varnoset_worker" in path
                                     or "site-packages" in path or "dist-packages" in path)


@pytest.mark.parametrize("tracing", [False, True])
@pytest.mark.parametrize("node_id, expected", CASES, ids=[case[0].split("::")[1] for case in CASES])
def test_each_hidden_input_is_named(project, spawn, node_id, expected, tracing):
    env = {"VARNOSET_COVERAGE": "1"} if tracing else None
    worker = spawn(project, "--restore", env=env)
    worker.ready()
    want = expected(project) if callable(expected) else expected
    for flags in ({"force_no_fork": True}, {}):
        answer = worker.run(node_id, **flags)
        assert answer["outcome"] == "passed", answer
        coverage = answer["coverage"]
        assert want in coverage, (flags, sorted(coverage))
        assert not [dep for dep in coverage if _foreign(dep)], sorted(coverage)


def test_a_session_fixtures_reads_reach_every_test_that_uses_its_value(project, spawn):
    """The fixture reads shared.txt while the first test sets it up; the second, in the same process,
    gets the value ready-made and still depends on the file."""
    worker = spawn(project, "--restore")
    worker.ready()
    for node_id in ("tests/test_wide.py::test_shared_first", "tests/test_wide.py::test_shared_second"):
        answer = worker.run(node_id, force_no_fork=True)
        assert answer["outcome"] == "passed", answer
        assert "shared.txt" in answer["coverage"], (node_id, sorted(answer["coverage"]))


def test_a_test_with_no_hidden_input_names_none(project, spawn):
    worker = spawn(project, "--restore", env={"VARNOSET_COVERAGE": "1"})
    worker.ready()
    for flags in ({"force_no_fork": True}, {}):
        answer = worker.run("tests/test_env.py::test_hidden_mode", **flags)
        assert answer["outcome"] == "passed", answer
        assert sorted(answer["coverage"]) == ["pytest.ini", "tests/conftest.py", "tests/test_env.py"]


def test_what_a_test_writes_outside_the_project_is_its_own_output(tmp_path, spawn):
    root = tmp_path / "project"
    root.mkdir()
    (root / "test_out.py").write_text(
        "import os\n\n"
        "def test_round_trip(tmp_path):\n"
        "    path = tmp_path / 'made.txt'\n"
        "    path.write_text('x')\n"
        "    assert path.read_text() == 'x'\n"
        "    assert os.listdir(tmp_path) == ['made.txt']\n")
    worker = spawn(str(root), "--restore")
    worker.ready()
    answer = worker.run("test_out.py::test_round_trip", force_no_fork=True)
    assert answer["outcome"] == "passed", answer
    assert sorted(answer["coverage"]) == ["test_out.py"]
