"""Start-up of a worker: sys.path as pytest run in the root would have it, the backend, the test files
imported ahead (in a child of its own for the sub-interpreter pool), the runner; and the persistent worker's
own loop."""

import json
import os
import sys
import traceback

from . import ENTRY_SCRIPT
from .collection import find_test_files, is_skipped_dir, project_config
from .deadline import Deadline, ImportDeadline
from .file_reads import FileReads
from .options import env_flag, read_modules_file
from .plain_backend import PlainBackend
from .process import die_with_parent, freeze_heap, hard_exit, print_traceback
from .project_files import ProjectFiles
from .protocol import encode_json, progress_frame, ready_frame, write_all
from .pytest_backend import PytestBackend
from .refusals import RefusalLog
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


def _pytest_project_file(root):
    """A file that says the project is run by pytest: a conftest.py in the root or a folder right below it,
    or the pytest configuration that applies to the root; None when there is none."""
    candidates = [os.path.join(root, "conftest.py")]
    try:
        with os.scandir(root) as entries:
            candidates += [os.path.join(e.path, "conftest.py") for e in entries
                           if not is_skipped_dir(e.name) and e.is_dir()]
    except OSError:
        pass
    for path in candidates:
        if os.path.isfile(path):
            return path
    return project_config(root)[0]


def missing_pytest(root):
    """Why this interpreter cannot run the project, or None. Without pytest the worker runs unittest tests
    and plain test functions itself, which is right only for a project that asks nothing of pytest: one with
    a conftest.py or a pytest configuration would lose its fixtures, hooks and settings, and tests that
    should fail would pass."""
    import importlib.util
    try:
        if importlib.util.find_spec("pytest") is not None:
            return None
    except (ImportError, ValueError):
        pass
    found = _pytest_project_file(root)
    if found is None:
        return None
    python = os.environ.get("VARNOSET_PYTHON") or sys.executable
    return ("varnoset: %s has no pytest, but this project needs it \u2014 it has %s; set VARNOSET_PYTHON to "
            "an interpreter that has pytest (the project's own environment)\n" % (python, found))


def broken_pytest(root):
    """Why this interpreter cannot run the project although it has pytest, or None: its pytest is there but
    importing it fails (its own code, or pluggy's, raises). Without it the worker would run the tests
    itself and drop what the project asks of pytest, as for a missing pytest (see missing_pytest); a
    project that asks nothing of pytest runs without it then, as without pytest."""
    try:
        __import__("pytest")
        return None
    except BaseException as exc:  # whatever the import raised is the reason
        if isinstance(exc, KeyboardInterrupt):
            raise
        error = "".join(traceback.format_exception_only(type(exc), exc)).strip()
    found = _pytest_project_file(root)
    if found is None:
        return None
    python = os.environ.get("VARNOSET_PYTHON") or sys.executable
    return ("varnoset: %s cannot import its pytest, but this project needs it \u2014 it has %s; importing "
            "pytest failed with %s\n" % (python, found, error))


def make_backend(root, files, refusals, import_deadline=None):
    """pytest's backend when the interpreter has pytest, the plain one otherwise; started. `refusals` is the
    worker's RefusalLog; `import_deadline` (an ImportDeadline, or None) bounds the imports of the project's
    conftests while pytest starts, as it bounds the test modules' later."""
    try:
        __import__("pytest")
        backend = PytestBackend(root, files, refusals)
    except Exception:  # no pytest, or one that cannot be imported (refused by main where it matters)
        backend = PlainBackend(root, files, refusals)
    backend.import_deadline = import_deadline
    backend.start()
    return backend


def warm_files(opts, root, discover):
    """Test files to import before the ready frame: the modules file, else (when asked) every test file
    the engine's collector would find; None when there is no list at all. An empty list still asks for
    the run's collection: a conftest's own collector may find tests where the scan found none."""
    modules = read_modules_file(opts.modules)
    if modules is None and discover:
        modules = find_test_files(root)
    return modules


def collect_ahead(backend, deadline, rels, progress):
    """Imports the test files `rels` ahead, each import bounded by the run's deadline, and collects them
    as a pytest-xdist worker does: all of them in one pass, and what the project's conftests collect from
    files the engine's scan cannot know. Each test module imported is reported (`progress`, before the
    ready frame only): the engine bounds the silence between two of them, and says what a long warm-up
    waits on. An empty list still collects: a conftest's own collectors may find what the scan did not;
    None (no list and nothing to discover) collects nothing."""
    if getattr(backend, "import_deadline", None) is None:
        backend.import_deadline = ImportDeadline.from_env(deadline, os.environ)
    if rels is None:
        return
    backend.progress = progress
    try:
        backend.warm_up(rels, open_tree=True)
    finally:
        backend.progress = None


def build_worker(opts, deadline, refusals, discover=False, progress=None):
    """The runner of a worker, with its test files imported ahead (see warm_files); `deadline` and
    `refusals` are the ones the worker's main made for the process."""
    root = os.path.abspath(opts.root)
    files = ProjectFiles(root)
    # Before pytest and the project load: what their imports and collection read is the image's input.
    reads = FileReads(files)
    reads.install()
    backend = make_backend(root, files, refusals, ImportDeadline.from_env(deadline, os.environ))
    backend.file_reads = reads
    rels = warm_files(opts, root, discover)
    collect_ahead(backend, deadline, rels, progress)
    restore = opts.restore or opts.no_fork or env_flag("VARNOSET_RESTORE")
    runner = Runner(backend, files, deadline, restore=restore, can_fork=not opts.no_fork and hasattr(os, "fork"),
                    reads=reads)
    # The files each module's tests always touch (its import graph and what that read) are worked out
    # ahead only by a pool that found the test files itself: the daemon's, whose image serves run
    # after run and whose workers all inherit them. An image made for one run (a modules file) leaves
    # them to the worker that runs the module, so the work is spread over the lanes instead of
    # holding all of them up, and is not done at all in a run that keeps no touched files.
    if rels and discover and opts.modules is None:
        runner.warm_static(rels)
    runner.warm_rels = rels
    return runner


def add_collection(ready, runner):
    """Puts pytest's collection of the worker's test files into its ready frame ("collection"): the
    engine runs every test it names, in its order (an engine that does not know the key skips it)."""
    frame = getattr(runner.backend, "collection_frame", None)
    rels = getattr(runner, "warm_rels", None)
    found = frame(rels) if frame is not None and rels is not None else None
    if found is not None:
        ready["collection"] = found


def collect_in_child(opts, stream):
    """The sub-interpreter pool's collection of the run's test files (the modules file), as its ready frame
    reports it ("collection", see add_collection): the engine puts each batch in that order, the one pytest
    runs them in after its own fixture reordering and the project's hooks. Made in a child process, so that
    the pool's own interpreter, which its lanes are forked from, imports nothing of the project; the child
    reports each module it imports on the pool's stream. None without a modules file, or when the child
    made none."""
    rels = read_modules_file(opts.modules)
    if not rels:
        return None
    root = os.path.abspath(opts.root)
    rfd, wfd = os.pipe()
    for std in (sys.stdout, sys.stderr):
        std.flush()
    parent = os.getpid()
    pid = os.fork()
    if pid == 0:
        os.close(rfd)
        code = 0
        try:
            die_with_parent(parent)
            deadline = Deadline().install()
            backend = make_backend(root, ProjectFiles(root), RefusalLog(),
                                   ImportDeadline.from_env(deadline, os.environ))
            collect_ahead(backend, deadline, rels,
                          lambda text: stream.write(progress_frame(text)))
            frame = getattr(backend, "collection_frame", None)
            write_all(wfd, encode_json(frame(rels) if frame is not None else None))
        except BaseException:
            code = 1
            print_traceback()
        hard_exit(code)
    os.close(wfd)
    chunks = []
    while True:
        try:
            chunk = os.read(rfd, 1 << 16)
        except InterruptedError:
            continue
        if not chunk:
            break
        chunks.append(chunk)
    os.close(rfd)
    os.waitpid(pid, 0)
    try:
        found = json.loads(b"".join(chunks).decode("utf-8"))
    except ValueError:
        return None  # the child failed: its traceback is on stderr, and the batch keeps its order
    return found if isinstance(found, dict) else None


def worker_main(opts, stream, argv, deadline, refusals, pending=None, resumed=False):
    """A persistent worker over its pipes (or the descriptors it was re-executed with)."""
    progress = None if resumed else (lambda text: stream.write(progress_frame(text)))
    runner = build_worker(opts, deadline, refusals, progress=progress)
    if opts.modules and runner.can_fork:
        freeze_heap()
    watch = SourceWatch(runner, argv)
    watch.record()
    if not resumed:
        ready = ready_frame()
        add_collection(ready, runner)
        stream.write(ready)
    runner.serve(stream, pending=pending, watch_sources=watch)
    hard_exit(0)
