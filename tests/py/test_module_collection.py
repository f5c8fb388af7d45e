"""The worker's view of the collector's rule, in this process: which files are test files (with the
project's python_files), the ids a scan makes of a source, and the node id helpers."""

import os

import pytest

import shim_client

collection = shim_client.worker_module("collection")


def _scan(source):
    return collection.scan_test_source("t.py", source)


@pytest.mark.parametrize("name, source, expected", [
    ("functions at the top only",
     "def test_a():\n    def test_inner():\n        pass\nasync def test_b():\n    pass\ndef helper():\n    pass\n",
     [("t.py::test_a", "function"), ("t.py::test_b", "function")]),
    ("a test class's methods",
     "class TestA:\n    def test_x(self):\n        pass\n    def helper(self):\n        pass\n"
     "    async def test_y(self):\n        pass\n",
     [("t.py::TestA::test_x", "class_method"), ("t.py::TestA::test_y", "class_method")]),
    ("a unittest case, whatever its name",
     "import unittest\nclass Checks(unittest.TestCase):\n    def test_x(self):\n        pass\n",
     [("t.py::Checks::test_x", "unittest_method")]),
    ("a test class with a base of the project's",
     "class TestA(Base):\n    def test_x(self):\n        pass\n",
     [("t.py::TestA", "inherited_methods"), ("t.py::TestA::test_x", "class_method")]),
    ("known bases and keyword arguments are no unknown base",
     "class TestA(object, metaclass=Meta):\n    def test_x(self):\n        pass\n",
     [("t.py::TestA::test_x", "class_method")]),
    ("a class of another name with a base and tests",
     "class Mixin(Base):\n    def test_x(self):\n        pass\ndef test_after():\n    pass\n",
     [("t.py::Mixin", "unresolved_class"), ("t.py::test_after", "function")]),
    ("a class of another name with a base and tests, at the end of the file",
     "class Mixin(Base):\n    def test_x(self):\n        pass\n",
     [("t.py::Mixin", "unresolved_class")]),
    ("a class of another name without tests",
     "class Mixin(Base):\n    def helper(self):\n        pass\nclass Plain:\n    def test_x(self):\n        pass\n",
     []),
    ("a function after the class ends",
     "class TestA:\n    def test_x(self):\n        pass\ndef test_top():\n    pass\n",
     [("t.py::TestA::test_x", "class_method"), ("t.py::test_top", "function")]),
    # As the engine's collector has them: a nested class is not opened, its methods count as the outer one's.
    ("a class nested in a test class is not opened",
     "class TestA:\n    class TestInner:\n        def test_deep(self):\n            pass\n    def test_x(self):\n"
     "        pass\n",
     [("t.py::TestA::test_deep", "class_method"), ("t.py::TestA::test_x", "class_method")]),
    ("definitions inside a string are text",
     'def test_a():\n    """\ndef test_fake():\n    """\ndef test_b():\n    pass\n'
     "X = '''\ndef test_also_fake():\n'''\n",
     [("t.py::test_a", "function"), ("t.py::test_b", "function")]),
    ("a byte order mark and CRLF lines",
     "\ufeffdef test_a():\r\n    pass\r\nclass TestB:\r\n    def test_c(self):\r\n        pass\r\n",
     [("t.py::test_a", "function"), ("t.py::TestB::test_c", "class_method")]),
    ("comments and blank lines do not end a class",
     "class TestA:\n\n# a comment at column 0\n    def test_x(self):\n        pass\n",
     [("t.py::TestA::test_x", "class_method")]),
    ("white space the engine counts",
     "class TestA:\n\u3000def test_x(self):\n\u3000\u3000pass\n",
     [("t.py::TestA::test_x", "class_method")]),
    ("a def at class level closes the class",
     "class TestA:\n    pass\ndef helper(): pass\n    def test_y(self): pass\n", []),
    ("a class header split over lines is no class line",
     "class TestA(\n        Base):\n    def test_m(self): pass\n", []),
    ("a parenthesis in the base list", "class TestA(Base(1)):\n    def test_m(self): pass\n", []),
    ("an empty file", "", []),
])
def test_scan_makes_the_collectors_ids(name, source, expected):
    assert _scan(source) == expected


@pytest.mark.parametrize("name, globs, is_test", [
    ("test_a.py", collection._DEFAULT_GLOBS, True),
    ("a_test.py", collection._DEFAULT_GLOBS, True),
    ("test_.py", collection._DEFAULT_GLOBS, True),
    ("testa.py", collection._DEFAULT_GLOBS, False),
    ("test_a.pyc", collection._DEFAULT_GLOBS, False),
    ("Test_a.py", collection._DEFAULT_GLOBS, False),  # case matters
    ("check_a.py", ("check_*.py",), True),
    ("test_a.py", ("check_*.py",), False),
    ("check_a.txt", ("check_*",), False),  # only Python files, whatever the glob
])
def test_is_test_file_name(name, globs, is_test):
    assert collection.is_test_file_name(name, globs) is is_test


DEFAULT = ("test_*.py", "*_test.py")


@pytest.mark.parametrize("name, files, globs", [
    ("no configuration", {}, DEFAULT),
    ("pytest.ini", {"pytest.ini": "[pytest]\npython_files = check_*.py\n"}, ("check_*.py",)),
    ("pytest.ini wins even without its section",
     {"pytest.ini": "# empty\n", "tox.ini": "[pytest]\npython_files = t_*.py\n"}, DEFAULT),
    ("several globs over continuation lines",
     {"tox.ini": "[pytest]\npython_files = a_*.py\n    b_*.py\tc_*.py\nother = 1\n"},
     ("a_*.py", "b_*.py", "c_*.py")),
    ("a colon as separator", {"tox.ini": "[pytest]\npython_files: x_*.py\n"}, ("x_*.py",)),
    ("tox.ini without a [pytest] section gives way to setup.cfg",
     {"tox.ini": "[tox]\nenvlist = py3\n", "setup.cfg": "[tool:pytest]\npython_files = s_*.py\n"}, ("s_*.py",)),
    ("the key of another section is not read",
     {"setup.cfg": "[flake8]\npython_files = no_*.py\n[tool:pytest]\naddopts = -q\n"}, DEFAULT),
    ("pyproject.toml, a list",
     {"pyproject.toml": "[tool.pytest.ini_options]\npython_files = [\n  'p_*.py',  # one\n  \"q_*.py\",\n]\n"},
     ("p_*.py", "q_*.py")),
    ("pyproject.toml, a string of words",
     {"pyproject.toml": "[tool.pytest.ini_options]\npython_files = \"p_*.py q_*.py\"\n"}, ("p_*.py", "q_*.py")),
    ("pyproject.toml without the section gives way to tox.ini",
     {"pyproject.toml": "[tool.black]\n", "tox.ini": "[pytest]\npython_files = t_*.py\n"}, ("t_*.py",)),
    ("pyproject.toml's section without the key stops the search",
     {"pyproject.toml": "[tool.pytest.ini_options]\naddopts = '-q'\n",
      "tox.ini": "[pytest]\npython_files = t_*.py\n"}, DEFAULT),
    ("quotes in an ini value are split off as pytest splits them",
     {"tox.ini": "[pytest]\npython_files = 'q_*.py'\n"}, ("q_*.py",)),
    ("a toml string's escapes are read",
     {"pyproject.toml": "[tool.pytest.ini_options]\npython_files = [\"a\\\\b.py\"]\n"}, ("a\\b.py",)),
])
def test_test_file_globs_come_from_the_file_pytest_reads(tmp_path, name, files, globs):
    for file_name, text in files.items():
        (tmp_path / file_name).write_text(text)
    assert tuple(collection.test_file_globs(str(tmp_path))) == globs


def test_find_test_files_walks_the_tree_in_byte_order_and_skips_tool_directories(tmp_path):
    for rel in ["test_b.py", "pkg/test_a.py", "pkg/helper.py", "Z/test_z.py", "a_test.py",
                ".git/test_x.py", "venv/test_x.py", "node_modules/test_x.py", "pkg/__pycache__/test_x.py",
                "deep/er/test_d.py"]:
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("")
    assert collection.find_test_files(str(tmp_path)) == [
        "Z/test_z.py", "a_test.py", "deep/er/test_d.py", "pkg/test_a.py", "test_b.py"]
    (tmp_path / "pytest.ini").write_text("[pytest]\npython_files = helper.py\n")
    assert collection.find_test_files(str(tmp_path)) == ["pkg/helper.py"]


@pytest.mark.parametrize("name, files, addopts, prefix, paths, globs", [
    ("--rootdir names the root: the configuration above gives testpaths",
     {"pytest.ini": "[pytest]\ntestpaths = tests/unit\n"}, "--rootdir .", "", ["tests/unit"], DEFAULT),
    ("--rootdir that is no folder leaves the rootdir where it was",
     {"proj/pytest.ini": "[pytest]\ntestpaths = tests\n"}, "--rootdir nowhere", "", ["tests"], DEFAULT),
    ("-c names a configuration beside the root's",
     {"proj/pytest.ini": "[pytest]\naddopts = tests/other\n",
      "proj/alt.ini": "[pytest]\ntestpaths = tests/unit\npython_files = t_*.py\n"},
     "-c alt.ini", "", ["tests/unit"], ("t_*.py",)),
    ("-c names a configuration above: its folder is the rootdir",
     {"alt.cfg": "[tool:pytest]\ntestpaths = tests\n"}, "-c ../alt.cfg", "proj/", [], DEFAULT),
    ("-o overrides testpaths and python_files",
     {"proj/pytest.ini": "[pytest]\ntestpaths = tests\n"}, "-o testpaths=tests/unit -opython_files=u_*.py",
     "", ["tests/unit"], ("u_*.py",)),
    ("-o overrides addopts",
     {"proj/pytest.ini": "[pytest]\naddopts = tests\n"}, "-o 'addopts=-q tests/unit'", "", ["tests/unit"],
     DEFAULT),
    ("the same options in the file's addopts change nothing",
     {"proj/pytest.ini": "[pytest]\naddopts = --rootdir=.. -c alt.ini -o testpaths=tests/unit\n",
      "proj/alt.ini": "[pytest]\ntestpaths = tests/unit\n"}, "", "", [], DEFAULT),
    ("values apart from their options are no paths",
     {"proj/pytest.ini": "[pytest]\naddopts = -k tests -m tests --deselect tests --ignore tests -p tests "
                         "--tb tests -W tests --pyargs tests/unit\n"}, "", "", ["tests/unit"], DEFAULT),
])
def test_pytest_addopts_places_the_configuration_and_the_rootdir(tmp_path, monkeypatch, name, files, addopts,
                                                                 prefix, paths, globs):
    """The worker's first guess at what pytest collects reads PYTEST_ADDOPTS as the engine's collector does."""
    for rel in ["proj/tests/unit/test_a.py", "proj/tests/other/test_b.py"]:
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text("")
    for file_name, text in files.items():
        (tmp_path / file_name).write_text(text)
    monkeypatch.setenv("PYTEST_ADDOPTS", addopts)
    root = str(tmp_path / "proj")
    rootdir = collection.project_config(root)[2]
    rel = os.path.relpath(root, rootdir)
    assert ("" if rel == "." or rel.startswith("..") else rel + "/") == prefix
    assert collection.selected_paths(root) == paths
    assert tuple(collection.test_file_globs(root)) == globs


@pytest.mark.parametrize("node_id, base, split, file_item", [
    ("a.py::t", "a.py::t", ("a.py", "t"), False),
    ("a.py::t[1]", "a.py::t", ("a.py", "t[1]"), False),
    ("a.py::C::t[x::y]", "a.py::C::t", ("a.py", "C::t[x::y]"), False),
    ("a.py::t[a[b]]", "a.py::t", ("a.py", "t[a[b]]"), False),
    ("dir[1]/a.py::t", "dir[1]/a.py::t", ("dir[1]/a.py", "t"), False),
    ("a.py", "a.py", ("a.py", ""), True),
])
def test_node_id_parts(node_id, base, split, file_item):
    assert collection.base_of(node_id) == base
    assert collection.split_node_id(node_id) == split
    assert collection.is_file_item(node_id) is file_item


@pytest.mark.parametrize("node_id, prefix, extends", [
    ("a.py::t[1]", "a.py::t", True),
    ("a.py::C::t", "a.py::C", True),
    ("a.py::t", "a.py::t", False),
    ("a.py::test_two", "a.py::test_t", False),
    ("b.py::t", "a.py::t", False),
])
def test_extends(node_id, prefix, extends):
    assert collection.extends(node_id, prefix) is extends


@pytest.mark.parametrize("node_id, covered", [
    ("a.py::t", True),
    ("a.py::t[1]", True),
    ("a.py::t[1][2]", True),
    ("a.py::C::m", True),
    ("a.py::C::m[x]", True),
    ("a.py::Cx::m", False),
    ("a.py::t2", False),
    ("a.py::u[t]", False),
    ("a.py", False),
])
def test_covered_by_a_scanned_id(node_id, covered):
    own = frozenset(["a.py::t", "a.py::C"])
    assert collection.covered(node_id, own) is covered


# (name, the file's next text): the scan cache answers from what the file holds now, whatever it held when
# it was first scanned.
RESCANS = [
    ("a test added", "def test_a():\n    pass\ndef test_b():\n    pass\n", {"t.py::test_a", "t.py::test_b"}),
    ("renamed, same size", "def test_z():\n    pass\n", {"t.py::test_z"}),
    ("emptied", "", set()),
]


@pytest.mark.parametrize("name, text, ids", RESCANS, ids=[r[0] for r in RESCANS])
def test_the_scan_cache_follows_the_file(tmp_path, name, text, ids):
    path = tmp_path / "t.py"
    path.write_text("def test_a():\n    pass\n")
    cache = collection.ScanCache()
    assert cache.ids(str(tmp_path), "t.py") == {"t.py::test_a"}
    before = os.stat(path).st_mtime_ns
    path.write_text(text)
    os.utime(path, ns=(before + 1_000_000, before + 1_000_000))  # a clock too coarse to tell is no excuse
    assert cache.ids(str(tmp_path), "t.py") == ids
    path.unlink()
    assert cache.ids(str(tmp_path), "t.py") == frozenset()
