"""The files the modules of an imported image came from that the engine's walk of the project does not
stamp: modules outside the root (the standard library, site-packages, a sibling package on PYTHONPATH,
an editable install of a library the user is changing), compiled extensions, and modules inside the root
that sit in a folder the walk skips. A long-lived image is stale once one of them changes, as it is when
a project source does; the engine stats each of them before it lets the image answer again."""

import os
import sys

from .collection import _SKIP_DIRS
from .file_reads import file_stamp
from .module_dict import module_file


def _walked(rel):
    """Whether the engine's walk of the root stamps this file already: a source outside skipped folders."""
    if not rel.endswith(".py"):
        return False
    return not any(part in _SKIP_DIRS for part in rel.split("/")[:-1])


def module_source_paths(files):
    """Absolute paths of the files the loaded modules came from that the project walk does not stamp."""
    paths = set()
    for mod in list(sys.modules.values()):
        path = module_file(mod)
        if not path or path.startswith("<"):
            continue
        rel = files.rel(path)
        if rel is not None and _walked(rel):
            continue
        paths.add(os.path.abspath(path))
    return paths


def config_source_paths(backend, files):
    """The pytest configuration file the image was made with when it lies outside the root (one above it,
    or one PYTEST_ADDOPTS names with -c): pytest read it once, at start, and the image keeps what it read."""
    config = getattr(backend, "config", None)
    path = getattr(config, "inipath", None) if config is not None else None
    if not path or files.rel(str(path)) is not None:
        return set()
    return {os.path.abspath(str(path))}


def module_source_stamps(files, backend=None):
    """{absolute path: [mtime_ns, size] | None} for module_source_paths and config_source_paths, as they
    are now."""
    paths = module_source_paths(files) | config_source_paths(backend, files)
    return {path: file_stamp(path) for path in sorted(paths)}
