"""varnoset worker: runs a project's pytest / unittest tests for the varnoset engine.

The engine starts this script by path (VARNOSET_SHIM, or the copy installed as varnoset/_shim/shim.py). Its
code is the package folder `_varnoset_worker` beside it, which goes wherever the script goes. The script
loads that folder by file path under the package's private name and never puts it on sys.path: the project
under test is imported into this same interpreter, and its own modules must not be shadowed by the worker's.

The engine talks to it in frames (u32 little-endian length + compact JSON) over stdin/stdout, or over a
Unix socket for workers forked by the warm pool parent. Every stream starts with a ready frame, then one
answer per request, strictly in turn. Command lines (after the script path):

    ROOT [--restore]                      persistent worker: forks a child per test unless told otherwise
    ROOT --no-fork --restore              never forks; restorable in-process runs only
    ROOT --subinterp [--pool-size N]      one batch, run on N sub-interpreter lanes
    ROOT --pool N --connect PATH [--restore]   forks N workers that serve PATH, then exits when they do
    ROOT --pool 0 --connect - --restore   warm pool parent: forks workers on request
    ROOT --probe                          module-safety probe for the sub-interpreter tier
    ... [--modules FILE]                  test files to import before the ready frame

Environment read: VARNOSET_RESTORE, VARNOSET_COVERAGE, VARNOSET_KEYWORD_EXPR, VARNOSET_MARKER_EXPR,
VARNOSET_STRICT_MARKERS.
"""

import importlib.util
import json
import os
import select
import signal
import socket
import sys
import time
import traceback

PACKAGE = "_varnoset_worker"


def load_package():
    """The worker package beside this script, loaded by file path under its private name; once per
    interpreter (a sub-interpreter has a sys.modules of its own and loads it again)."""
    package = sys.modules.get(PACKAGE)
    if package is not None:
        return package
    script = os.path.abspath(__file__)
    # The real folder, so that a link to this script elsewhere still finds the package.
    folder = os.path.join(os.path.dirname(os.path.realpath(script)), PACKAGE)
    spec = importlib.util.spec_from_file_location(PACKAGE, os.path.join(folder, "__init__.py"),
                                                  submodule_search_locations=[folder])
    package = importlib.util.module_from_spec(spec)
    sys.modules[PACKAGE] = package
    try:
        spec.loader.exec_module(package)
    except BaseException:
        del sys.modules[PACKAGE]
        raise
    package.ENTRY_SCRIPT = script
    return package


load_package()

from _varnoset_worker.process import (describe_status, die_with_parent, ended_before_result,  # noqa: E402
                                      flush_std_streams, hard_exit, load_libc)
from _varnoset_worker.protocol import (FrameStream, ProtocolClosed, encode_json, ready_frame,  # noqa: E402
                                       take_protocol_streams, write_all)
from _varnoset_worker.options import env_flag, parse_args, read_modules_file  # noqa: E402
from _varnoset_worker.collection import find_test_files, split_node_id  # noqa: E402
from _varnoset_worker.selection import Selection  # noqa: E402
from _varnoset_worker.project_files import CONFIG_FILES, ProjectFiles  # noqa: E402
from _varnoset_worker.refusals import RefusalLog  # noqa: E402
from _varnoset_worker.pytest_backend import PytestBackend  # noqa: E402
from _varnoset_worker.plain_backend import PlainBackend  # noqa: E402
from _varnoset_worker.runner import Runner  # noqa: E402


# ---------------------------------------------------------------------------------------------------------
# Start-up


def _prepare_sys_path(root):
    """Drop the script's own directory from sys.path; put the root first when it is not a package (as
    `python -m pytest` run in the root would). A package's parent is added by pytest's import mode."""
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != here]
    if not os.path.isfile(os.path.join(root, "__init__.py")) and root not in sys.path:
        sys.path.insert(0, root)
    # Without an installed varnoset package, the copy beside this script (py-shim/varnoset) still lets
    # projects import `varnoset.mark`; it comes last so it never shadows anything.
    try:
        import importlib.util
        if importlib.util.find_spec("varnoset") is None and \
                os.path.isfile(os.path.join(here, "varnoset", "__init__.py")):
            sys.path.append(here)
    except (ImportError, ValueError):
        pass


def make_backend(root, files):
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
    return runner


class SourceWatch:
    """Notices that the project's sources changed under a long-lived worker (the daemon keeps one across
    runs). Checked only after a pause between requests, so a run pays nothing per test. A changed worker
    starts over by re-executing itself on the same protocol descriptors: a pristine import of the new
    code, with the request that found the change answered by the new process."""

    pause = 0.5

    def __init__(self, runner, argv):
        self.runner = runner
        self.argv = argv
        self.seen = {}
        self._known = -1

    def _paths(self):
        files = self.runner.files
        paths = set()
        for mod in list(sys.modules.values()):
            path = getattr(mod, "__file__", None)
            if path and files.rel(path) is not None:
                paths.add(os.path.abspath(path))
        backend = self.runner.backend
        rels = set(getattr(backend, "collected", ()) or ()) | set(getattr(backend, "modules", {}) or {})
        for rel in rels:
            paths.add(os.path.join(files.root, rel))
            parts = rel.split("/")[:-1]
            for depth in range(len(parts) + 1):
                paths.add(os.path.join(files.root, *(parts[:depth] + ["conftest.py"])))
        for name in CONFIG_FILES:
            paths.add(os.path.join(files.root, name))
        return paths

    @staticmethod
    def _stamp(path):
        try:
            st = os.stat(path)
            return (st.st_mtime_ns, st.st_size)
        except OSError:
            return None

    def _loaded(self):
        backend = self.runner.backend
        return (len(getattr(backend, "collected", ()) or getattr(backend, "modules", ()) or ()),
                len(sys.modules))

    def after_request(self):
        # Stamps are taken as files get imported, so an edit made later is seen as one.
        if self._loaded() != self._known:
            self.record()

    def record(self):
        self._known = self._loaded()
        for path in self._paths():
            if path not in self.seen:
                self.seen[path] = self._stamp(path)

    def changed(self):
        for path, stamp in self.seen.items():
            if self._stamp(path) != stamp:
                return True
        self.record()
        return False

    def restart(self, stream, request):
        for fd in {stream.rfd, stream.wfd}:
            os.set_inheritable(fd, True)
        os.environ["VARNOSET_SHIM_REEXEC"] = "%d,%d" % (stream.rfd, stream.wfd)
        os.environ["VARNOSET_SHIM_PENDING"] = json.dumps(request)
        flush_std_streams()
        os.execv(sys.executable, [sys.executable, os.path.abspath(__file__)] + self.argv)


def resumed_stream():
    """After a re-exec: the protocol descriptors and the request to answer first."""
    fds = os.environ.pop("VARNOSET_SHIM_REEXEC", None)
    pending = os.environ.pop("VARNOSET_SHIM_PENDING", None)
    if not fds:
        return None, None
    rfd, wfd = (int(x) for x in fds.split(","))
    for fd in {rfd, wfd}:
        os.set_inheritable(fd, False)
    return FrameStream(rfd, wfd), (json.loads(pending) if pending else None)


def worker_main(opts, stream, argv, pending=None, resumed=False):
    runner = build_worker(opts)
    if opts.modules and runner.can_fork:
        _freeze_heap()
    watch = SourceWatch(runner, argv)
    watch.record()
    if not resumed:
        stream.write(ready_frame())
    runner.serve(stream, pending=pending, watch_sources=watch)
    hard_exit(0)


# ---------------------------------------------------------------------------------------------------------
# Warm pool


def _freeze_heap():
    # Objects made while importing the project never change again; keeping the collector away from them
    # keeps their pages shared with every forked worker.
    import gc
    gc.collect()
    if hasattr(gc, "freeze"):
        gc.freeze()


def _reap(children):
    for pid in list(children):
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            done = pid
        except InterruptedError:
            continue
        if done == pid:
            children.discard(pid)


def _serve_socket(runner, path, selection, close_fds):
    """Body of a worker forked by a pool: connect, say ready, serve until the engine half-closes."""
    code = 0
    try:
        for fd in close_fds:
            try:
                os.close(fd)
            except OSError:
                pass
        try:
            signal.signal(signal.SIGCHLD, signal.SIG_DFL)
        except (ValueError, OSError):
            pass
        runner.backend.after_fork_worker()
        runner.selection = selection
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(path)
        fd = sock.detach()
        stream = FrameStream(fd, fd)
        stream.write(ready_frame())
        runner.serve(stream)
    except BaseException:
        code = 1
        try:
            traceback.print_exc()
        except Exception:
            pass
    hard_exit(code)


def pool_parent_main(opts, stream):
    """Imports the project once, then forks workers on request (spawn commands on stdin)."""
    runner = build_worker(opts, discover=True)
    _freeze_heap()
    stream.write(ready_frame())
    children = set()
    while True:
        _reap(children)
        if not stream._buf:
            try:
                ready, _, _ = select.select([stream.rfd], [], [], 1.0)
            except InterruptedError:
                continue
            if not ready:
                continue
        try:
            command = stream.read()
        except (ProtocolClosed, ValueError, OSError):
            command = None
        if command is None:
            break
        if not isinstance(command, dict) or "spawn" not in command:
            stream.write({"error": "unknown command"})
            continue
        count = max(0, int(command.get("spawn") or 0))
        path = command.get("connect")
        selection = Selection.from_spawn(command.get("selection"))
        pids = []
        me = os.getpid()
        for _ in range(count):
            for s in (sys.stdout, sys.stderr):
                s.flush()
            pid = os.fork()
            if pid == 0:
                die_with_parent(me)
                _serve_socket(runner, path, selection, (stream.rfd, stream.wfd))
            children.add(pid)
            pids.append(pid)
        stream.write({"spawned": pids})
    for pid in children:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    for pid in children:
        try:
            os.waitpid(pid, 0)
        except (ChildProcessError, OSError):
            pass
    hard_exit(0)


def oneshot_pool_main(opts):
    """`--pool N --connect PATH`: fork N workers onto PATH and wait for all of them."""
    runner = build_worker(opts, discover=True)
    _freeze_heap()
    selection = Selection.from_env()
    children = set()
    for _ in range(max(0, opts.pool)):
        pid = os.fork()
        if pid == 0:
            _serve_socket(runner, opts.connect, selection, ())
        children.add(pid)
    for pid in children:
        try:
            os.waitpid(pid, 0)
        except (ChildProcessError, OSError):
            pass
    hard_exit(0)


# ---------------------------------------------------------------------------------------------------------
# Sub-interpreters: the module-safety probe and the pool


def _subinterpreters():
    try:
        import _xxsubinterpreters as interps
        return interps
    except ImportError:
        return None


PROBE_SECONDS = 30.0


def probe_module(root, files, module):
    """True when the test module imports in a sub-interpreter, False when it does not, None when the
    check could not decide (it is done in a fork, bounded in time)."""
    interps = _subinterpreters()
    if interps is None or not hasattr(os, "fork"):
        return False
    if not isinstance(module, str) or not module:
        return None
    path = os.path.join(root, *module.split("/"))
    if not os.path.isfile(path):
        return None
    modname, basedir = files.module_name_for(path)
    extra = [basedir]
    if not os.path.isfile(os.path.join(root, "__init__.py")):
        extra.append(root)
    code = "\n".join([
        "import sys, importlib",
        "for _p in %r:" % (extra,),
        "    if _p not in sys.path:",
        "        sys.path.insert(0, _p)",
        "try:",
        "    import pytest",
        "except ImportError:",
        "    pass",
        "importlib.import_module(%r)" % modname,
    ])
    for stream in (sys.stdout, sys.stderr):
        stream.flush()
    pid = os.fork()
    if pid == 0:
        code_ = 1
        try:
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, 1)
            os.dup2(null, 2)
            interp = interps.create()
            interps.run_string(interp, code)
            code_ = 0
        except BaseException:
            code_ = 1
        os._exit(code_)
    give_up = time.monotonic() + PROBE_SECONDS
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            break
        if time.monotonic() > give_up:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return None
        time.sleep(0.005)
    if os.WIFEXITED(status):
        code_ = os.WEXITSTATUS(status)
        return True if code_ == 0 else False if code_ == 1 else None
    return False


def probe_main(opts, stream):
    root = os.path.abspath(opts.root)
    files = ProjectFiles(root)
    stream.write(ready_frame())
    while True:
        try:
            request = stream.read()
        except (ProtocolClosed, ValueError, OSError):
            break
        if request is None:
            break
        module = request.get("module") if isinstance(request, dict) else None
        try:
            verdict = probe_module(root, files, module)
        except Exception:
            verdict = None
        stream.write({"safe": verdict})
    hard_exit(0)


def _answer_went_wrong(answer):
    if not isinstance(answer, dict):
        return False
    outcomes = [answer.get("outcome")] + [v.get("outcome") for v in answer.get("variants") or ()
                                          if isinstance(v, dict)]
    return any(outcome in ("failed", "error") for outcome in outcomes)


def _lane_run(root, indexed_requests, fd, in_subinterp=False, fork_tests=False):
    """Runs requests one after the other in this interpreter; writes a line per start and per answer on
    fd. Used by pool lanes, inside a sub-interpreter or in the lane's own interpreter. `fork_tests` runs
    each test in a fork of this process, as the fork tier would, and marks it must_fork.

    In a sub-interpreter, a test that went wrong because the sub-interpreter refused something (a thread,
    a fork, an extension module) is not answered: its line says "refused", and the pool runs it again
    outside sub-interpreters."""
    if isinstance(indexed_requests, str):
        indexed_requests = json.loads(indexed_requests)
    if in_subinterp:
        _prepare_sys_path(root)
    files = ProjectFiles(root)
    backend = make_backend(root, files)
    modules = sorted({split_node_id(req.get("node_id", ""))[0] for _, req in indexed_requests})
    backend.warm_up([m for m in modules if m])
    runner = Runner(backend, files, restore=True, can_fork=fork_tests and hasattr(os, "fork"))
    for index, request in indexed_requests:
        write_all(fd, encode_json({"start": index}) + b"\n")
        if fork_tests and isinstance(request, dict):
            request = dict(request, must_fork=True)
        refusals = RefusalLog.count
        try:
            answer = runner.handle(request)
        except BaseException as exc:
            if isinstance(exc, KeyboardInterrupt):
                raise
            RefusalLog.note(exc)
            answer = runner.internal_error(request, exc)
        if in_subinterp and _answer_went_wrong(answer) and (
                RefusalLog.count != refusals
                or RefusalLog.hit_collection_of(split_node_id(request.get("node_id", ""))[0])):
            write_all(fd, encode_json({"refused": index}) + b"\n")
            continue
        write_all(fd, encode_json({"done": index, "answer": answer}) + b"\n")


_LANE_NO_SUBINTERP = 75


def _lane_in_subinterp(interps, root, indexed_requests, fd):
    """Runs the lane's requests in a fresh sub-interpreter, writing straight to the pool's pipe so that a
    test that kills the process still shows which test it was. False when the sub-interpreter could not
    run them (the pool then gives the rest to a lane without one)."""
    code = "\n".join([
        "import importlib.util, sys",
        "_spec = importlib.util.spec_from_file_location('_varnoset_lane', %r)" % os.path.abspath(__file__),
        "_mod = importlib.util.module_from_spec(_spec)",
        "sys.modules['_varnoset_lane'] = _mod",
        "_spec.loader.exec_module(_mod)",
        "_mod._lane_run(%r, %r, %d, in_subinterp=True)" % (root, json.dumps(indexed_requests), fd),
    ])
    try:
        interp = interps.create()
        interps.run_string(interp, code)
    except Exception:
        try:
            traceback.print_exc()
        except Exception:
            pass
        return False
    return True


def _lane_child(root, indexed_requests, fd, use_subinterp, fork_tests=False):
    code = 0
    try:
        interps = _subinterpreters() if use_subinterp and not fork_tests else None
        if interps is not None:
            if not _lane_in_subinterp(interps, root, indexed_requests, fd):
                code = _LANE_NO_SUBINTERP
        else:
            _lane_run(root, indexed_requests, fd, fork_tests=fork_tests)
    except BaseException:
        code = 1
        try:
            traceback.print_exc()
        except Exception:
            pass
    hard_exit(code)


class _Lane:
    def __init__(self, queue, fork_tests=False):
        self.queue = queue  # [(index, request)]
        self.pid = None
        self.rfd = None
        self.buffer = b""
        self.current = None
        self.started = 0.0
        self.killed = False
        self.use_subinterp = not fork_tests
        self.fork_tests = fork_tests


def _share_out(pairs, lanes_n):
    """Splits (index, request) pairs over at most lanes_n queues, a module's tests on one lane, each queue in
    index order."""
    by_module = {}
    for index, req in pairs:
        by_module.setdefault(split_node_id(req["node_id"])[0], []).append((index, req))
    shares = [[] for _ in range(max(1, min(lanes_n, len(pairs))))]
    for group in sorted(by_module.values(), key=len, reverse=True):
        min(shares, key=len).extend(group)
    return [sorted(share, key=lambda pair: pair[0]) for share in shares if share]


def run_subinterp_batch(root, batch, pool_size):
    """Runs one batch on `pool_size` lanes. Each lane is a process of its own running its share in a
    sub-interpreter, so a test that crashes or hangs costs its lane, never the pool: the lane is replaced
    and goes on with the rest."""
    requests = [req for req in batch if isinstance(req, dict) and "node_id" in req]
    answers = {}
    refused = set()  # tests a sub-interpreter refused: run again outside one, after the batch
    if not requests:
        return []
    lanes = [_Lane(share) for share in _share_out(list(enumerate(requests)), pool_size or 1)]
    pool_pid = os.getpid()

    def launch(lane):
        for stream in (sys.stdout, sys.stderr):
            stream.flush()
        rfd, wfd = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(rfd)
            die_with_parent(pool_pid)
            _lane_child(root, lane.queue, wfd, lane.use_subinterp, lane.fork_tests)
        os.close(wfd)
        lane.pid, lane.rfd, lane.buffer, lane.current, lane.killed = pid, rfd, b"", None, False

    def failed(index, detail):
        req = requests[index]
        return {"node_id": req["node_id"], "outcome": "failed", "detail": detail, "must_fork": True}

    def drive(lanes):
        for lane in lanes:
            launch(lane)
        live = [lane for lane in lanes]
        while live:
            step(live)

    def step(live):
        try:
            ready, _, _ = select.select([lane.rfd for lane in live], [], [], 0.05)
        except InterruptedError:
            return
        now = time.monotonic()
        for lane in list(live):
            if lane.rfd in ready:
                chunk = os.read(lane.rfd, 1 << 16)
                if chunk:
                    lane.buffer += chunk
                    *lines, lane.buffer = lane.buffer.split(b"\n")
                    for line in lines:
                        if not line:
                            continue
                        try:
                            msg = json.loads(line.decode("utf-8"))
                        except ValueError:
                            continue
                        if "start" in msg:
                            lane.current = msg["start"]
                            lane.started = now
                        elif "done" in msg:
                            answers[msg["done"]] = msg["answer"]
                            lane.current = None
                        elif "refused" in msg:
                            refused.add(msg["refused"])
                            lane.current = None
                    continue
                # The lane ended: reap it, account for the test it was running, go on with the rest.
                os.close(lane.rfd)
                _, status = os.waitpid(lane.pid, 0)
                if lane.current is not None and lane.current not in answers:
                    if lane.killed:
                        ms = int(requests[lane.current].get("deadline_ms") or 0)
                        answers[lane.current] = failed(
                            lane.current, "timed out: the test ran past its deadline of %d ms; its lane was "
                            "killed" % ms)
                    else:
                        answers[lane.current] = failed(lane.current, ended_before_result(status))
                lane.queue = [pair for pair in lane.queue if pair[0] not in answers and pair[0] not in refused]
                if os.WIFEXITED(status) and os.WEXITSTATUS(status) == _LANE_NO_SUBINTERP:
                    lane.use_subinterp = False
                    status = 0
                if lane.queue and (lane.current is not None or status == 0 or lane.killed):
                    launch(lane)
                else:
                    for index, _ in lane.queue:
                        answers[index] = failed(index, "the sub-interpreter lane %s" % describe_status(status))
                    live.remove(lane)
            elif lane.current is not None and not lane.killed:
                ms = int(requests[lane.current].get("deadline_ms") or 0)
                # A lane that forks its tests stops an overrunning one itself and answers for it.
                slack = 5.0 if lane.fork_tests else 2.0
                if ms > 0 and now - lane.started > ms / 1000.0 + slack:
                    try:
                        os.kill(lane.pid, signal.SIGKILL)
                    except OSError:
                        pass
                    lane.killed = True

    drive(lanes)
    if refused:
        # Run in a fork of a lane that never entered a sub-interpreter, as the fork tier runs a test.
        pairs = [(index, requests[index]) for index in sorted(refused) if index not in answers]
        drive([_Lane(share, fork_tests=True) for share in _share_out(pairs, pool_size or 1)])
    return [answers[index] for index in range(len(requests)) if index in answers]


def subinterp_main(opts, stream):
    root = os.path.abspath(opts.root)
    stream.write(ready_frame())
    while True:
        try:
            request = stream.read()
        except (ProtocolClosed, ValueError, OSError):
            break
        if request is None:
            break
        batch = request.get("batch") if isinstance(request, dict) else None
        stream.write({"results": run_subinterp_batch(root, batch or [], opts.pool_size or 1)})
    hard_exit(0)


# ---------------------------------------------------------------------------------------------------------


def main(argv):
    opts = parse_args(argv)
    root = os.path.abspath(opts.root)
    opts.root = root
    load_libc()
    resumed, pending = resumed_stream()
    if resumed is not None:
        stream = resumed
    elif opts.pool is not None and opts.pool > 0 and opts.connect not in (None, "-"):
        # A one-shot pool has no protocol on its own streams.
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        os.close(null)
        os.dup2(2, 1)
        stream = None
    else:
        stream = take_protocol_streams()
    try:
        os.chdir(root)
    except OSError:
        pass
    _prepare_sys_path(root)
    if opts.probe:
        return probe_main(opts, stream)
    if opts.subinterp:
        return subinterp_main(opts, stream)
    if opts.pool is not None and stream is None:
        return oneshot_pool_main(opts)
    if opts.pool is not None:
        return pool_parent_main(opts, stream)
    return worker_main(opts, stream, argv, pending=pending, resumed=resumed is not None)


if __name__ == "__main__":
    main(sys.argv[1:])
