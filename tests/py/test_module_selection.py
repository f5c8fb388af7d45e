"""The worker's -k / -m expressions without pytest, held to pytest's own reading of the same texts, and
where a worker's selection comes from."""

import sys
import types

import pytest
from _pytest.mark.expression import Expression, ParseError

import shim_client

selection = shim_client.worker_module("selection")

NAMES = [
    ["test_login", "TestAuth", "auth.py"],
    ["test_logout", "slow"],
    ["test_Parse[1-2]", "parse.py", "parse"],
    ["test_a.b", "dir/sub"],
    [],
]

EXPRESSIONS = [
    "login",
    "LOGIN",
    "not login",
    "login or logout",
    "log and not out",
    "not not slow",
    "slow and (login or parse)",
    "(((slow)))",
    "auth or slow and parse",  # and binds tighter than or
    "not auth or slow",        # not binds tightest
    "parse[1-2]",
    "test_a.b",
    "dir/sub",
    "a:b",
    "x+y",
    "back\\slash",
    "login ",
    "  (  slow  )  ",
    "notslow",
    "order",
    "andover",
]


@pytest.mark.parametrize("text", EXPRESSIONS)
def test_expressions_select_what_pytest_selects(text):
    own = selection.SimpleExpression(text)
    theirs = Expression.compile(text)
    for names in NAMES:
        matcher = selection.keyword_matcher(names)
        assert own.evaluate(matcher) == theirs.evaluate(matcher), names


@pytest.mark.parametrize("text", [
    "login and",
    "and login",
    "or",
    "not",
    "(login",
    "login)",
    "()",
    "login slow",
    "login @ slow",
    "login,slow",
    "'login'",
    "not (slow or)",
])
def test_expressions_pytest_rejects_are_rejected(text):
    with pytest.raises(ParseError):
        Expression.compile(text)
    with pytest.raises(selection.ExprError):
        selection.SimpleExpression(text)


def test_a_blank_expression_selects_what_pytest_selects():
    matcher = selection.keyword_matcher(["test_login"])
    assert selection.SimpleExpression("   ").evaluate(matcher) == Expression.compile("   ").evaluate(matcher)


def test_an_error_names_what_was_unexpected():
    with pytest.raises(selection.ExprError, match=r"unexpected character '@' at column 6"):
        selection.SimpleExpression("login@ slow")
    with pytest.raises(selection.ExprError, match="unexpected end of expression"):
        selection.SimpleExpression("login and")
    with pytest.raises(selection.ExprError, match=r"unexpected token '\)'"):
        selection.SimpleExpression("login)")


def test_an_error_after_a_blank_names_the_unexpected_character():
    with pytest.raises(selection.ExprError, match=r"unexpected character '@' at column 7"):
        selection.SimpleExpression("login @ slow")


@pytest.mark.parametrize("names, sub, matches", [
    (["test_Login"], "login", True),
    (["test_login"], "LOGIN", True),
    (["test_login"], "logout", False),
    (["a", "b"], "b", True),
    ([], "anything", False),
    (["Straße"], "STRASSE", False),  # lower() per character, not case folding
])
def test_keyword_matcher_is_a_case_blind_substring_test(names, sub, matches):
    assert selection.keyword_matcher(names)(sub) is matches


@pytest.mark.parametrize("env, spawn, expected", [
    ({}, None, (None, None, False)),
    ({"VARNOSET_KEYWORD_EXPR": "a", "VARNOSET_MARKER_EXPR": "slow", "VARNOSET_STRICT_MARKERS": "1"}, None,
     ("a", "slow", True)),
    ({"VARNOSET_STRICT_MARKERS": " Yes "}, None, (None, None, True)),
    ({"VARNOSET_STRICT_MARKERS": "0"}, None, (None, None, False)),
    # A pool's spawn command carries its run's selection, whatever the pool parent's environment says.
    ({"VARNOSET_KEYWORD_EXPR": "from env"}, {"keyword": "k", "strict_markers": True}, ("k", None, True)),
    ({"VARNOSET_MARKER_EXPR": "from env"}, {}, (None, None, False)),
    ({}, {"marker": "", "strict_markers": False}, (None, "", False)),
])
def test_selection_comes_from_the_spawn_command_else_the_environment(monkeypatch, env, spawn, expected):
    for key in ("VARNOSET_KEYWORD_EXPR", "VARNOSET_MARKER_EXPR", "VARNOSET_STRICT_MARKERS"):
        monkeypatch.delenv(key, raising=False)
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    got = selection.Selection.from_spawn(spawn)
    assert (got.keyword, got.marker, got.strict) == expected


@pytest.mark.parametrize("module, tags", [
    (None, set()),
    (types.SimpleNamespace(), set()),
    (types.SimpleNamespace(_registered_marks=None), set()),
    (types.SimpleNamespace(_registered_marks=["slow", "db", "slow"]), {"slow", "db"}),
])
def test_registered_tags_come_from_the_installed_package(monkeypatch, module, tags):
    if module is None:
        monkeypatch.delitem(sys.modules, "varnoset", raising=False)
    else:
        monkeypatch.setitem(sys.modules, "varnoset", module)
    assert selection.registered_tags() == tags
