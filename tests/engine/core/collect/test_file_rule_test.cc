/*
 * Checks TestFileRule, which decides from glob lists which files are test files and doctest files,
 * and read_test_file_rule, which finds the configuration file that governs a folder and reads
 * python_files from it. The cases follow pytest's choice of configuration among pytest.ini,
 * .pytest.ini, pyproject.toml, tox.ini and setup.cfg, each with its own section name and value
 * syntax, searched upward from the given folder. Doctest options are applied as command-line words
 * through apply_options. The helpers shell_split and may_hold_doctests are tested on their own.
 */
#include "engine/core/collect/test_file_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace varnoset::core {
namespace {

using Globs = std::vector<std::string>;
// These are the globs a default-constructed rule holds, and the globs expected whenever no
// configuration sets python_files.
const Globs kDefault = {"test_*.py", "*_test.py"};

TEST(TestFileRuleTest, MatchesBaseNamesEndingInPy) {
  // Globs match the whole base name, case-sensitively. The name must also end in ".py": "check_*"
  // carries no suffix, yet "check_x.txt" is refused. "tests.pyc" fails because "tests.py" must
  // match all of it.
  TestFileRule rule({"tests.py", "check_*", "[ab]_*.py"});
  struct Case {
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"tests.py", true}, {"check_x.py", true}, {"check_x.txt", false}, {"a_1.py", true},
      {"c_1.py", false},  {"test_a.py", false}, {"tests.pyc", false},   {"Tests.py", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rule.matches(c.name), c.want);
  }
  // Without arguments the rule uses kDefault, so "a_test.py" matches "*_test.py", while "tests.py"
  // matches neither default glob.
  EXPECT_TRUE(TestFileRule().matches("a_test.py"));
  EXPECT_FALSE(TestFileRule().matches("tests.py"));
}

// Which file is the configuration, and what each reader makes of python_files.
TEST(TestFileRuleTest, ReadsTheRootsConfigurationAsPytestPicksIt) {
  struct File {
    const char* name;
    const char* text;
  };
  struct Case {
    const char* label;
    std::vector<File> files;
    Globs want;
  };
  // Each case writes its files into a fresh folder and expects the globs read from it. kDefault
  // stands both for finding no configuration and for finding one that decides without a
  // python_files value, which then stops the search.
  const Case cases[] = {
      {"nothing", {}, kDefault},
      {"pytest.ini with continuation lines",
       {{"pytest.ini",
         "# c\n[pytest]\naddopts = -q\npython_files = tests.py\n    check_*.py\ttest_*.py\n\n"
         "testpaths = x\n"}},
       {"tests.py", "check_*.py", "test_*.py"}},
      {"an empty pytest.ini wins over tox.ini",
       {{"pytest.ini", ""}, {"tox.ini", "[pytest]\npython_files = t.py\n"}},
       kDefault},
      {"pytest.ini's other sections do not count",
       {{"pytest.ini", "[tool:pytest]\npython_files = t.py\n"}},
       kDefault},
      {"pyproject string",
       {{"pyproject.toml",
         "[tool.black]\nx = 1\n[tool.pytest.ini_options]\npython_files = \"a_*.py  b.py\"\n"},
        {"tox.ini", "[pytest]\npython_files = t.py\n"}},
       {"a_*.py", "b.py"}},
      {"pyproject array on several lines",
       {{"pyproject.toml",
         "[tool.pytest.ini_options]\naddopts = \"-q\"\npython_files = [\n  'a_*.py', # first\n  "
         "\"b.py\",\n]\n"}},
       {"a_*.py", "b.py"}},
      {"pyproject without the table: tox.ini",
       {{"pyproject.toml", "[tool.black]\npython_files = \"x.py\"\n"},
        {"tox.ini", "[pytest]\npython_files = t.py\n"}},
       {"t.py"}},
      {"pyproject table without the key stops the search",
       {{"pyproject.toml", "[tool.pytest.ini_options]\naddopts = \"-q\"\n"},
        {"setup.cfg", "[tool:pytest]\npython_files = t.py\n"}},
       kDefault},
      {"setup.cfg",
       {{"setup.cfg", "[metadata]\nname = x\n[tool:pytest]\npython_files: t.py u_*.py\r\n"}},
       {"t.py", "u_*.py"}},
      {"setup.cfg's [pytest] is not pytest's",
       {{"setup.cfg", "[pytest]\npython_files = t.py\n"}},
       kDefault},
      {"an ini value is split as a shell splits it",
       {{"pytest.ini", "[pytest]\npython_files = 'a b.py' \"c*.py\" d\\ e.py\n"}},
       {"a b.py", "c*.py", "d e.py"}},
      {"an unclosed quote cannot be read",
       {{"pytest.ini", "[pytest]\npython_files = 'a.py\n"}},
       kDefault},
      {".pytest.ini comes before pyproject.toml",
       {{".pytest.ini", "[pytest]\npython_files = h.py\n"},
        {"pyproject.toml", "[tool.pytest.ini_options]\npython_files = \"p.py\"\n"}},
       {"h.py"}},
      {"a pyproject string with escapes, split as a shell splits it",
       {{"pyproject.toml",
         "[tool.pytest.ini_options]\npython_files = \"\\\"a b.py\\\" c\\u0041.py\"\n"}},
       {"a b.py", "cA.py"}},
      {"a pyproject multi-line string",
       {{"pyproject.toml",
         "[tool.pytest.ini_options]\npython_files = \"\"\"\ncheck_*.py\n  t.py\"\"\"\n"}},
       {"check_*.py", "t.py"}},
      {"the pyproject table ends at the next header",
       {{"pyproject.toml",
         "[tool.pytest.ini_options]\naddopts = '-q'\n[tool.other]\npython_files = 'x.py'\n"}},
       kDefault},
      {"an unreadable toml value",
       {{"pyproject.toml", "[tool.pytest.ini_options]\npython_files = [\"a.py\"\n"}},
       kDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new folder for each case, so the files of one case never take part in the next.
    testing::TempDir dir;
    for (const auto& f : c.files) {
      dir.write(f.name, f.text);
    }
    EXPECT_EQ(read_test_file_rule(dir.path()).globs(), c.want);
  }
}

// pytest looks for its configuration upward from the path it is given: a project run from its
// tests folder still has the parent's settings.
TEST(TestFileRuleTest, TheConfigurationIsFoundAboveTheRoot) {
  testing::TempDir dir;
  dir.write("pytest.ini", "[pytest]\npython_files = check_*.py\n");
  dir.write("tests/sub/tox.ini", "[tox]\nenvlist = py3\n");  // no [pytest]: not the configuration
  dir.write("tests/sub/x.py", "");
  EXPECT_EQ(read_test_file_rule(dir.path() / "tests" / "sub").globs(), Globs{"check_*.py"});
  // A path that climbs back with ".." gives the same result as the folder it leads to.
  EXPECT_EQ(read_test_file_rule(dir.path() / "tests" / "sub" / "..").globs(), Globs{"check_*.py"});
  // Once a setup.cfg with a [tool:pytest] section exists in tests, it is nearer than the root's
  // pytest.ini, so it wins.
  dir.write("tests/setup.cfg", "[tool:pytest]\npython_files = near_*.py\n");
  EXPECT_EQ(read_test_file_rule(dir.path() / "tests" / "sub").globs(), Globs{"near_*.py"});
}

// A glob with "/" matches the end of the absolute path, and "*" crosses folders, as in pytest.
TEST(TestFileRuleTest, GlobsWithASlashMatchThePath) {
  TestFileRule rule({"tests/check_*.py", "**/it_*.py"});
  struct Case {
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"/p/tests/check_a.py", true},   {"/p/src/tests/check_a.py", true},
      {"/p/check_a.py", false},        {"/p/tests/sub/check_a.py", false},
      {"/p/tests/check_x/y.py", true}, {"/p/mytests/check_a.py", false},
      {"/p/a/b/it_x.py", true},        {"/it_x.py", false},
      {"/p/tests/check_a.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string_view path = c.path;
    // The base name is everything after the last "/". The full path goes alongside it for globs
    // that contain a slash.
    EXPECT_EQ(rule.matches(path.substr(path.rfind('/') + 1), path), c.want);
  }
}

// The doctest files follow pytest's own options, from addopts and PYTEST_ADDOPTS alike.
TEST(TestFileRuleTest, DoctestOptionsComeFromTheCommandLineWords) {
  struct Case {
    const char* label;
    std::vector<std::string> words;
    bool modules;
    Globs globs;
    bool text_named_test_notes;  // is "test_notes.txt" a doctest file
  };
  // "--doctest-glob" takes its value either after "=" or as the next word. Given globs replace the
  // default "test*.txt", so "test_notes.txt" stops counting. "-p no:doctest" turns both doctest
  // kinds off, whether written as one word or two. Nothing after "--" is read as an option.
  const Case cases[] = {
      {"nothing", {}, false, {"test*.txt"}, true},
      {"modules", {"-q", "--doctest-modules"}, true, {"test*.txt"}, true},
      {"globs",
       {"--doctest-glob=*.rst", "--doctest-glob", "doc/*.md"},
       false,
       {"*.rst", "doc/*.md"},
       false},
      {"plugin off", {"--doctest-modules", "-p", "no:doctest"}, false, {"test*.txt"}, false},
      {"plugin off, one word", {"-pno:doctest"}, false, {"test*.txt"}, false},
      {"after --", {"--", "--doctest-modules"}, false, {"test*.txt"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestFileRule rule;
    rule.apply_options(c.words);
    EXPECT_EQ(rule.doctest_modules(), c.modules);
    EXPECT_EQ(rule.doctest_globs(), c.globs);
    // is_doctest_text takes the base name and the path, in the same way that matches does.
    EXPECT_EQ(rule.is_doctest_text("test_notes.txt", "/p/test_notes.txt"), c.text_named_test_notes);
  }
}

TEST(TestFileRuleTest, ShellSplitAndTheDoctestPromptScan) {
  // Quotes join with the text next to them ("'b c'd" gives "b cd"). Inside double quotes a
  // backslash escapes the quote but leaves "\x" as two characters. "''" gives an empty word.
  EXPECT_EQ(shell_split("a  'b c'd \"e\\\"f\\x\" ''"), (Globs{"a", "b cd", "e\"f\\x", ""}));
  // An unquoted backslash escapes the blank after it. Newline and tab separate words just as
  // blanks do.
  EXPECT_EQ(shell_split("a\\ b\n\tc"), (Globs{"a b", "c"}));
  // An unclosed quote or a trailing backslash gives no result at all, rather than a partial split.
  EXPECT_FALSE(shell_split("\"open"));
  EXPECT_FALSE(shell_split("end\\"));
  // A prompt counts only at the start of a line, after optional blanks or tabs. ">>>" after "#" or
  // inside a quoted value on a code line does not count.
  EXPECT_TRUE(may_hold_doctests("x\n    >>> 1\n"));
  EXPECT_TRUE(may_hold_doctests(">>> 1"));
  EXPECT_TRUE(may_hold_doctests("\t>>> 1"));
  EXPECT_FALSE(may_hold_doctests("# >>> 1\nx = '>>>'\n"));
  EXPECT_FALSE(may_hold_doctests(""));
}

}  // namespace
}  // namespace varnoset::core
