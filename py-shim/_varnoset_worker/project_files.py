"""Files a test depends on: relative names under the project root, the conftests and configuration files
that apply to a test file, and the import graph of the project's modules (read from their text, never
by importing them)."""

import os
import re
import sys

from .collection import set_project_root
from .module_dict import module_file


CONFIG_FILES = ("pyproject.toml", "pytest.ini", "tox.ini", "setup.cfg")
_IMPORT_LINE = re.compile(
    r"^[ \t]*(?:from[ \t]+([.\w]+)[ \t]+import[ \t]*(\([^)]*\)|[^\n#;]*(?:\\\n[^\n#;]*)*)"
    r"|import[ \t]+([^\n#;]*(?:\\\n[^\n#;]*)*))",
    re.M)


class ProjectFiles:
    """Maps between paths under the project root and the relative, '/'-separated names the engine keeps;
    knows the import graph of the project's modules."""

    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.real_root = os.path.realpath(self.root)
        # Every worker kind makes its ProjectFiles first: node ids split by the files of this root.
        set_project_root(self.root)
        self._rel_cache = {}
        self._imports = {}
        self._closure = {}
        self._name_files = {}
        self._static = {}
        self.config_files = [name for name in CONFIG_FILES if os.path.exists(os.path.join(self.root, name))]

    def rel(self, path):
        """Relative name of a file under the root, or None."""
        cached = self._rel_cache.get(path, False)
        if cached is not False:
            return cached
        result = None
        if path and not path.startswith("<"):
            full = os.path.abspath(path)
            for base, candidate in ((self.root, full), (self.real_root, os.path.realpath(full))):
                if candidate.startswith(base + os.sep):
                    result = candidate[len(base) + 1:].replace(os.sep, "/")
                    break
        self._rel_cache[path] = result
        return result

    def conftests_for(self, relfile):
        out = []
        parts = relfile.split("/")[:-1]
        for depth in range(len(parts) + 1):
            rel = "/".join(parts[:depth] + ["conftest.py"])
            if os.path.isfile(os.path.join(self.root, rel)):
                out.append(rel)
        return out

    def module_name_for(self, abspath):
        """Dotted name pytest's default import mode gives a file, and the directory it puts on sys.path."""
        directory, name = os.path.split(abspath)
        parts = [] if name == "__init__.py" else [os.path.splitext(name)[0]]
        while os.path.isfile(os.path.join(directory, "__init__.py")):
            directory, pkg = os.path.split(directory)
            parts.insert(0, pkg)
            if not pkg:
                break
        return ".".join(parts), directory

    def _file_for_name(self, name):
        hit = self._name_files.get(name, False)
        if hit is not False:
            return hit
        result = None
        mod = sys.modules.get(name)
        path = module_file(mod) if mod is not None else None
        if path:
            result = path
        else:
            tail = name.replace(".", os.sep)
            for entry in sys.path:
                base = os.path.join(entry or os.getcwd(), tail)
                if os.path.isfile(base + ".py"):
                    result = base + ".py"
                    break
                if os.path.isfile(os.path.join(base, "__init__.py")):
                    result = os.path.join(base, "__init__.py")
                    break
        self._name_files[name] = result
        return result

    def _resolve(self, name):
        """Files (relative names) that importing `name` executes: every package on the way and the module."""
        out = []
        parts = name.split(".")
        for depth in range(1, len(parts) + 1):
            path = self._file_for_name(".".join(parts[:depth]))
            if path is None:
                continue
            rel = self.rel(path)
            if rel is not None and rel.endswith(".py"):
                out.append(rel)
        return out

    def imports_of(self, rel):
        """Project files a project file imports (statically, anywhere in its text), relative names."""
        cached = self._imports.get(rel)
        if cached is not None:
            return cached
        result = []
        path = os.path.join(self.root, rel)
        try:
            with open(path, encoding="utf-8", errors="replace") as handle:
                text = handle.read()
        except OSError:
            self._imports[rel] = result
            return result
        modname, _ = self.module_name_for(path)
        is_pkg = rel.endswith("__init__.py")
        package = modname if is_pkg else modname.rpartition(".")[0]
        seen = set()
        names = []
        if "import" in text:
            for m in _IMPORT_LINE.finditer(text):
                if m.group(1) is not None:
                    base = m.group(1)
                    level = len(base) - len(base.lstrip("."))
                    base = base[level:]
                    if level:
                        pkg_parts = package.split(".") if package else []
                        if level - 1 > len(pkg_parts):
                            continue
                        anchor = pkg_parts[:len(pkg_parts) - (level - 1)]
                        base = ".".join(anchor + ([base] if base else []))
                    if base:
                        names.append(base)
                    tail = m.group(2).replace("\\\n", " ").strip().strip("()")
                    for piece in tail.split(","):
                        sub = piece.strip().split(" ")[0].strip()
                        if sub and sub != "*" and re.match(r"^\w+$", sub):
                            names.append(base + "." + sub if base else sub)
                else:
                    for piece in m.group(3).replace("\\\n", " ").split(","):
                        sub = piece.strip().split(" ")[0].strip()
                        if sub and re.match(r"^[\w.]+$", sub):
                            names.append(sub)
        for name in names:
            for dep in self._resolve(name):
                if dep != rel and dep not in seen:
                    seen.add(dep)
                    result.append(dep)
        self._imports[rel] = result
        return result

    def closure(self, rel):
        cached = self._closure.get(rel)
        if cached is not None:
            return cached
        seen = {rel}
        order = []
        stack = [rel]
        while stack:
            current = stack.pop()
            for dep in self.imports_of(current):
                if dep not in seen:
                    seen.add(dep)
                    order.append(dep)
                    stack.append(dep)
        self._closure[rel] = order
        return order

    def static_deps(self, relfile, transitive):
        """The files every answer for a test of `relfile` names: itself, its conftests, the configuration
        files, and the project modules it imports (with `transitive`, the whole import graph)."""
        key = (relfile, transitive)
        cached = self._static.get(key)
        if cached is not None:
            return cached
        deps = [relfile]
        for extra in self.conftests_for(relfile) + self.config_files:
            if extra not in deps:
                deps.append(extra)
        seen = set(deps)
        direct = self.imports_of(relfile)
        for dep in direct:
            if dep not in seen:
                seen.add(dep)
                deps.append(dep)
        if transitive:
            for conf in self.conftests_for(relfile):
                for dep in [conf] + self.closure(conf):
                    if dep not in seen:
                        seen.add(dep)
                        deps.append(dep)
            for dep in self.closure(relfile):
                if dep not in seen:
                    seen.add(dep)
                    deps.append(dep)
        self._static[key] = deps
        return deps
