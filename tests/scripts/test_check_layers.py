"""The layer check reads its rules from the page and reports each kind of misplaced file."""
import importlib.util
import pathlib

import pytest

_SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_layers.py"
_spec = importlib.util.spec_from_file_location("check_layers", _SCRIPT)
check_layers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_layers)

PAGE = """# Architecture
## The engine library: `engine/core/` (namespace x)

| folder   | holds | may include |
|----------|-------|-------------|
| `base/`  | a     | nothing     |
| `sys/`   | b     | base        |
| `run/`   | c     | everything above |

## The daemon library: `engine/daemon_lib/`

| folder    | holds | may include |
|-----------|-------|-------------|
| `state/`  | d     | `engine/core/` |
| `rpc/`    | e     | state, `engine/core/` |

## The programs

| folder    | holds | may include |
|-----------|-------|-------------|
| `cli/`    | f     | `engine/core/`, `engine/daemon_lib/` |
"""


def _project(tmp_path, files):
    (tmp_path / "ARCHITECTURE.md").write_text(PAGE)
    for rel, includes in files.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("".join(f'#include "{inc}"\n' for inc in includes))
    return tmp_path


@pytest.mark.parametrize(
    "files, expected",
    [
        ({"engine/core/sys/fd.cc": ["engine/core/base/check.h", "engine/core/sys/fd.h"]}, []),
        ({"engine/core/run/lane.cc": ["engine/core/sys/fd.h", "engine/core/base/x.h"]}, []),
        ({"engine/core/base/x.cc": ["engine/core/sys/fd.h"]}, ["engine/core/base/x.cc: includes"]),
        ({"engine/core/sys/x.cc": ["engine/core/run/lane.h"]}, ["engine/core/sys/x.cc: includes"]),
        ({"engine/daemon_lib/rpc/c.cc": ["engine/daemon_lib/state/s.h", "engine/core/run/l.h"]}, []),
        ({"engine/daemon_lib/state/s.cc": ["engine/daemon_lib/rpc/c.h"]},
         ["engine/daemon_lib/state/s.cc: includes"]),
        ({"engine/core/run/l.cc": ["engine/daemon_lib/state/s.h"]}, ["engine/core/run/l.cc: includes"]),
        ({"cli/main.cc": ["engine/daemon_lib/rpc/c.h", "gtest/gtest.h"]}, []),
        ({"engine/daemon_lib/loose.cc": []}, ["engine/daemon_lib/loose.cc: sits in the root"]),
        ({"engine/core/extra/y.cc": []}, ["engine/core/extra/y.cc: no layer"]),
    ],
    ids=["own and lower layer", "everything above", "base sees nothing", "no upward include",
         "named layer and other library", "no include of a later layer", "engine never sees daemon",
         "program sees both libraries", "file in a library root", "folder no table names"],
)
def test_reports_each_misplaced_file(tmp_path, files, expected):
    root = _project(tmp_path, files)
    layers, roots = check_layers.parse_layers(PAGE)
    bad = check_layers.check(str(root), layers, roots)
    assert len(bad) == len(expected), bad
    for line, prefix in zip(sorted(bad), sorted(expected)):
        assert line.startswith(prefix), line


def test_the_tree_of_this_project_holds():
    root = _SCRIPT.parents[1]
    assert check_layers.main(str(root)) == 0
