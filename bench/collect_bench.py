#!/usr/bin/env python3
"""Times `varnoset collect` on two trees and compares it with pytest's own collection.

  python3 bench/collect_bench.py [--client build/cli/varnoset] [--runs 10]

Trees, built in a fresh temporary directory:
  generated  2,000 test files holding 50,000 tests (functions, test classes, unittest classes,
             docstrings and comments), spread over 40 directories;
  networkx   the installed networkx package of the `python3` first on PATH (its test files ship
             inside it), copied without __pycache__.
pytest runs as `/usr/bin/python3 -m pytest --collect-only -q -p no:cacheprovider` in the tree, with
PYTHONPATH pointing at links to the PATH interpreter's packages that /usr/bin/python3 lacks, so both
tools see the same importable modules. Figures are wall-clock seconds: best and median of the runs.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PYTEST_PYTHON = "/usr/bin/python3"


def generate_tree(root, files=2000, tests=50000, dirs=40):
    per_file = tests // files
    for i in range(files):
        d = os.path.join(root, "tests", f"pkg_{i % dirs:02d}")
        os.makedirs(d, exist_ok=True)
        lines = ['"""Generated module %d.' % i, "", "It exercises nothing; it only looks like a test file.", '"""',
                 "import unittest", "", "import pytest", "", "", "def helper(x):", "    # not a test", "    return x", ""]
        funcs = per_file // 3
        methods = per_file // 3
        unit = per_file - funcs - methods
        for f in range(funcs):
            lines += ["", f"@pytest.mark.parametrize('n', [1, 2])", f"def test_func_{f}(n):",
                      f'    """Docstring of test {f}."""', "    value = helper(n)", "    assert value == n", ""]
        lines += ["", "class TestPlain:", "    value = 3", ""]
        for m in range(methods):
            lines += [f"    def test_method_{m}(self):", "        x = '''", "        def test_inside_a_string(): pass",
                      "        '''", "        assert self.value == 3", ""]
        lines += ["", "class Case(unittest.TestCase):"]
        for u in range(unit):
            lines += [f"    async def test_unit_{u}(self):", "        self.assertTrue(True)", ""]
        with open(os.path.join(d, f"test_mod_{i:04d}.py"), "w") as out:
            out.write("\n".join(lines) + "\n")
        if i % 10 == 0:
            with open(os.path.join(d, f"helpers_{i:04d}.py"), "w") as out:
                out.write("def test_not_collected():\n    pass\n")


def copy_networkx(dest):
    path_python = shutil.which("python3")
    src = subprocess.run([path_python, "-c", "import networkx, os; print(os.path.dirname(networkx.__file__))"],
                         check=True, capture_output=True, text=True).stdout.strip()
    root = os.path.join(dest, "networkx")
    shutil.copytree(src, root, ignore=shutil.ignore_patterns("__pycache__"), symlinks=True)
    return root, path_python


def pytest_pythonpath(path_python, links):
    """Links to the PATH interpreter's top-level packages that /usr/bin/python3 cannot import."""
    site = subprocess.run([path_python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                          check=True, capture_output=True, text=True).stdout.strip()
    names = {e.split(".")[0]: e for e in os.listdir(site)
             if not e.endswith((".dist-info", ".egg-info", ".pth", ".txt"))
             and e not in {"pip", "setuptools", "pkg_resources", "_distutils_hack", "__pycache__", "networkx"}}
    probe = "import importlib.util as u, sys\nfor n in sys.argv[1:]:\n    print(n, u.find_spec(n) is not None)"
    out = subprocess.run([PYTEST_PYTHON, "-I", "-c", probe, *names], capture_output=True, text=True).stdout
    os.makedirs(links, exist_ok=True)
    for line in out.splitlines():
        name, found = line.split()
        if found == "False":
            os.symlink(os.path.join(site, names[name]), os.path.join(links, names[name]))
    return links


def time_runs(argv, runs, env=None, cwd=None):
    times = []
    result = None
    for _ in range(runs):
        start = time.perf_counter()
        result = subprocess.run(argv, capture_output=True, text=True, env=env, cwd=cwd)
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times), result


def main():
    parser = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--client", default=os.path.join(here, "..", "build", "cli", "varnoset"))
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--pytest-runs", type=int, default=3)
    args = parser.parse_args()
    client = os.path.abspath(args.client)
    one_core = ["taskset", "-c", "0"] if shutil.which("taskset") else []

    with tempfile.TemporaryDirectory(prefix="varnoset-bench-") as tmp:
        generated = os.path.join(tmp, "generated")
        generate_tree(generated)
        nx_root, path_python = copy_networkx(tmp)
        env = dict(os.environ, PYTHONPATH=pytest_pythonpath(path_python, os.path.join(tmp, "links")))
        for name in ("PYTEST_ADDOPTS", "PYTHONDONTWRITEBYTECODE"):
            env.pop(name, None)

        print(f"{'tree':<10} {'tool':<8} {'items':>7} {'best s':>8} {'median s':>9}")
        for name, root in (("generated", generated), ("networkx", nx_root)):
            best, median, res = time_runs(one_core + [client, "collect", root], args.runs)
            if res.returncode != 0:
                sys.exit(f"varnoset collect failed on {name}: {res.stderr}")
            items = len(res.stdout.splitlines())
            print(f"{name:<10} {'varnoset':<8} {items:>7} {best:>8.4f} {median:>9.4f}", flush=True)
            # Byte-compile once so pytest's runs measure collection, not compilation.
            subprocess.run([PYTEST_PYTHON, "-m", "compileall", "-q", root], capture_output=True)
            p_best, p_median, p_res = time_runs(
                [PYTEST_PYTHON, "-m", "pytest", "--collect-only", "-q", "-p", "no:cacheprovider"], args.pytest_runs,
                env=env, cwd=root)
            tail = p_res.stdout.strip().splitlines()[-1] if p_res.stdout.strip() else p_res.stderr.strip()[-200:]
            print(f"{name:<10} {'pytest':<8} {'':>7} {p_best:>8.4f} {p_median:>9.4f}   ({tail})", flush=True)
            print(f"{name:<10} speed-up (best/best): {p_best / best:.0f}x", flush=True)


if __name__ == "__main__":
    main()
