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
    ROOT --pool 0 --connect - --restore   warm pool parent: forks workers on request
    ROOT --probe                          module-safety probe for the sub-interpreter tier
    ... [--modules FILE]                  test files to import before the ready frame

Environment read: VARNOSET_RESTORE, VARNOSET_COVERAGE, VARNOSET_KEYWORD_EXPR, VARNOSET_MARKER_EXPR,
VARNOSET_STRICT_MARKERS.
"""

import importlib.util
import os
import sys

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
    package.ENTRY_SCRIPT = script
    sys.modules[PACKAGE] = package
    try:
        spec.loader.exec_module(package)
    except BaseException:
        del sys.modules[PACKAGE]
        raise
    return package


if __name__ == "__main__":
    load_package()
    from _varnoset_worker.main import main
    main(sys.argv[1:])
