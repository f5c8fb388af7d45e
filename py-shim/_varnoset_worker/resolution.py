"""What a request resolves to: the items to run, or a Problem that answers for a test that cannot run."""


class Problem:
    """A requested test that cannot run: its module failed to import, was skipped at import, or the
    selection itself is broken. Answered plainly with this outcome."""

    def __init__(self, outcome, detail, skip_origin=None, keywords=()):
        self.outcome = outcome
        self.detail = detail
        self.skip_origin = skip_origin
        self.keywords = list(keywords)


class Resolved:
    """The items a request runs; `plain` when the request names exactly one test, answered without variants."""

    def __init__(self, items, plain):
        self.items = items
        self.plain = plain


def path_keywords(rel, rest):
    """Names pytest's -k sees for a test whose item does not exist (directories, file, class, function)."""
    names = [part for part in rel.split("/") if part]
    names.extend(part.split("[")[0] for part in rest.split("::") if part)
    return sorted(set(names))


def is_folder(root, rel):
    """Whether `rel` names a folder (readable or not) rather than a test file: the engine sends a folder it
    could not read as a whole-file item, and collection must never walk into it."""
    import errno
    import os
    try:
        os.listdir(os.path.join(root, *rel.split("/")))
    except OSError as exc:
        return exc.errno not in (errno.ENOENT, errno.ENOTDIR)
    return True


def unreadable_folder(root, rel):
    """The error that answers for a folder of the project the engine's walk could not read (it sends the
    folder as a whole-file item): pytest stops its collection on such a folder, so the run must fail too,
    naming it. None for anything else."""
    import errno
    import os
    path = os.path.join(root, *rel.split("/"))
    try:
        os.listdir(path)
    except OSError as exc:
        if exc.errno in (errno.ENOENT, errno.ENOTDIR):  # a test file, or gone: the backend answers
            return None
        return Problem("error", "could not read %s: %s" % (rel, exc.strerror or exc),
                       keywords=path_keywords(rel, ""))
    return None
