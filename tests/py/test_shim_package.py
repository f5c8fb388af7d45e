"""The installable package puts a real copy of the worker script, and of the package it loads, where the
programs look for it; the worker's package never shadows a project's own modules."""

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
    # The script's own package beside it: the same modules, as real files.
    package = installed.parent / "_varnoset_worker"
    assert package.is_dir() and not package.is_symlink()
    source = os.path.join(os.path.dirname(shim_client.SHIM), "_varnoset_worker")
    wanted = sorted(name for name in os.listdir(source) if name.endswith(".py"))
    assert sorted(p.name for p in package.glob("*.py")) == wanted
    for name in wanted:
        assert not (package / name).is_symlink()
        with open(package / name, "rb") as a, open(os.path.join(source, name), "rb") as b:
            assert a.read() == b.read(), name
    found = subprocess.run([shim_client.PYTHON, "-c", FIND_SHIM], capture_output=True, text=True,
                           env=shim_client.worker_env({"PYTHONPATH": str(target)}), cwd=str(tmp_path))
    assert found.stdout == str(installed)
    # And it works: the installed script runs tests, in a fork and in process.
    project = shim_client.copy_fixture("shim_project", tmp_path)
    worker = shim_client.Worker(project, "--restore", shim=installed)
    try:
        # The installed copy is the same tree, so it gives the engine the same version.
        frame = worker.ready()
        digest = subprocess.run([shim_client.PYTHON, str(package / "version.py")], capture_output=True,
                                text=True, check=True).stdout.strip()
        source_digest = subprocess.run(
            [shim_client.PYTHON, os.path.join(source, "version.py")], capture_output=True, text=True,
            check=True).stdout.strip()
        assert frame["version"] == digest == source_digest and len(digest) == 16
        got = [(node_id, flags, worker.run(node_id, **flags)["outcome"])
               for node_id in ("test_outcomes.py::test_pass", "test_outcomes.py::test_fail")
               for flags in ({}, {"force_no_fork": True})]
        assert [outcome for _, _, outcome in got] == ["passed", "passed", "failed", "failed"], got
        assert worker.close() == 0
    finally:
        worker.kill()


def test_the_package_links_point_at_the_one_script_and_its_package():
    shim_dir = os.path.join(shim_client.REPO, "py-shim", "varnoset", "_shim")
    assert os.path.samefile(os.path.join(shim_dir, "shim.py"), shim_client.SHIM)
    assert os.path.samefile(os.path.join(shim_dir, "_varnoset_worker"),
                            os.path.join(os.path.dirname(shim_client.SHIM), "_varnoset_worker"))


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
