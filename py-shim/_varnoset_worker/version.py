"""The worker's version: a digest of the worker script's own files.

The engine is built with the digest of the tree it was built beside and compares it with what each
worker's ready frame says, so a copy installed into the interpreter that is older (or newer) than the
engine is refused instead of answering requests its own way. Run as a script, this file prints the
digest of the tree it sits in, or writes it as a C++ source for the engine's build.
"""

import hashlib
import os
import sys

_CACHE = {}


def tree_digest(script_dir):
    """The digest of shim.py in `script_dir` and every .py file of the package beside it."""
    package = os.path.join(script_dir, "_varnoset_worker")
    names = ["shim.py"] + sorted(
        "_varnoset_worker/" + n for n in os.listdir(package) if n.endswith(".py")
    )
    h = hashlib.sha256()
    for name in names:
        with open(os.path.join(script_dir, name), "rb") as f:
            data = f.read()
        h.update(name.encode() + b"\0" + data + b"\0")
    return h.hexdigest()[:16]


def worker_version():
    """This worker's digest, computed once per process (forked workers inherit it)."""
    if "digest" not in _CACHE:
        here = os.path.dirname(os.path.abspath(__file__))
        try:
            _CACHE["digest"] = tree_digest(os.path.dirname(here))
        except OSError:
            _CACHE["digest"] = "unknown"
    return _CACHE["digest"]


if __name__ == "__main__":
    digest = tree_digest(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    if len(sys.argv) > 1:
        text = (
            "// Generated at build time from the worker script's files; do not edit.\n"
            '#include "engine/core/protocol/worker_version.h"\n\n'
            "namespace varnoset::core {\n\n"
            'const char* const kWorkerVersion = "%s";\n\n'
            "}  // namespace varnoset::core\n" % digest
        )
        old = None
        if os.path.exists(sys.argv[1]):
            with open(sys.argv[1]) as f:
                old = f.read()
        if old != text:
            with open(sys.argv[1], "w") as f:
                f.write(text)
    else:
        print(digest)
