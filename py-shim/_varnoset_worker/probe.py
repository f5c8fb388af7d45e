"""The module-safety probe for the sub-interpreter tier: does a test module import in a sub-interpreter?"""

import os
import signal
import sys
import time

from .process import hard_exit
from .project_files import ProjectFiles
from .protocol import ProtocolClosed, ready_frame
from .subinterp import subinterpreters


PROBE_SECONDS = 30.0


def probe_module(root, files, module):
    """True when the test module imports in a sub-interpreter, False when it does not, None when the
    check could not decide (it is done in a fork, bounded in time)."""
    interps = subinterpreters()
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
