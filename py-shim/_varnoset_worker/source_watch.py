"""A long-lived worker notices that the project's sources changed under it, and starts over by re-executing
itself on the same protocol descriptors; after the re-exec it picks up the descriptors and the request
that found the change."""

import json
import os
import sys

from . import ENTRY_SCRIPT
from .file_reads import file_stamp
from .image_sources import config_source_paths, module_source_paths
from .module_dict import module_file
from .process import flush_std_streams
from .project_files import CONFIG_FILES
from .protocol import FrameStream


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
            path = module_file(mod)
            if path and files.rel(path) is not None:
                paths.add(os.path.abspath(path))
        # A module from outside the project (a sibling package, an editable install) is as much the
        # image as the project's own.
        paths |= module_source_paths(files)
        backend = self.runner.backend
        rels = set(getattr(backend, "collected", ()) or ()) | set(getattr(backend, "modules", {}) or {})
        for rel in rels:
            paths.add(os.path.join(files.root, rel))
            parts = rel.split("/")[:-1]
            for depth in range(len(parts) + 1):
                paths.add(os.path.join(files.root, *(parts[:depth] + ["conftest.py"])))
        for name in CONFIG_FILES:
            paths.add(os.path.join(files.root, name))
        paths |= config_source_paths(backend, files)
        return paths

    def _loaded(self):
        backend = self.runner.backend
        reads = self.runner.reads
        return (len(getattr(backend, "collected", ()) or getattr(backend, "modules", ()) or ()),
                len(sys.modules), reads.generation if reads is not None else 0)

    def after_request(self):
        # Stamps are taken as files get imported, so an edit made later is seen as one.
        if self._loaded() != self._known:
            self.record()

    def record(self):
        self._known = self._loaded()
        for path in self._paths():
            if path not in self.seen:
                self.seen[path] = file_stamp(path)
        reads = self.runner.reads
        if reads is not None:
            # Data the project read at import, with the stamp it had when it was read.
            for rel, stamp in reads.stamps.items():
                path = os.path.join(self.runner.files.root, rel)
                if path not in self.seen:
                    self.seen[path] = tuple(stamp) if stamp else None

    def changed(self):
        for path, stamp in self.seen.items():
            if file_stamp(path) != stamp:
                return True
        self.record()
        return False

    def restart(self, stream, request):
        for fd in {stream.rfd, stream.wfd}:
            os.set_inheritable(fd, True)
        os.environ["VARNOSET_SHIM_REEXEC"] = "%d,%d" % (stream.rfd, stream.wfd)
        os.environ["VARNOSET_SHIM_PENDING"] = json.dumps(request)
        flush_std_streams()
        os.execv(sys.executable, [sys.executable, ENTRY_SCRIPT] + self.argv)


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
