/*
 * Checks how pytest's words and configuration are read to learn what it would collect. python_glob
 * matches patterns as Python's recursive glob does. read_pytest_words pulls positional paths, the
 * failure limit, the configuration file, the rootdir, ini overrides and --pyargs from one list of
 * words. read_pytest_invocation joins the configuration found from a root with a PYTEST_ADDOPTS
 * string into a rootdir, the paths to walk, the limit and notes. Each test runs a table of cases
 * in a loop under SCOPED_TRACE, so a failing expectation names its pattern, its words or its case.
 * The table tests that search for a configuration build a fresh TempDir per case, because the
 * search walks up from proj and would otherwise meet an earlier case's files.
 */
#include "engine/core/collect/pytest_invocation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace varnoset::core {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;
using varnoset::testing::TempDir;

// Python's glob.glob(pattern, recursive=True) over one tree, as pytest globs testpaths.
TEST(PytestInvocationTest, GlobsAsPythonGlobsTestpaths) {
  TempDir dir;
  // The files give each pattern something to tell apart: pkg_c has no tests folder, .hidden checks
  // the dot rule, deep/x/tests is reachable only through "**", and a[1].py needs its bracket
  // escaped to be named.
  for (const char* file : {"pkg_a/tests/t.py", "pkg_b/tests/t.py", "pkg_c/other/t.py",
                           ".hidden/tests/t.py", "deep/x/tests/t.py", "smoke.py", "a[1].py"}) {
    dir.write(file, "");
  }
  struct Case {
    const char* pattern;
    Words want;
  };
  // Each want lists its matches sorted, so python_glob must return them in that order. A trailing
  // slash in the pattern stays on every match, and a pattern without wildcards matches only an
  // existing path. "[!a]" negates the set, and "[[]" is a set holding "[", so "a[[]1].py" names
  // the file a[1].py.
  const Case cases[] = {
      {"pkg_*/tests", {"pkg_a/tests", "pkg_b/tests"}},
      {"pkg_?/tests/", {"pkg_a/tests/", "pkg_b/tests/"}},
      {"*/tests", {"pkg_a/tests", "pkg_b/tests"}},  // "*" skips names starting with "."
      {".*/tests", {".hidden/tests"}},
      {"**/tests", {"deep/x/tests", "pkg_a/tests", "pkg_b/tests"}},
      {"smoke.py", {"smoke.py"}},
      {"missing", {}},
      {"missing_*", {}},
      {"pkg_[ab]/tests", {"pkg_a/tests", "pkg_b/tests"}},
      {"pkg_[!a]/tests", {"pkg_b/tests"}},
      {"a[[]1].py", {"a[1].py"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Matches come back relative to the folder searched, written as the pattern was.
    EXPECT_EQ(python_glob(dir.path(), c.pattern), c.want);
  }
}

// Positional words among pytest's options, and the failure limit they set: a value of a known
// option is never a path; an unknown option before an existing path leaves it unsure.
TEST(PytestInvocationTest, ReadsPathsAndTheFailureLimitFromPytestsWords) {
  TempDir dir;
  // Both tests and tests/unit exist, so "tests" names a real path; that is what makes a word after
  // an unknown option ambiguous.
  dir.write("tests/unit/t.py", "");
  struct Case {
    Words words;
    Words positional;
    std::uint64_t max_failures;
    bool unsure;
  };
  // The last of -x, --exitfirst and --maxfail wins, so "--maxfail 2 -x" gives 1 and "-x --maxfail
  // 2" gives 2, and an x inside a cluster such as -vx still gives 1. No limit option and
  // --maxfail=0 both give 0. A short option's value may be joined, as in -rs or
  // -pno:cacheprovider, and the next word is then positional again. An unknown option before
  // "value", which names nothing on disk, keeps it positional and stays sure. After "--" even
  // "-odd" is positional.
  const Case cases[] = {
      {{"-q", "tests/unit"}, {"tests/unit"}, 0, false},
      {{"-k", "tests", "-m", "slow", "-p", "no:cacheprovider", "--tb=short"}, {}, 0, false},
      {{"-rA", "-n", "4", "--dist", "load", "tests"}, {"tests"}, 0, false},
      {{"-x"}, {}, 1, false},
      {{"-vx", "tests"}, {"tests"}, 1, false},
      {{"--maxfail=3"}, {}, 3, false},
      {{"--maxfail", "2", "-x"}, {}, 1, false},
      {{"-x", "--maxfail", "2"}, {}, 2, false},
      {{"--exitfirst"}, {}, 1, false},
      {{"--maxfail=0"}, {}, 0, false},
      {{"--cov", "tests"}, {}, 0, false},
      {{"--some-plugin-flag", "tests"}, {"tests"}, 0, true},
      {{"--some-plugin-option", "value"}, {"value"}, 0, false},
      {{"--", "-odd"}, {"-odd"}, 0, false},
      // Options whose value is a separate word, each naming an existing path: none is collected.
      {{"-k", "tests", "-m", "tests", "--deselect", "tests", "--ignore", "tests"}, {}, 0, false},
      {{"-p", "tests", "--tb", "tests", "-W", "tests", "-c", "tests", "-o", "tests"}, {}, 0, false},
      {{"--rootdir", "tests", "--confcutdir", "tests", "--basetemp", "tests"}, {}, 0, false},
      {{"-rs", "tests", "-pno:cacheprovider", "tests"}, {"tests", "tests"}, 0, false},
      // pytest's own flags never take the word after them.
      {{"--pyargs", "tests", "--strict-markers", "tests/unit", "-f", "tests"},
       {"tests", "tests/unit", "tests"},
       0,
       false},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& w : c.words) {
      trace += w + " ";
    }
    SCOPED_TRACE(trace);
    PytestWords read = read_pytest_words(c.words, dir.path());
    // When the reading is unsure the positional list is not compared; only the limit and the flag
    // are.
    if (!c.unsure) {
      EXPECT_EQ(read.positional, c.positional);
    }
    EXPECT_EQ(read.max_failures, c.max_failures);
    EXPECT_EQ(read.unsure, c.unsure);
  }
}

// The options that place pytest's configuration and rootdir, and those that override its values:
// short or long, joined to their value or apart; the last "-c" and "--rootdir" win.
TEST(PytestInvocationTest, ReadsWhatPlacesTheConfigurationAndTheRootdir) {
  // No files are written: these options are reported as given, whether or not they name anything
  // on disk.
  TempDir dir;
  struct Case {
    Words words;
    std::optional<std::string> config_file;
    std::optional<std::string> rootdir;
    Words overrides;
    bool pyargs;
  };
  // In "-qc a.ini" the c ending a cluster takes the next word, and "-cb.ini" joins its value. The
  // later -c and --rootdir replace the earlier ones. The -o values keep their order and their
  // inner blanks. After "--" a word like "--rootdir=x" is no option, so the rootdir stays unset.
  const Case cases[] = {
      {{"-c", "a.ini", "--rootdir", ".."}, "a.ini", "..", {}, false},
      {{"-qc", "a.ini", "-cb.ini", "--rootdir=x", "--rootdir=y"}, "b.ini", "y", {}, false},
      {{"--config-file=c.toml"}, "c.toml", std::nullopt, {}, false},
      {{"-o", "testpaths=a b", "--override-ini=addopts=-x", "-oxfail_strict=true"},
       std::nullopt,
       std::nullopt,
       {"testpaths=a b", "addopts=-x", "xfail_strict=true"},
       false},
      {{"--pyargs", "pkg"}, std::nullopt, std::nullopt, {}, true},
      {{"-k", "c", "--", "--rootdir=x"}, std::nullopt, std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& w : c.words) {
      trace += w + " ";
    }
    SCOPED_TRACE(trace);
    PytestWords read = read_pytest_words(c.words, dir.path());
    EXPECT_EQ(read.config_file, c.config_file);
    EXPECT_EQ(read.rootdir, c.rootdir);
    EXPECT_EQ(read.overrides, c.overrides);
    EXPECT_EQ(read.pyargs, c.pyargs);
  }
}

// pytest's rootdir with no path to go by: the configuration's folder, else the nearest folder
// with a setup.py, else the root; testpaths apply only when the rootdir is the root.
TEST(PytestInvocationTest, PlacesTheRootdirAndAppliesTestpathsOnlyThere) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;
    // prefix is the root's path relative to the rootdir, with a trailing slash; it is "" when the
    // rootdir is the root, and "proj/" for a rootdir one folder up.
    const char* prefix;
    Words paths;
  };
  // A pyproject.toml lacking pytest's table does not end the search, so the tox.ini above sets the
  // rootdir. testpaths matching nothing give no paths, and a path in addopts is used instead of
  // testpaths. Of the array ["tests", "x"] only the existing tests is kept.
  const Case cases[] = {
      {"config in the root", {{"proj/pytest.ini", "[pytest]\ntestpaths = tests\n"}}, "", {"tests"}},
      {"pytest.ini above", {{"pytest.ini", "[pytest]\ntestpaths = tests\n"}}, "proj/", {}},
      {"setup.py above", {{"setup.py", ""}}, "proj/", {}},
      {"tox.ini above a pyproject.toml without pytest's table",
       {{"tox.ini", "[pytest]\n"}, {"proj/pyproject.toml", "[project]\nname = 'x'\n"}},
       "proj/",
       {}},
      {"nothing anywhere", {}, "", {}},
      {"testpaths matching nothing", {{"proj/pytest.ini", "[pytest]\ntestpaths = nope\n"}}, "", {}},
      {"addopts path over testpaths",
       {{"proj/pytest.ini", "[pytest]\naddopts = -q tests/unit\ntestpaths = tests\n"}},
       "",
       {"tests/unit"}},
      {"pyproject array",
       {{"proj/pyproject.toml", "[tool.pytest.ini_options]\ntestpaths = [\"tests\", \"x\"]\n"}},
       "",
       {"tests"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Every case has proj/tests/unit, so tests and tests/unit always name existing folders.
    dir.write("proj/tests/unit/test_a.py", "");
    for (const auto& [name, text] : c.files) {
      dir.write(name, text);
    }
    const fs::path root = dir.path() / "proj";
    // A null second argument gives no PYTEST_ADDOPTS words.
    PytestInvocation inv = read_pytest_invocation(root, nullptr);
    EXPECT_EQ(rootdir_prefix(root, inv.rootdir), c.prefix);
    EXPECT_EQ(inv.paths, c.paths);
  }
}

// PYTEST_ADDOPTS comes after the configuration's addopts: its paths select, its -x stops.
TEST(PytestInvocationTest, PytestAddoptsAddsPathsAndTheLimit) {
  TempDir dir;
  dir.write("pytest.ini", "[pytest]\naddopts = --maxfail=5\ntestpaths = tests\n");
  dir.write("tests/unit/test_a.py", "");
  // The configuration gives --maxfail=5 and testpaths tests. The later -x brings the limit to 1,
  // and the path tests/unit is used instead of testpaths.
  PytestInvocation inv = read_pytest_invocation(dir.path(), "-x tests/unit");
  EXPECT_EQ(inv.paths, Words{"tests/unit"});
  EXPECT_EQ(inv.max_failures, 1U);
}

// "-c", "--rootdir" and "-o" in PYTEST_ADDOPTS place the configuration, the rootdir and the
// values pytest reads, and so what it collects and how it names it; in the configuration's own
// addopts pytest has settled all three already, and they change nothing.
TEST(PytestInvocationTest, PytestAddoptsPlacesTheConfigurationAndTheRootdir) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;
    const char* env;
    const char* prefix;
    Words paths;
    const char* note;  // a text some note holds; empty for no note
  };
  // ${VARNOSET_TEST_ROOTDIR_ABOVE} is expanded from the environment to the temporary folder above
  // proj. The quotes in -o 'addopts=-q tests/unit' keep the value one word. A path outside proj,
  // relative or absolute, stays in paths but is also noted.
  const Case cases[] = {
      {"--rootdir names the root under a setup.py above",
       {{"setup.py", ""}},
       "--rootdir=.",
       "",
       {},
       ""},
      {"--rootdir names the root: a configuration above gives testpaths",
       {{"pytest.ini", "[pytest]\ntestpaths = tests/unit\n"}},
       "--rootdir .",
       "",
       {"tests/unit"},
       ""},
      {"--rootdir above, through a variable",
       {{"proj/pytest.ini", "[pytest]\ntestpaths = tests\n"}},
       "--rootdir=${VARNOSET_TEST_ROOTDIR_ABOVE}",
       "proj/",
       {},
       ""},
      {"--rootdir inside the root is noted",
       {{"proj/pytest.ini", "[pytest]\ntestpaths = tests\n"}},
       "--rootdir tests",
       "",
       {},
       "--rootdir tests lies inside the project"},
      {"--rootdir that is no folder is noted",
       {{"proj/pytest.ini", "[pytest]\ntestpaths = tests\n"}},
       "--rootdir nowhere",
       "",
       {"tests"},
       "--rootdir nowhere is not a folder"},
      {"-c names a configuration beside the root's",
       {{"proj/pytest.ini", "[pytest]\naddopts = tests/other\n"},
        {"proj/alt.ini", "[pytest]\ntestpaths = tests/unit\n"}},
       "-c alt.ini",
       "",
       {"tests/unit"},
       ""},
      {"-c names a configuration above: its folder is the rootdir",
       {{"alt.cfg", "[tool:pytest]\ntestpaths = tests\n"}},
       "-c ../alt.cfg",
       "proj/",
       {},
       ""},
      {"-c and --rootdir together",
       {{"alt.toml", "[tool.pytest.ini_options]\ntestpaths = [\"tests/unit\"]\n"}},
       "--config-file=../alt.toml --rootdir=.",
       "",
       {"tests/unit"},
       ""},
      {"-o testpaths over the file's",
       {{"proj/pytest.ini", "[pytest]\ntestpaths = tests\n"}},
       "-o testpaths=tests/unit",
       "",
       {"tests/unit"},
       ""},
      {"-o addopts over the file's",
       {{"proj/pytest.ini", "[pytest]\naddopts = tests\n"}},
       "-o 'addopts=-q tests/unit'",
       "",
       {"tests/unit"},
       ""},
      {"-o testpaths with the rootdir above: pytest reads no testpaths",
       {{"pytest.ini", "[pytest]\n"}},
       "-o testpaths=tests/unit",
       "proj/",
       {},
       ""},
      {"the same options in the file's addopts change nothing",
       {{"proj/pytest.ini",
         "[pytest]\naddopts = --rootdir=.. -c alt.ini -o testpaths=tests/unit\n"},
        {"proj/alt.ini", "[pytest]\ntestpaths = tests/unit\n"}},
       nullptr,
       "",
       {},
       ""},
      {"--pyargs is noted",
       {{"proj/pytest.ini", "[pytest]\naddopts = --pyargs\ntestpaths = tests\n"}},
       nullptr,
       "",
       {"tests"},
       "--pyargs is not honoured"},
      {"a testpath outside the folder run is noted",
       {{"proj/pytest.ini", "[pytest]\ntestpaths = tests ../shared\n"}, {"shared/test_s.py", ""}},
       nullptr,
       "",
       {"tests", "../shared"},
       "testpaths names ../shared, outside"},
      {"so is an absolute path in addopts",
       {{"proj/pytest.ini", "[pytest]\naddopts = tests /usr\n"}},
       nullptr,
       "",
       {"tests", "/usr"},
       "addopts names /usr, outside"},
      {"--pyargs with nothing named changes nothing",
       {{"pytest.ini", "[pytest]\ntestpaths = tests\n"}},
       "--pyargs",
       "proj/",
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("proj/tests/unit/test_a.py", "");
    dir.write("proj/tests/other/test_b.py", "");
    for (const auto& [name, text] : c.files) {
      dir.write(name, text);
    }
    ::setenv("VARNOSET_TEST_ROOTDIR_ABOVE", dir.path().c_str(), 1);
    const fs::path root = dir.path() / "proj";
    PytestInvocation inv = read_pytest_invocation(root, c.env);
    EXPECT_EQ(rootdir_prefix(root, inv.rootdir), c.prefix);
    EXPECT_EQ(inv.paths, c.paths);
    std::string notes;
    for (const auto& note : inv.notes) {
      notes += note + "\n";
    }
    // An empty note demands no notes at all; otherwise the note's text need only appear somewhere
    // in the joined notes.
    if (*c.note == '\0') {
      EXPECT_EQ(notes, "");
    } else {
      EXPECT_NE(notes.find(c.note), std::string::npos) << notes;
    }
  }
  ::unsetenv("VARNOSET_TEST_ROOTDIR_ABOVE");
}

}  // namespace
}  // namespace varnoset::core
