#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer it may not see (see ARCHITECTURE.md)."""
import os
import re
import sys

CORE_ALLOWED = {
    "base": set(),
    "sys": {"base"},
    "json": {"base"},
    "model": {"base"},
    "collect": {"base", "sys", "model"},
    "protocol": {"base", "sys", "json", "model"},
    "workers": {"base", "sys", "json", "model", "collect", "protocol"},
    "run": {"base", "sys", "json", "model", "collect", "protocol", "workers"},
}
INCLUDE = re.compile(r'^#include "([^"]+)"', re.M)


def layer_of(path):
    """(library, layer) of a repo-relative source or header path, or None outside the libraries."""
    parts = path.split("/")
    if parts[:2] == ["engine", "core"] and len(parts) > 3:
        return ("core", parts[2])
    if parts[:2] == ["engine", "daemon_lib"]:
        return ("daemon_lib", None)
    if parts[0] in ("cli", "daemon"):
        return (parts[0], None)
    return None


def allowed(src, dst):
    if src[0] == "core":
        return dst[0] == "core" and (dst[1] == src[1] or dst[1] in CORE_ALLOWED.get(src[1], set()))
    if src[0] == "daemon_lib":
        return dst[0] in ("core", "daemon_lib")
    return dst[0] in ("core", "daemon_lib", src[0])


def main(root):
    bad = []
    for top in ("engine", "cli", "daemon"):
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                if not name.endswith((".h", ".cc")):
                    continue
                rel = os.path.relpath(os.path.join(dirpath, name), root)
                src = layer_of(rel)
                if src is None:
                    continue
                if src[0] == "core" and src[1] not in CORE_ALLOWED:
                    bad.append(f"{rel}: engine/core/{src[1]}/ is not a known layer")
                    continue
                with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for inc in INCLUDE.findall(text):
                    dst = layer_of(inc)
                    if dst is not None and not allowed(src, dst):
                        bad.append(f"{rel}: includes {inc}")
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")))
