"""Project files the worker's process opens for reading: data a module reads while it is imported, what
collection reads, and what each test reads while it runs. Python's audit hook for `open` sees every one of
them (builtins.open, io.open_code, os.open) without tracing a line, so the cost is one call per audited
event. Sources (.py) are left to the import graph and the line tracer, compiled files and the tool
directories to nobody: they are not inputs a test can depend on."""

import os
import sys

from .collection import _SKIP_DIRS


def _reading(mode, flags):
    if isinstance(mode, str):
        return "r" in mode or "+" in mode
    if isinstance(flags, int):
        return (flags & os.O_ACCMODE) in (os.O_RDONLY, os.O_RDWR)
    return False


def _stamp(path):
    """What the engine compares to notice a change: (mtime in ns, size), or None for a missing file."""
    try:
        st = os.stat(path)
    except (OSError, ValueError):
        return None
    return [st.st_mtime_ns, st.st_size]


class FileReads:
    """Records reads of project files by who made them:
    - `by_module`: the innermost project module being executed at top level (being imported) when the
      read happened: its tests, and those of every module that imports it, depend on the file;
    - `loose`: reads outside any module's top level and outside a test (collection hooks, plugins): every
      test may depend on them;
    - the running test's own reads, between begin_test and end_test.
    Every file the image read (the first two) keeps the stamp it had when it was first read."""

    def __init__(self, files):
        self.files = files
        self.by_module = {}
        self.loose = set()
        self.stamps = {}
        self.generation = 0  # grows whenever by_module or loose grows
        self._test = None
        self._busy = False

    def install(self):
        sys.addaudithook(self._hook)

    def _hook(self, event, args):
        if event != "open" or self._busy:
            return
        self._busy = True  # the work below may itself be audited (os.stat, frames)
        try:
            self._record(args)
        except Exception:  # a read we cannot name is a read we do not record; never fail the opener
            pass
        finally:
            self._busy = False

    def _record(self, args):
        path, mode, flags = (tuple(args) + (None, None, None))[:3]
        if path is None or isinstance(path, int) or not _reading(mode, flags):
            return
        path = os.fsdecode(os.fspath(path))
        rel = self.files.rel(path)
        if rel is None or rel.endswith((".py", ".pyc")):
            return
        parts = rel.split("/")
        if any(part in _SKIP_DIRS for part in parts[:-1]) or parts[-1].startswith(".varnoset-"):
            return
        module = self._importing()
        test = self._test
        if test is not None:
            test.add(rel)
        if module is not None:
            known = self.by_module.setdefault(module, set())
            if rel in known:
                return
            known.add(rel)
        elif test is None:
            if rel in self.loose:
                return
            self.loose.add(rel)
        else:
            return
        self.generation += 1
        if rel not in self.stamps:
            self.stamps[rel] = _stamp(path)

    def _importing(self):
        """Relative name of the innermost project module whose top level is running, or None."""
        frame = sys._getframe(3)
        rel_of = self.files.rel
        while frame is not None:
            code = frame.f_code
            if code.co_name == "<module>":
                rel = rel_of(code.co_filename)
                if rel is not None and rel.endswith(".py"):
                    return rel
            frame = frame.f_back
        return None

    def begin_test(self):
        self._test = set()

    def end_test(self):
        """The files the test read, as a set of relative names."""
        reads, self._test = self._test, None
        return reads or set()

    def image_reads(self, modules):
        """Files read while `modules` (relative names) were imported, and the loose reads."""
        out = set(self.loose)
        for module in modules:
            out.update(self.by_module.get(module, ()))
        return out

    def image_stamps(self):
        """Every file the image read, with its stamp at that time, for the ready frame."""
        return {rel: self.stamps.get(rel) for rel in sorted(self.stamps)}
