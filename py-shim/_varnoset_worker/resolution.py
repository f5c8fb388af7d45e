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
