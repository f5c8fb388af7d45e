"""Start-up of a worker: sys.path as pytest run in the root would have it, the backend, the test files
imported ahead, the runner; and the persistent worker's own loop."""

import os
import sys

from . import ENTRY_SCRIPT
from .collection import find_test_files
from .options import env_flag, read_modules_file
from .plain_backend import PlainBackend
from .process import freeze_heap, hard_exit
from .project_files import ProjectFiles
from .protocol import ready_frame
from .pytest_backend import PytestBackend
from .runner import Runner
from .source_watch import SourceWatch


def prepare_sys_path(root):
    """Drop the script's own directory from sys.path; put the root first when it is not a package (as
    `python -m pytest` run in the root would). A package's parent is added by pytest's import mode."""
    here = os.path.dirname(ENTRY_SCRIPT)
    sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != here]
    if not os.path.isfile(os.path.join(root, "__init__.py")) and root not in sys.path:
        sys.path.insert(0, root)
    # Without an installed varnoset package, the copy beside the entry script (py-shim/varnoset) still lets
    # projects import `varnoset.mark`; it comes last so it never shadows anything.
    try:
        import importlib.util
        if importlib.util.find_spec("varnoset") is None and \
                os.path.isfile(os.path.join(here, "varnoset", "__init__.py")):
            sys.path.append(here)
    except (ImportError, ValueError):
        pass


def make_backend(root, files):
    """pytest's backend when the interpreter has pytest, the plain one otherwise; started."""
    try:
        __import__("pytest")
        backend = PytestBackend(root, files)
    except ImportError:
        backend = PlainBackend(root, files)
    backend.start()
    return backend


def warm_files(opts, root, discover):
    """Test files to import before the ready frame: the modules file, else (when asked) every test file
    the engine's collector would find."""
    modules = read_modules_file(opts.modules)
    if modules is None and discover:
        modules = find_test_files(root)
    return modules or []


def build_worker(opts, discover=False):
    """The runner of a worker, with its test files imported ahead (see warm_files)."""
    root = os.path.abspath(opts.root)
    files = ProjectFiles(root)
    backend = make_backend(root, files)
    rels = warm_files(opts, root, discover)
    if rels:
        backend.warm_up(rels)
    restore = opts.restore or opts.no_fork or env_flag("VARNOSET_RESTORE")
    runner = Runner(backend, files, restore=restore, can_fork=not opts.no_fork and hasattr(os, "fork"))
    if rels:
        runner.warm_static(rels)
    runner.warm_rels = rels
    return runner


def worker_main(opts, stream, argv, pending=None, resumed=False):
    """A persistent worker over its pipes (or the descriptors it was re-executed with)."""
    runner = build_worker(opts)
    if opts.modules and runner.can_fork:
        freeze_heap()
    watch = SourceWatch(runner, argv)
    watch.record()
    if not resumed:
        stream.write(ready_frame())
    runner.serve(stream, pending=pending, watch_sources=watch)
    hard_exit(0)
