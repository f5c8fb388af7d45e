"""A stamp that changes whenever a dict is changed, so that a module's globals can be checked after every
test without walking all of them: with one request per test, a walk per request costs a file of n tests
n * n steps.

CPython keeps such a stamp in every dict (the version tag behind its global-lookup caches). It is read
only where a probe at import shows that it behaves as one: the layout matches (the entry count sits where
expected) and every kind of change moves it while reads leave it be. Elsewhere `stamp` gives None and the
caller compares entry by entry, as before."""

import sys


def _probe(used, tag):
    """True when `used` reads a dict's length and `tag` moves on every change and on no read."""
    probe = {}
    seen = [tag(probe)]
    changes = (lambda: probe.__setitem__("a", object()), lambda: probe.__setitem__("a", object()),
               lambda: probe.update(b=1), lambda: probe.pop("a"), lambda: probe.setdefault("c", 2),
               lambda: probe.__delitem__("b"), lambda: probe.popitem(), lambda: probe.update(d=3),
               lambda: probe.clear())
    for change in changes:
        change()
        now = tag(probe)
        if used(probe) != len(probe) or now in seen:
            return False
        seen.append(now)
    probe["e"] = 4
    before = tag(probe)
    probe.get("e")
    list(probe.items())
    "e" in probe
    return tag(probe) == before and used({"x": 1, "y": 2}) == 2


def _make_reader():
    if sys.implementation.name != "cpython":
        return None
    try:
        import ctypes
    except Exception:  # an interpreter built without ctypes: entry-by-entry comparison still works
        return None
    # The dict object: the object header, the entry count (Py_ssize_t), then the 64-bit version tag.
    used_at = object.__basicsize__
    tag_at = used_at + ctypes.sizeof(ctypes.c_ssize_t)

    def used(d):
        return ctypes.c_ssize_t.from_address(id(d) + used_at).value

    def tag(d):
        return ctypes.c_uint64.from_address(id(d) + tag_at).value

    try:
        return tag if _probe(used, tag) else None
    except Exception:  # anything unexpected in the probe means: do not rely on the tag
        return None


_TAG = _make_reader()


def stamp(d):
    """The dict's current stamp, or None where stamps are not available. Equal stamps of the same dict
    mean it was not changed in between (a value replaced by the very same object does not count)."""
    return _TAG(d) if _TAG is not None else None
