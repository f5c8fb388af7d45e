"""The installable package puts a real copy of the worker script where the programs look for it."""

import os
import shutil
import subprocess

import pytest

import shim_client

# What the programs run to find the script (the lookup of an installed package's _shim/shim.py).
FIND_SHIM = (
    "import importlib.util, pathlib, sys\n"
    "spec = importlib.util.find_spec('varnoset')\n"
    "if spec is not None and spec.origin:\n"
    "    p = pathlib.Path(spec.origin).with_name('_shim') / 'shim.py'\n"
    "    if p.exists():\n"
    "        sys.stdout.write(str(p))\n"
)


def test_pip_install_puts_a_real_shim_beside_the_package(tmp_path):
    source = tmp_path / "src"
    shutil.copytree(os.path.join(shim_client.REPO, "py-shim"), source, symlinks=True,
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    target = tmp_path / "site"
    subprocess.run([shim_client.PYTHON, "-m", "pip", "install", "--no-build-isolation", "--no-deps", "--no-index",
                    "--target", str(target), "-q", str(source)], check=True, capture_output=True,
                   env=shim_client.worker_env({"PIP_DISABLE_PIP_VERSION_CHECK": "1"}), cwd=str(tmp_path))
    installed = target / "varnoset" / "_shim" / "shim.py"
    assert installed.is_file() and not installed.is_symlink()
    with open(installed, "rb") as a, open(shim_client.SHIM, "rb") as b:
        assert a.read() == b.read()
    found = subprocess.run([shim_client.PYTHON, "-c", FIND_SHIM], capture_output=True, text=True,
                           env=shim_client.worker_env({"PYTHONPATH": str(target)}), cwd=str(tmp_path))
    assert found.stdout == str(installed)


def test_the_package_link_points_at_the_one_script():
    link = os.path.join(shim_client.REPO, "py-shim", "varnoset", "_shim", "shim.py")
    assert os.path.samefile(link, shim_client.SHIM)


SHADOW_IDS = ["test_own_modules.py::test_imports_the_projects_own_modules",
              "test_own_modules.py::test_the_workers_modules_are_not_importable_by_bare_names"]


@pytest.mark.parametrize("mode", ["fork", "in-process", "no-pytest", "sub-interpreter"])
def test_the_worker_package_never_shadows_the_projects_modules(tmp_path, spawn, mode):
    root = shim_client.copy_fixture("shadow_project", tmp_path)
    if mode == "sub-interpreter":
        pytest.importorskip("_xxsubinterpreters")
        worker = spawn(root, "--subinterp", "--pool-size", "1")
        worker.ready()
        worker.send({"batch": [{"deadline_ms": 60000, "node_id": node_id, "style": "function"}
                               for node_id in SHADOW_IDS]})
        answers = worker.recv(timeout=120)["results"]
    else:
        env = {"PYTHONPATH": os.path.join(shim_client.FIXTURES, "plain_project", "fake_site")} \
            if mode == "no-pytest" else None
        worker = spawn(root, "--restore", env=env)
        worker.ready()
        answers = [worker.run(node_id, force_no_fork=mode == "in-process") for node_id in SHADOW_IDS]
    assert [(a["node_id"], a["outcome"]) for a in answers] == [(node_id, "passed") for node_id in SHADOW_IDS], \
        [a.get("detail") for a in answers]
