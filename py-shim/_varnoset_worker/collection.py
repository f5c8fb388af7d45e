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


def is_skipped_dir(name):
    """The folders of tools, environments and caches the collector never walks."""
    return name in _SKIP_DIRS


_DEFAULT_GLOBS = ("test_*.py", "*_test.py")
_INI_BLANKS = " \t\r\f\v"
_CONFIG_NAMES = ("pytest.ini", ".pytest.ini", "pyproject.toml", "tox.ini", "setup.cfg")


def _glob_matches(glob, name, path):
    # A glob holding "/" matches the end of the absolute path, "*" crossing folders, as pytest matches it.
    if "/" not in glob:
        return fnmatch.fnmatchcase(name, glob)
    return fnmatch.fnmatchcase(path, glob if glob.startswith("/") else "*/" + glob)


def is_test_file_name(name, globs=_DEFAULT_GLOBS, path=None):
    """Whether a file is a test module: its name ends in ".py" and one of the globs matches it."""
    return name.endswith(".py") and any(_glob_matches(glob, name, path or name) for glob in globs)


def _ini_section(text, section):
    """The values of `section` as pytest's ini reader sees them, or None when the section is absent."""
    found = inside = False
    values = {}
    last = None
    for line in text.split("\n"):
        lead = line.lstrip(_INI_BLANKS)
        if not lead or lead[0] in "#;":
            continue
        line = line.rstrip(_INI_BLANKS)
        if line[0] == "[":
            head = line
            for c in "#;":
                head = head.split(c)[0].rstrip(_INI_BLANKS)
            if head.endswith("]"):
                inside = head[1:-1] == section
                found = found or inside
                last = None
                continue
        elif line[0] not in _INI_BLANKS:
            sep = line.find("=")
            if sep < 0 or ":" in line[:sep]:
                sep = line.find(":")
            last = None
            if sep < 0 or not inside:
                continue
            key = line[:sep].strip(_INI_BLANKS + "\n")
            if key not in values:
                values[key] = line[sep + 1:].strip(_INI_BLANKS + "\n")
                last = key
            continue
        if last is not None:
            data = line.strip(_INI_BLANKS + "\n")
            values[last] = values[last] + "\n" + data if values[last] else data
    return values if found else None


def _toml_table(text):
    try:
        import tomllib as toml
    except ImportError:
        try:
            import tomli as toml
        except ImportError:
            return None
    try:
        data = toml.loads(text)
    except Exception:  # pytest would refuse this file; the default names are the worker's best guess
        return None
    table = data.get("tool", {}).get("pytest", {}).get("ini_options")
    if not isinstance(table, dict):
        return None
    return {k: v for k, v in table.items() if isinstance(v, str) or (
        isinstance(v, list) and all(isinstance(x, str) for x in v))}


def _read_text(path):
    if not os.path.isfile(path):
        return None
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "surrogateescape")
    except OSError:
        return None


def find_config(root):
    """(path, values) of the pytest configuration that applies to `root`, searched upward from it as pytest
    searches; (None, {}) when there is none."""
    base = os.path.abspath(root)
    while True:
        for name in _CONFIG_NAMES:
            path = os.path.join(base, name)
            text = _read_text(path)
            if text is None:
                continue
            if name == "pyproject.toml":
                values = _toml_table(text)
            elif name == "setup.cfg":
                values = _ini_section(text, "tool:pytest")
            else:
                values = _ini_section(text, "pytest")
                if values is None and name != "tox.ini":
                    values = {}
            if values is not None:
                return path, values
        parent = os.path.dirname(base)
        if parent == base:
            return None, {}
        base = parent


def config_args(values, key):
    """pytest's reading of an "args" option: text split as a shell splits it, a list as it stands."""
    import shlex
    value = values.get(key)
    if value is None or isinstance(value, list):
        return value
    try:
        return shlex.split(value)
    except ValueError:
        return None


def test_file_globs(root):
    """The python_files globs of the project at `root`, read from its configuration file as pytest finds
    and reads it; the default ones when it sets none or sets what cannot be read. The engine's collector
    reads them the same way."""
    globs = config_args(project_config(root)[1], "python_files")
    return _DEFAULT_GLOBS if globs is None else tuple(globs)


# pytest's options that take a value (its own and common plugins'), as the engine's collector lists them: a
# word after one of these is its value, never a path to collect.
_VALUE_OPTIONS = frozenset("""
--assert --basetemp --cache-show --capture --code-highlight --color --confcutdir --debug --deselect
--doctest-glob --doctest-report --durations --durations-min --ignore --ignore-glob --import-mode --junit-prefix
--junit-xml --junitprefix --junitxml --last-failed-no-failures --lfnf --log-auto-indent --log-cli-date-format
--log-cli-format --log-cli-level --log-date-format --log-file --log-file-date-format --log-file-format
--log-file-level --log-format --log-level --maxfail --override-ini --pastebin --pdbcls --pythonwarnings
--rootdir --show-capture --tb --verbosity --config-file --numprocesses --maxprocesses --dist --tx --rsyncdir
--rsyncignore --max-worker-restart --cov --cov-report --cov-config --cov-fail-under --cov-context --timeout
--timeout-method --timeout_method --randomly-seed --asyncio-mode --reruns --reruns-delay --only-rerun --ds --dc
--liveserver --hypothesis-profile --hypothesis-seed --hypothesis-verbosity --testrunuid""".split())
# pytest's own long options that take no value: a word after one of these is never its value.
_FLAG_OPTIONS = frozenset("""
--cache-clear --co --collect-in-virtualenv --collect-only --collectonly --continue-on-collection-errors
--disable-pytest-warnings --disable-warnings --doctest-continue-on-failure --doctest-ignore-import-errors
--doctest-modules --exitfirst --failed-first --ff --fixtures --fixtures-per-test --full-trace --fulltrace
--funcargs --keep-duplicates --keepduplicates --last-failed --lf --markers --new-first --nf --no-header
--no-showlocals --no-summary --noconftest --pdb --pyargs --runxfail --setup-only --setup-plan --setup-show
--setuponly --setupplan --setupshow --showlocals --stepwise --stepwise-skip --strict --strict-config
--strict-markers --sw --sw-skip --trace --trace-config --traceconfig --verbose --quiet --version
--help""".split())
_SHORT_VALUE = "Wckmoprn"
_SHORT_FLAG = "Vhlqsvxdf"


class _Words:
    """What pytest's option words say, as the engine's collector reads them: the positional words, whether
    an option it does not know may have taken one of them (unsure), and the "-c", "--rootdir" and "-o"
    values."""

    def __init__(self):
        self.positional = []
        self.unsure = False
        self.config_file = None
        self.rootdir = None
        self.overrides = []


def _read_words(words, root):
    out = _Words()
    i = 0
    while i < len(words):
        word = words[i]
        if word == "--":
            out.positional.extend(words[i + 1:])
            break
        if len(word) < 2 or not word.startswith("-"):
            out.positional.append(word)
            i += 1
            continue
        takes = False
        value = None
        option = ""
        nxt = words[i + 1] if i + 1 < len(words) else None
        may_be_path = nxt is not None and not nxt.startswith("-") and os.path.lexists(os.path.join(root, nxt))
        if word.startswith("--"):
            option, eq, rest = word.partition("=")
            value = rest if eq else None
            takes = option in _VALUE_OPTIONS
            if not takes and value is None and option not in _FLAG_OPTIONS and may_be_path:
                out.unsure = True
        else:
            for j in range(1, len(word)):
                if word[j] in _SHORT_VALUE:
                    takes, option = True, "-" + word[j]
                    value = word[j + 1:] or None
                    break
                if word[j] not in _SHORT_FLAG:
                    out.unsure = out.unsure or may_be_path
                    break
        if takes and value is None and nxt is not None:
            value = nxt
            i += 1
        i += 1
        if value is None:
            continue
        if option in ("-c", "--config-file"):
            out.config_file = value
        elif option == "--rootdir":
            out.rootdir = value
        elif option in ("-o", "--override-ini"):
            out.overrides.append(value)
    return out


def _env_words():
    import shlex
    try:
        return shlex.split(os.environ.get("PYTEST_ADDOPTS", ""))
    except ValueError:
        return []


def _config_file_values(path):
    """The values of a configuration file pytest is given with "-c", read by its suffix."""
    text = _read_text(path)
    values = None
    if text is not None:
        if path.endswith(".ini"):
            values = _ini_section(text, "pytest")
        elif path.endswith(".cfg"):
            values = _ini_section(text, "tool:pytest")
        elif path.endswith(".toml"):
            values = _toml_table(text)
    return values or {}


def project_config(root):
    """(path, values, rootdir) as pytest run with no arguments in `root` reads them: "-c", "--rootdir" and
    "-o" in PYTEST_ADDOPTS place the configuration and the rootdir and override values before pytest reads
    addopts (the same options there change none of them)."""
    early = _read_words(_env_words(), root)
    if early.config_file is not None:
        path = os.path.abspath(os.path.join(root, early.config_file))
        values = _config_file_values(path)
    else:
        path, values = find_config(root)
    values = dict(values)
    for pair in early.overrides:
        key, eq, value = pair.partition("=")
        if eq:
            values[key] = value
    rootdir = natural_rootdir_of(root, path)
    if early.rootdir is not None:
        given = os.path.normpath(os.path.join(os.path.abspath(root), os.path.expandvars(early.rootdir)))
        if os.path.isdir(given):
            rootdir = given
    return path, values, rootdir


def natural_rootdir_of(root, config_path):
    """The rootdir pytest picks itself when run in `root` with no "--rootdir": the folder of its
    configuration file (`config_path`, None when there is none), else the nearest folder above holding a
    setup.py, else the root."""
    if config_path is not None:
        return os.path.dirname(os.path.abspath(config_path))
    base = os.path.abspath(root)
    while True:
        if os.path.isfile(os.path.join(base, "setup.py")):
            return base
        parent = os.path.dirname(base)
        if parent == base:
            return os.path.abspath(root)
        base = parent


def selected_paths(root):
    """What pytest collects when run with no arguments in `root`, as the engine's collector reads it: the
    paths its addopts and PYTEST_ADDOPTS name, else its testpaths (globbed) when the root is its rootdir;
    [] for the whole root."""
    import glob
    _, values, rootdir = project_config(root)
    words = list(config_args(values, "addopts") or []) + _env_words()
    read = _read_words(words, root)
    if read.unsure:
        return []
    if read.positional:
        return read.positional
    if os.path.normcase(rootdir) != os.path.normcase(os.path.abspath(root)):
        return []
    found = []
    for pattern in config_args(values, "testpaths") or []:
        matches = sorted(glob.glob(os.path.join(glob.escape(root), pattern), recursive=True))
        found.extend(os.path.relpath(match, root) for match in matches)
    return found


def find_test_files(root):
    globs = test_file_globs(root)
    found = set()

    def walk(top):
        for dirpath, dirnames, filenames in os.walk(top, followlinks=True):
            dirnames[:] = [d for d in dirnames if d not in _SKIP_DIRS]
            for name in filenames:
                path = os.path.join(dirpath, name)
                if is_test_file_name(name, globs, os.path.abspath(path)):
                    found.add(os.path.relpath(path, root).replace(os.sep, "/"))

    paths = selected_paths(root)
    if not paths:
        walk(root)
    for arg in paths:
        path = os.path.join(root, arg.split("::")[0])
        rel = os.path.relpath(path, root)
        if rel.startswith(".."):
            continue
        if os.path.isdir(path):
            walk(path)
        elif path.endswith(".py") and os.path.isfile(path):
            found.add(rel.replace(os.sep, "/"))  # a file pytest is given by name, whatever its name
    return sorted(found, key=lambda s: s.encode("utf-8", "surrogateescape"))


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


_PROJECT_ROOT = [None]
_NAMES_FILE = {}


def set_project_root(root):
    """The root whose files split_node_id looks for (set once the worker knows its project)."""
    _PROJECT_ROOT[0] = root
    _NAMES_FILE.clear()


def _names_file(rel):
    root = _PROJECT_ROOT[0]
    if root is None:
        return False
    hit = _NAMES_FILE.get(rel)
    if hit is None:
        hit = os.path.isfile(os.path.join(root, *rel.split("/")))
        _NAMES_FILE[rel] = hit
    return hit


def split_node_id(node_id):
    """(file part, rest). The file part ends at the first "::", unless the file's own name holds "::"
    (pytest runs a "test_a::b.py"): then it is the shortest prefix ending before a "::", or the whole id,
    that names a file of the project."""
    pos = node_id.find("::")
    if pos < 0:
        return node_id, ""
    probe = pos
    while probe >= 0:
        if _names_file(node_id[:probe]):
            return node_id[:probe], node_id[probe + 2:]
        probe = node_id.find("::", probe + 2)
    if _names_file(node_id):
        return node_id, ""
    return node_id[:pos], node_id[pos + 2:]


def base_of(node_id):
    """The id without a trailing parameter part: a.py::t[1] -> a.py::t. The parameter part starts at the
    first "[" after the file part (a parameter id may hold "::", a test's or class's name never holds
    "[")."""
    rel, rest = split_node_id(node_id)
    if not rest:
        return node_id
    bracket = rest.find("[")
    return node_id if bracket < 0 else node_id[:len(node_id) - len(rest) + bracket]


def extends(node_id, prefix):
    if not node_id.startswith(prefix) or len(node_id) == len(prefix):
        return False
    rest = node_id[len(prefix):]
    return rest.startswith("[") or rest.startswith("::")


class ScanCache:
    """The ids the engine's scan gives each test file, kept with the file's stat (mtime_ns, size) when it
    was read: a file read again only when it changed, and a changed file never answered from its old
    text (a long-lived worker starts over when sources change, but not before its next pause)."""

    def __init__(self):
        self._scanned = {}

    def ids(self, root, rel):
        """The ids of the test file `rel`: read as the engine reads it (bytes that are not UTF-8 replaced),
        and none when it cannot be read."""
        path = os.path.join(root, *rel.split("/"))
        key = (root, rel)
        try:
            info = os.stat(path)
            stamp = (info.st_mtime_ns, info.st_size)
        except OSError:
            self._scanned.pop(key, None)
            return frozenset()
        hit = self._scanned.get(key)
        if hit is not None and hit[0] == stamp:
            return hit[1]
        try:
            with open(path, "rb") as handle:
                text = handle.read().decode("utf-8", "replace")
            own = frozenset(node_id for node_id, _ in scan_test_source(rel, text))
        except OSError:
            own = frozenset()
        self._scanned[key] = (stamp, own)
        return own


def is_file_item(node_id):
    """An id that is all file part is the whole-file item a run adds for each test file: it stands for the
    tests of the file that none of the file's scanned ids covers."""
    return "::" not in node_id or not split_node_id(node_id)[1]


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
