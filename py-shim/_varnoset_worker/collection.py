"""The collector's rule. The engine finds tests by scanning sources; the worker needs the same view to know
which test files exist and which methods a class defines itself. Also the node id helpers."""

import os
import re


_SKIP_DIRS = frozenset([".git", "venv", ".venv", "__pycache__", "node_modules", ".pytest_cache",
                        ".varnoset-cache", ".varnoset-spike-venv", ".varnoset-bench-venv"])
_KNOWN_BASES = frozenset(["object", "TestCase", "AsyncioTestCase", "unittest.TestCase",
                          "IsolatedAsyncioTestCase", "unittest.IsolatedAsyncioTestCase"])
_CLASS_RE = re.compile(r"^(\s*)class\s+(\w+)\s*(?:\(([^)]*)\))?\s*:")
_FUNC_RE = re.compile(r"^(\s*)(?:async\s+)?def\s+(test\w*)\s*\(")
_BLOCK_RE = re.compile(r"^(\s*)(?:async\s+)?(?:def|class)\s+\w+")


def is_test_file_name(name):
    return name.endswith(".py") and (name.startswith("test_") or name.endswith("_test.py"))


def find_test_files(root):
    found = []
    for dirpath, dirnames, filenames in os.walk(root, followlinks=True):
        dirnames[:] = [d for d in dirnames if d not in _SKIP_DIRS]
        for name in filenames:
            if is_test_file_name(name):
                rel = os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")
                found.append(rel)
    found.sort(key=lambda s: s.encode("utf-8", "surrogateescape"))
    return found


def _has_unknown_base(bases):
    for part in bases.split(","):
        part = part.strip()
        if not part or "=" in part:
            continue
        if part not in _KNOWN_BASES:
            return True
    return False


def _indent(line):
    return len(line) - len(line.lstrip())


def scan_test_source(relpath, text):
    """Node ids the engine's collector makes for one file, as (node_id, style) in source order."""
    items = []
    delim = None
    open_class = None  # (name, indent, unittest)
    pending = None  # [name, indent, has_test]
    for line in text.split("\n"):
        if line.endswith("\r"):
            line = line[:-1]
        if delim is not None:
            if delim in line:
                delim = None
            continue
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        if line.count('"""') % 2 == 1:
            delim = '"""'
            continue
        if line.count("'''") % 2 == 1:
            delim = "'''"
            continue
        class_m = _CLASS_RE.match(line)
        func_m = _FUNC_RE.match(line)
        block_m = _BLOCK_RE.match(line)
        ind = _indent(line)
        if open_class is not None and block_m and ind <= open_class[1]:
            open_class = None
        if pending is not None:
            if ind > pending[1]:
                if func_m:
                    pending[2] = True
                continue
            if block_m:
                if pending[2]:
                    items.append(("%s::%s" % (relpath, pending[0]), "unresolved_class"))
                pending = None
        if class_m:
            if open_class is not None:
                continue
            name = class_m.group(2)
            bases = class_m.group(3) or ""
            unittest_flag = "TestCase" in bases
            if not (unittest_flag or name.startswith("Test")):
                if _has_unknown_base(bases):
                    pending = [name, len(class_m.group(1)), False]
                continue
            if _has_unknown_base(bases):
                items.append(("%s::%s" % (relpath, name), "inherited_methods"))
            open_class = (name, len(class_m.group(1)), unittest_flag)
            continue
        if func_m:
            fname = func_m.group(2)
            if open_class is not None and ind > open_class[1]:
                items.append(("%s::%s::%s" % (relpath, open_class[0], fname),
                              "unittest_method" if open_class[2] else "class_method"))
            elif ind == 0:
                items.append(("%s::%s" % (relpath, fname), "function"))
    if pending is not None and pending[2]:
        items.append(("%s::%s" % (relpath, pending[0]), "unresolved_class"))
    return items


def split_node_id(node_id):
    pos = node_id.find("::")
    if pos < 0:
        return node_id, ""
    return node_id[:pos], node_id[pos + 2:]


def base_of(node_id):
    """The id without a trailing parameter part: a.py::t[1] -> a.py::t."""
    last = node_id.rfind("::")
    bracket = node_id.find("[", last + 2 if last >= 0 else 0)
    return node_id if bracket < 0 else node_id[:bracket]


def extends(node_id, prefix):
    if not node_id.startswith(prefix) or len(node_id) == len(prefix):
        return False
    rest = node_id[len(prefix):]
    return rest.startswith("[") or rest.startswith("::")
