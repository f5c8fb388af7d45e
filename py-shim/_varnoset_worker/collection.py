"""The collector's rule. The engine finds tests by scanning sources; the worker needs the same view to know
which test files exist and which methods a class defines itself. Also the node id helpers."""

import fnmatch
import os
import re


_SKIP_DIRS = frozenset([".git", "venv", ".venv", "__pycache__", "node_modules", ".pytest_cache",
                        ".varnoset-cache", ".varnoset-spike-venv", ".varnoset-bench-venv"])
_KNOWN_BASES = frozenset(["object", "TestCase", "AsyncioTestCase", "unittest.TestCase",
                          "IsolatedAsyncioTestCase", "unittest.IsolatedAsyncioTestCase"])
# The engine's white space is Unicode's White_Space property; Python's \s (str.isspace) also takes the
# separators U+001C..U+001F, so the class is spelled out.
_WHITE = "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000"
_S = "[" + _WHITE + "]"
_WHITE_CHARS = "".join(chr(c) for c in list(range(0x09, 0x0e)) + [0x20, 0x85, 0xa0, 0x1680]
                       + list(range(0x2000, 0x200b)) + [0x2028, 0x2029, 0x202f, 0x205f, 0x3000])
_CLASS_RE = re.compile(r"^(S*)classS+(\w+)S*(?:\(([^)]*)\))?S*:".replace("S", _S))
_FUNC_RE = re.compile(r"^(S*)(?:asyncS+)?defS+(test\w*)S*\(".replace("S", _S))
_BLOCK_RE = re.compile(r"^(S*)(?:asyncS+)?(?:def|class)S+\w+".replace("S", _S))


_DEFAULT_GLOBS = ("test_*.py", "*_test.py")
_INI_BLANKS = " \t\r\f\v"


def is_test_file_name(name, globs=_DEFAULT_GLOBS):
    """Whether a base name marks a test file: it ends in ".py" and one of the globs matches it."""
    return name.endswith(".py") and any(fnmatch.fnmatchcase(name, glob) for glob in globs)


def _split_words(value):
    # Quotes and escapes (which pytest takes apart as a shell does) are beyond this reader.
    if any(c in value for c in "\"'\\"):
        return None
    return [word for word in re.split("[\n" + _INI_BLANKS + "]+", value) if word]


def _header_name(line):
    line = line.strip(_INI_BLANKS)
    if not line.startswith("[") or "]" not in line:
        return None
    return line[1:line.index("]")].strip(_INI_BLANKS)


def python_files_from_ini(text, section):
    """(found, globs): whether `section` is in `text`, and its python_files (None: absent or unreadable)."""
    found = inside = in_value = False
    value = None
    for line in text.split("\n"):
        if line.endswith("\r"):
            line = line[:-1]
        stripped = line.strip(_INI_BLANKS)
        if not stripped or stripped[0] in "#;":
            continue
        if in_value and line[0] in _INI_BLANKS:
            value += "\n" + stripped
            continue
        in_value = False
        name = _header_name(line)
        if name is not None:
            inside = name == section
            found = found or inside
            continue
        if not inside:
            continue
        sep = line.find("=")
        if sep < 0:
            sep = line.find(":")
        if sep < 0 or line[:sep].strip(_INI_BLANKS) != "python_files":
            continue
        value = line[sep + 1:].strip(_INI_BLANKS)
        in_value = True
    if not found:
        return False, None
    return True, None if value is None else _split_words(value)


def _toml_string(s, pos):
    quote = s[pos]
    if s.startswith(quote * 3, pos):
        return None, pos
    close = s.find(quote, pos + 1)
    if close < 0:
        return None, pos
    body = s[pos + 1:close]
    if "\\" in body or "\n" in body:
        return None, pos
    return body, close + 1


def _toml_value(rest):
    pos = 0

    def skip(pos, newlines):
        while pos < len(rest):
            c = rest[pos]
            if c in _INI_BLANKS or (newlines and c == "\n"):
                pos += 1
            elif newlines and c == "#":
                end = rest.find("\n", pos)
                pos = len(rest) if end < 0 else end
            else:
                break
        return pos

    pos = skip(pos, False)
    if pos >= len(rest):
        return None
    if rest[pos] in "\"'":
        text, pos = _toml_string(rest, pos)
        return None if text is None else _split_words(text)
    if rest[pos] != "[":
        return None
    pos += 1
    globs = []
    while True:
        pos = skip(pos, True)
        if pos >= len(rest):
            return None
        if rest[pos] == "]":
            return globs
        if rest[pos] not in "\"'":
            return None
        text, pos = _toml_string(rest, pos)
        if text is None:
            return None
        globs.append(text)
        pos = skip(pos, True)
        if pos < len(rest) and rest[pos] == ",":
            pos += 1
        elif pos >= len(rest) or rest[pos] != "]":
            return None


def python_files_from_toml(text):
    """(found, globs) for pyproject.toml's [tool.pytest.ini_options]."""
    found = inside = False
    offset = 0
    for line in text.split("\n"):
        line_start = offset
        offset += len(line) + 1
        stripped = line.strip(_INI_BLANKS)
        if stripped.startswith("["):
            inside = _header_name(stripped) == "tool.pytest.ini_options"
            found = found or inside
            continue
        if not inside or not stripped.startswith("python_files"):
            continue
        if not stripped[len("python_files"):].strip(_INI_BLANKS).startswith("="):
            continue
        return True, _toml_value(text[text.index("=", line_start) + 1:])
    return found, None


def _read_text(path):
    if not os.path.isfile(path):
        return None
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "surrogateescape")
    except OSError:
        return None


def test_file_globs(root):
    """The python_files globs of the project at `root`, read from its configuration file as pytest
    picks it (pytest.ini even without a [pytest] section, then pyproject.toml, tox.ini, setup.cfg);
    the default ones when it sets none or sets what these readers cannot make out. The engine's
    collector reads them the same way."""
    readers = (("pytest.ini", lambda t: (True, python_files_from_ini(t, "pytest")[1])),
               ("pyproject.toml", python_files_from_toml),
               ("tox.ini", lambda t: python_files_from_ini(t, "pytest")),
               ("setup.cfg", lambda t: python_files_from_ini(t, "tool:pytest")))
    for name, reader in readers:
        text = _read_text(os.path.join(root, name))
        if text is None:
            continue
        found, globs = reader(text)
        if found:
            return _DEFAULT_GLOBS if globs is None else tuple(globs)
    return _DEFAULT_GLOBS


def find_test_files(root):
    globs = test_file_globs(root)
    found = []
    for dirpath, dirnames, filenames in os.walk(root, followlinks=True):
        dirnames[:] = [d for d in dirnames if d not in _SKIP_DIRS]
        for name in filenames:
            if is_test_file_name(name, globs):
                rel = os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")
                found.append(rel)
    found.sort(key=lambda s: s.encode("utf-8", "surrogateescape"))
    return found


def _has_unknown_base(bases):
    for part in bases.split(","):
        part = part.strip(_WHITE_CHARS)
        if not part or "=" in part:
            continue
        if part not in _KNOWN_BASES:
            return True
    return False


def _width(space):
    """Indentation as the engine counts it: bytes of UTF-8."""
    return len(space) if space.isascii() else len(space.encode("utf-8", "surrogatepass"))


def _indent(line):
    return _width(line[:len(line) - len(line.lstrip(_WHITE_CHARS))])


def _close_class(open_class, items):
    """The unittest loader runs a TestCase's methods sorted by name (the engine's collector does the same;
    the ids share their prefix, so sorting the ids sorts the names)."""
    if open_class[2]:
        items[open_class[3]:] = sorted(items[open_class[3]:], key=lambda entry: entry[0])


def scan_test_source(relpath, text):
    """Node ids the engine's collector makes for one file, as (node_id, style) in source order, but for a
    unittest TestCase's methods: those come sorted by name, in the order pytest runs them."""
    if text.startswith("\ufeff"):  # a byte order mark hides nothing
        text = text[1:]
    items = []
    delim = None
    open_class = None  # (name, indent, unittest, where its methods start in items)
    pending = None  # [name, indent, has_test]
    for line in text.split("\n"):
        if line.endswith("\r"):
            line = line[:-1]
        if delim is not None:
            if delim in line:
                delim = None
            continue
        stripped = line.strip(_WHITE_CHARS)
        if not stripped or stripped.startswith("#"):
            continue
        if line.count('"""') % 2 == 1:
            delim = '"""'
            continue
        if line.count("'''") % 2 == 1:
            delim = "'''"
            continue
        class_m = _CLASS_RE.match(line)
        func_m = _FUNC_RE.match(line)
        block_m = _BLOCK_RE.match(line)
        ind = _indent(line)
        if open_class is not None and block_m and ind <= open_class[1]:
            _close_class(open_class, items)
            open_class = None
        if pending is not None:
            if ind > pending[1]:
                if func_m:
                    pending[2] = True
                continue
            if block_m:
                if pending[2]:
                    items.append(("%s::%s" % (relpath, pending[0]), "unresolved_class"))
                pending = None
        if class_m:
            if open_class is not None:
                continue
            name = class_m.group(2)
            bases = class_m.group(3) or ""
            unittest_flag = "TestCase" in bases
            if not (unittest_flag or name.startswith("Test")):
                if _has_unknown_base(bases):
                    pending = [name, _width(class_m.group(1)), False]
                continue
            if _has_unknown_base(bases):
                items.append(("%s::%s" % (relpath, name), "inherited_methods"))
            open_class = (name, _width(class_m.group(1)), unittest_flag, len(items))
            continue
        if func_m:
            fname = func_m.group(2)
            if open_class is not None and ind > open_class[1]:
                items.append(("%s::%s::%s" % (relpath, open_class[0], fname),
                              "unittest_method" if open_class[2] else "class_method"))
            elif ind == 0:
                items.append(("%s::%s" % (relpath, fname), "function"))
    if open_class is not None:
        _close_class(open_class, items)
    if pending is not None and pending[2]:
        items.append(("%s::%s" % (relpath, pending[0]), "unresolved_class"))
    return items


def split_node_id(node_id):
    pos = node_id.find("::")
    if pos < 0:
        return node_id, ""
    return node_id[:pos], node_id[pos + 2:]


def base_of(node_id):
    """The id without a trailing parameter part: a.py::t[1] -> a.py::t."""
    last = node_id.rfind("::")
    bracket = node_id.find("[", last + 2 if last >= 0 else 0)
    return node_id if bracket < 0 else node_id[:bracket]


def extends(node_id, prefix):
    if not node_id.startswith(prefix) or len(node_id) == len(prefix):
        return False
    rest = node_id[len(prefix):]
    return rest.startswith("[") or rest.startswith("::")


_SCANNED = {}


def scanned_ids(root, rel):
    """The ids the engine's scan gives the test file `rel`: read as the engine reads it (bytes that are not
    UTF-8 replaced), and none when it cannot be read. Read once per process, for either backend: a worker
    whose sources change starts over (source_watch), so the first reading holds while it lives."""
    key = (root, rel)
    own = _SCANNED.get(key)
    if own is None:
        try:
            with open(os.path.join(root, *rel.split("/")), "rb") as handle:
                text = handle.read().decode("utf-8", "replace")
            own = frozenset(node_id for node_id, _ in scan_test_source(rel, text))
        except OSError:
            own = frozenset()
        _SCANNED[key] = own
    return own


def is_file_item(node_id):
    """An id without "::" is the whole-file item a run adds for each test file: it stands for the tests of
    the file that none of the file's scanned ids covers."""
    return "::" not in node_id


def covered(node_id, own):
    """Is the test `node_id` reported by one of the scanned ids `own`: equal to one, or continuing one with
    "[" or "::"?"""
    if node_id in own:
        return True
    pos = len(node_id)
    while pos > 0:
        bracket = node_id.rfind("[", 0, pos)
        colons = node_id.rfind("::", 0, pos)
        pos = max(bracket, colons)
        if pos <= 0:
            return False
        if node_id[:pos] in own:
            return True
    return False
