#!/usr/bin/env python3
"""Holds the source tree to the layer tables of ARCHITECTURE.md.

Each table row names a folder, what it holds and what it may include: "nothing", "everything
above" (the rows before it in the same table), layer names of the same table, or backticked paths
such as `engine/core/`. A table under a heading that names a path (`engine/core/`) lists that
library's layers; a table under a heading without one lists top-level folders. A C++ file may
include headers of its own layer and of the layers it may see; a file that sits directly in a
library's root, or in a folder no table names, is reported too.
"""
import os
import re
import sys

HEADING = re.compile(r"^#+\s")
BACKTICKED = re.compile(r"`([^`]+)`")
INCLUDE = re.compile(r'^#include "([^"]+)"', re.M)
SOURCE_TOPS = ("engine", "cli", "daemon")


def _cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def parse_layers(text):
    """(layers, roots): layers maps a folder ("engine/core/base/") to the set of folders it may
    include; roots holds every library root whose layers a table lists."""
    layers, roots = {}, set()
    root, table = "", None
    for line in text.splitlines():
        if HEADING.match(line):
            paths = [p for p in BACKTICKED.findall(line) if p.endswith("/")]
            root, table = (paths[0] if paths else ""), None
            continue
        if not line.lstrip().startswith("|"):
            table = None
            continue
        cells = _cells(line)
        names = BACKTICKED.findall(cells[0]) if cells else []
        if len(cells) < 3 or not names or not names[0].endswith("/"):
            continue  # the header row and the rule under it
        if table is None:
            table = []
            if root:
                roots.add(root)
        folder = root + names[0]
        may = set()
        for token in (t.strip() for t in cells[-1].split(",")):
            if token in ("", "nothing"):
                continue
            if token == "everything above":
                may.update(table)
                continue
            path = token.strip("`")
            same_table = root + path.rstrip("/") + "/"
            may.add(same_table if same_table in table else path.rstrip("/") + "/")
        table.append(folder)
        layers[folder] = may
    return layers, roots


def layer_of(path, layers):
    """The longest layer folder that holds `path`, or None."""
    best = None
    for folder in layers:
        if path.startswith(folder) and (best is None or len(folder) > len(best)):
            best = folder
    return best


def may_see(src, dst_path, layers):
    if dst_path.startswith(src):
        return True
    return any(dst_path.startswith(allowed) for allowed in layers[src])


def check(root, layers, roots):
    bad = []
    for top in SOURCE_TOPS:
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if not name.endswith((".h", ".cc")):
                    continue
                rel = os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")
                src = layer_of(rel, layers)
                if src is None:
                    where = next((r for r in roots if rel.startswith(r)), None)
                    if where is not None and "/" not in rel[len(where):]:
                        bad.append(f"{rel}: sits in the root of {where}; put it in a layer's folder")
                    else:
                        bad.append(f"{rel}: no layer of ARCHITECTURE.md holds it")
                    continue
                with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for inc in INCLUDE.findall(text):
                    if not inc.startswith(tuple(t + "/" for t in SOURCE_TOPS)):
                        continue  # test support, third-party and generated headers
                    if not may_see(src, inc, layers):
                        bad.append(f"{rel}: includes {inc}, which {src} may not see")
    return bad


def main(root):
    with open(os.path.join(root, "ARCHITECTURE.md"), encoding="utf-8") as f:
        layers, roots = parse_layers(f.read())
    if not layers:
        print("ARCHITECTURE.md has no layer table")
        return 1
    bad = check(root, layers, roots)
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")))
