"""What a sub-interpreter refuses, recognised, and the log of it: each log is an object of its own, so two
runners in one process (or a test of the worker) never see each other's refusals."""

import pytest

import shim_client

refusals = shim_client.worker_module("refusals")

REFUSED = RuntimeError("thread is not supported for isolated subinterpreters")


def _raised_from(outer, inner):
    try:
        try:
            raise inner
        except BaseException as exc:
            raise outer from exc
    except BaseException as exc:
        return exc


class _Grouped(Exception):
    """An exception group as every interpreter version spells it: one that holds `exceptions`."""

    def __init__(self, exceptions):
        super().__init__("many")
        self.exceptions = exceptions


# (name, exception, a refusal?)
RECOGNISED = [
    ("the refusal itself", REFUSED, True),
    ("an import the sub-interpreter refuses", ImportError("module x does not support loading in subinterpreters"),
     True),
    ("raised from a refusal", _raised_from(ValueError("wrapped"), REFUSED), True),
    ("in a group", _Grouped([KeyError("k"), REFUSED]), True),
    ("the same text, another type", ValueError("thread is not supported for isolated subinterpreters"), False),
    ("an ordinary failure", AssertionError("1 != 2"), False),
]


@pytest.mark.parametrize("exc, refused", [r[1:] for r in RECOGNISED], ids=[r[0] for r in RECOGNISED])
def test_a_refusal_is_recognised_wherever_it_hides(exc, refused):
    assert refusals.is_subinterp_refusal(exc) is refused
    log = refusals.RefusalLog()
    log.note(exc)
    assert log.count == (1 if refused else 0)


# (collectors whose collection was refused, module, hit?)
COLLECTION = [
    ([], "a/test_x.py", False),
    ([""], "a/test_x.py", True),  # the whole session
    (["a/test_x.py"], "a/test_x.py", True),
    (["a"], "a/test_x.py", True),
    (["a/"], "a/test_x.py", True),
    (["ab"], "a/test_x.py", False),
    (["a/test_y.py"], "a/test_x.py", False),
]


@pytest.mark.parametrize("collectors, module, hit", COLLECTION)
def test_a_refused_collection_covers_the_modules_below_it(collectors, module, hit):
    log = refusals.RefusalLog()
    for collector in collectors:
        log.note(REFUSED, collector)
    assert log.hit_collection_of(module) is hit


def test_each_log_keeps_its_own_refusals():
    first, second = refusals.RefusalLog(), refusals.RefusalLog()
    first.note(REFUSED, "a/test_x.py")
    assert (first.count, second.count) == (1, 0)
    assert first.hit_collection_of("a/test_x.py")
    assert not second.hit_collection_of("a/test_x.py")


def test_a_refusal_caught_inside_a_sub_interpreter_is_still_logged():
    """Code that catches the refusal and goes on another way must still count as having met one."""
    interps = pytest.importorskip("_xxsubinterpreters")
    import json
    import os
    import tempfile

    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "counts.json")
        code = "\n".join([
            "import importlib.util, json, os, signal, subprocess, threading",
            "spec = importlib.util.spec_from_file_location('_refusals', %r)" % refusals.__file__,
            "mod = importlib.util.module_from_spec(spec)",
            "spec.loader.exec_module(mod)",
            "log = mod.RefusalLog()",
            "mod.watch_refusals(log)",
            "mod.watch_refusals(log)",  # twice changes nothing
            "counts = []",
            "for attempt in (lambda: threading.Thread(target=print).start(),",
            "                lambda: subprocess.run(['true']), os.fork,",
            "                lambda: signal.signal(signal.SIGUSR1, signal.SIG_DFL),",
            "                lambda: int('x')):",
            "    try:",
            "        attempt()",
            "    except Exception:",
            "        pass",
            "    counts.append(log.count)",
            "json.dump(counts, open(%r, 'w'))" % out,
        ])
        interps.run_string(interps.create(), code)
        with open(out) as f:
            # One per refusal, none for an ordinary error.
            assert json.load(f) == [1, 2, 3, 4, 4]
