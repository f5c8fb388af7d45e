"""Selection: -k and -m expressions (pytest's own when it is there, a parser with its grammar otherwise) and
the tags --strict-markers accepts."""

import os
import re
import sys

from .options import env_flag


class Selection:
    """The user's -k, -m and --strict-markers: from the environment, or from a warm pool's spawn command."""

    def __init__(self, keyword=None, marker=None, strict=False):
        self.keyword = keyword
        self.marker = marker
        self.strict = strict

    @classmethod
    def from_env(cls):
        return cls(os.environ.get("VARNOSET_KEYWORD_EXPR"), os.environ.get("VARNOSET_MARKER_EXPR"),
                   env_flag("VARNOSET_STRICT_MARKERS"))

    @classmethod
    def from_spawn(cls, value):
        if value is None:
            return cls.from_env()
        return cls(value.get("keyword"), value.get("marker"), bool(value.get("strict_markers")))


class ExprError(Exception):
    pass


_BLANKS = re.compile(r"\s*")
_EXPR_TOKEN = re.compile(r"(?:(\()|(\))|((?:\w|:|\+|-|\.|\[|\]|\\|/)+))")


class SimpleExpression:
    """-k / -m expressions with pytest's grammar, for workers without pytest."""

    def __init__(self, text):
        self.tokens = []
        pos = 0
        text = text.rstrip()
        while pos < len(text):
            pos = _BLANKS.match(text, pos).end()
            m = _EXPR_TOKEN.match(text, pos)
            if not m or m.end() == pos:
                # Blanks are skipped first, so the column is that of the character itself.
                raise ExprError("unexpected character %r at column %d" % (text[pos], pos + 1))
            if m.group(1):
                self.tokens.append("(")
            elif m.group(2):
                self.tokens.append(")")
            else:
                self.tokens.append(m.group(3))
            pos = m.end()
        self.pos = 0
        if not self.tokens:
            self.tree = None
            return
        self.tree = self._or()
        if self.pos != len(self.tokens):
            raise ExprError("unexpected token %r" % self.tokens[self.pos])

    def _peek(self):
        return self.tokens[self.pos] if self.pos < len(self.tokens) else None

    def _or(self):
        parts = [self._and()]
        while self._peek() == "or":
            self.pos += 1
            parts.append(self._and())
        return ("or", parts) if len(parts) > 1 else parts[0]

    def _and(self):
        parts = [self._not()]
        while self._peek() == "and":
            self.pos += 1
            parts.append(self._not())
        return ("and", parts) if len(parts) > 1 else parts[0]

    def _not(self):
        tok = self._peek()
        if tok is None:
            raise ExprError("unexpected end of expression")
        if tok == "not":
            self.pos += 1
            return ("not", self._not())
        if tok == "(":
            self.pos += 1
            inner = self._or()
            if self._peek() != ")":
                raise ExprError("expected )")
            self.pos += 1
            return inner
        if tok in (")", "and", "or"):
            raise ExprError("unexpected token %r" % tok)
        self.pos += 1
        return ("id", tok)

    def evaluate(self, matcher):
        # An expression of blanks alone matches nothing, as pytest's does (its -k strips the text first and
        # then selects every test; its -m does not, and selects none).
        return False if self.tree is None else self._eval(self.tree, matcher)

    def _eval(self, node, matcher):
        kind = node[0]
        if kind == "id":
            return matcher(node[1])
        if kind == "not":
            return not self._eval(node[1], matcher)
        if kind == "and":
            return all(self._eval(part, matcher) for part in node[1])
        return any(self._eval(part, matcher) for part in node[1])


def keyword_matcher(names):
    lowered = [name.lower() for name in names]

    def match(sub):
        sub = sub.lower()
        return any(sub in name for name in lowered)
    return match


def registered_tags():
    """Names declared with varnoset.mark.register() (the installed package, when importable)."""
    mod = sys.modules.get("varnoset")
    tags = getattr(mod, "_registered_marks", None) if mod is not None else None
    return set(tags) if tags else set()
