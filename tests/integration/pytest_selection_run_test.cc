// A run of a project is pytest run with no arguments in its root: what pytest's configuration
// selects there (testpaths, paths in addopts or PYTEST_ADDOPTS), the ids it gives when its rootdir
// lies above the root, and where -x or --maxfail stop it. Each fixture is compared with pytest on
// a copy of it, in process cold and learned at -n 1 and -n 4, and through a serving daemon.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/client_run_support.h"
#include "tests/integration/daemon_service_support.h"

namespace varnoset {
namespace {

namespace fs = std::filesystem;
using testing::RunProject;
using Words = std::map<std::string, std::string>;
using Env = std::map<std::string, std::string>;

struct Expected {
  Words words;
  int exit_code = 0;
  std::string note;  // a text the client's stderr must hold; empty for none
};

// The client's words in pytest's: a test skipped with its module at import is that module's skip,
// as pytest reports it, when pytest's words name the module.
Words client_words(const std::string& out, const Words& expected) {
  Words words;
  for (const auto& [id, word] : testing::client_words_as_pytest(out)) {
    std::string module = id.substr(0, id.find("::"));
    words[word == "SKIPPED" && expected.contains(module) ? module : id] = word;
  }
  return words;
}

void check(const testing::CommandOutput& out, const Expected& expected) {
  EXPECT_EQ(client_words(out.out, expected.words), expected.words) << out.out << out.err;
  EXPECT_EQ(out.exit_code, expected.exit_code) << out.err;
  if (!expected.note.empty()) {
    EXPECT_NE(out.err.find(expected.note), std::string::npos) << out.err;
  }
}

// In process at -n 1 and -n 4, each cold (no state file) and then learned; then through a daemon
// serving the root, cold and learned. `extra` goes before the root on every command line.
void expect_every_mode(const RunProject& project, const Expected& expected, const Env& env_extra,
                       const std::vector<std::string>& extra = {}) {
  const fs::path state = project.root / ".varnoset-state.json";
  Env env = testing::base_env(project);
  env.insert(env_extra.begin(), env_extra.end());
  for (const char* workers : {"1", "4"}) {
    fs::remove(state);
    for (const char* kind : {"cold", "learned"}) {
      SCOPED_TRACE(std::string("in process -n ") + workers + " " + kind);
      std::vector<std::string> args = {"-n", workers};
      args.insert(args.end(), extra.begin(), extra.end());
      args.push_back(project.root.string());
      check(testing::run_client(args, env), expected);
    }
  }
  fs::remove(state);
  Env service = testing::service_env(project);
  service.insert(env_extra.begin(), env_extra.end());
  testing::DaemonGuard guard(project, service);
  const std::string root = fs::canonical(project.root).string();
  auto start = testing::run_varnoset({"daemon", "start", root}, service);
  ASSERT_EQ(start.exit_code, 0) << start.err;
  for (const char* kind : {"cold", "learned"}) {
    SCOPED_TRACE(std::string("through the daemon, ") + kind);
    std::vector<std::string> args = extra;
    args.push_back(root);
    auto out = testing::run_client(args, service);
    EXPECT_NE(out.err.find(" via daemon"), std::string::npos) << out.err;
    check(out, expected);
  }
}

Words pytest_words(const RunProject& project, const std::vector<std::string>& extra = {}) {
  return testing::pytest_summary_words(project, extra);
}

// testpaths over several lines, naming a folder and a file whose name no python_files glob
// matches: only those are collected. The failing test beside them, the module that cannot be
// imported under --doctest-modules and the folder whose conftest errors every test all lie
// outside, and pytest never sees them.
TEST(PytestSelectionRunTest, TestpathsOverSeveralLinesSelectAFolderAndANamedFile) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "testpaths_project");
  Expected expected{pytest_words(project), 1, ""};
  EXPECT_EQ(expected.words, (Words{{"smoke.py::test_smoke_runs_as_a_named_file", "PASSED"},
                                   {"tests/helpers.py::helpers.double", "PASSED"},
                                   {"tests/test_inside.py::test_inside_fails", "FAILED"},
                                   {"tests/test_inside.py::test_inside_passes", "PASSED"}}));
  expect_every_mode(project, expected, {});
}

// A glob in pyproject.toml's testpaths array names every folder it matches, and only those.
TEST(PytestSelectionRunTest, AGlobInPyprojectTestpathsSelectsWhatItMatches) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "testpaths_glob_project");
  Expected expected{pytest_words(project), 1, ""};
  EXPECT_EQ(expected.words.size(), 2U);
  expect_every_mode(project, expected, {});
}

// testpaths that match nothing fall back to the whole root, as pytest falls back to the folder it
// runs in; a path in PYTEST_ADDOPTS then selects as one in addopts does.
TEST(PytestSelectionRunTest, TestpathsMatchingNothingFallBackAndPytestAddoptsPathsSelect) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "testpaths_fallback_project");
  Expected whole{pytest_words(project), 1, ""};
  EXPECT_EQ(whole.words.size(), 2U);
  expect_every_mode(project, whole, {});

  RunProject again;
  testing::make_fixture_project(again, "testpaths_fallback_project");
  Expected only_top{pytest_words(again, {"test_top.py"}), 0, ""};
  EXPECT_EQ(only_top.words, (Words{{"test_top.py::test_top", "PASSED"}}));
  expect_every_mode(again, only_top, {{"PYTEST_ADDOPTS", "test_top.py"}});
}

// A path among addopts' options selects, over testpaths too.
TEST(PytestSelectionRunTest, APathInAddoptsSelects) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "addopts_path_project");
  Expected expected{pytest_words(project), 0, ""};
  EXPECT_EQ(expected.words, (Words{{"tests/unit/test_unit.py::test_unit", "PASSED"}}));
  expect_every_mode(project, expected, {});
}

// pytest's rootdir above the root (a pytest.ini above; no configuration and a setup.py above; a
// tox.ini with a [pytest] section above a pyproject.toml without one): its ids start with the
// root's folder, and so do the ids shown, in the report too; -k matches those names.
TEST(PytestSelectionRunTest, IdsAreRelativeToPytestsRootdirAboveTheRoot) {
  REQUIRE_SHIM();
  for (const char* kind : {"ini", "setup", "tox"}) {
    SCOPED_TRACE(kind);
    RunProject project;
    testing::make_fixture_project(project, "rootdir_above_project");
    // pytest run from the rootdir on the project's folder: its ids are then the node ids.
    const std::string prefix = std::string(kind) + "/";
    Expected expected{{}, 1, ""};
    for (const auto& [id, word] : pytest_words(project, {prefix + "proj"})) {
      expected.words[id.substr(prefix.size())] = word;
    }
    EXPECT_EQ(expected.words.size(), 5U);
    EXPECT_TRUE(expected.words.contains("proj/sub/" + std::string(kind == std::string("setup")
                                                                      ? "test_s.py::test_sub"
                                                                      : "check_s.py::test_sub")));
    Words selected;
    for (const auto& [id, word] : pytest_words(project, {prefix + "proj", "-k", "proj/sub"})) {
      selected[id.substr(prefix.size())] = word;
    }
    EXPECT_EQ(selected.size(), 1U);
    project.root = project.root / kind / "proj";
    expect_every_mode(project, expected, {});
    expect_every_mode(project, Expected{selected, 0, ""}, {}, {"-k", "proj/sub"});

    const fs::path report = project.dir.path() / "report.json";
    auto out = testing::run_client({"--report", report.string(), project.root.string()},
                                   testing::base_env(project));
    EXPECT_NE(testing::read_file(report).find("\"proj/sub/"), std::string::npos);
    auto collected = testing::run_command({VARNOSET_CLIENT_BIN, "collect", project.root.string()});
    EXPECT_TRUE(collected.out.starts_with("proj/")) << collected.out;
  }
}

// --maxfail=1 in addopts with pass, fail, fail, pass: the run stops where pytest stops, and says
// how many tests it did not run.
TEST(PytestSelectionRunTest, MaxfailInAddoptsStopsTheRunAndSaysWhatWasNotRun) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "maxfail_project");
  Expected expected{pytest_words(project), 1, "2 tests not run"};
  EXPECT_EQ(expected.words, (Words{{"test_steps.py::test_first_passes", "PASSED"},
                                   {"test_steps.py::test_second_fails", "FAILED"}}));
  expect_every_mode(project, expected, {});
  // -x in PYTEST_ADDOPTS is the same stop.
  RunProject again;
  testing::make_fixture_project(again, "maxfail_project");
  std::ofstream(again.root / "pytest.ini") << "[pytest]\n";
  expect_every_mode(again, expected, {{"PYTEST_ADDOPTS", "-x"}});
}

// pytest's words from `pytest -rA` run in `cwd` with PYTEST_ADDOPTS `addopts` on `args`: a test
// by its id, a module skipped at import by its path; both relative to `cwd`.
Words pytest_words_in(const fs::path& cwd, const std::string& addopts,
                      const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"-m", "pytest", "-rA", "-p", "no:cacheprovider"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = testing::run_command(
      testing::clean_argv(VARNOSET_TEST_PYTHON, argv,
                          {{"PYTHONDONTWRITEBYTECODE", "1"}, {"PYTEST_ADDOPTS", addopts}}, cwd));
  Words words;
  std::istringstream lines(out.out);
  for (std::string line; std::getline(lines, line);) {
    for (const char* word : {"PASSED", "FAILED", "ERROR", "XFAIL", "XPASS"}) {
      std::string prefix = std::string(word) + " ";
      if (line.starts_with(prefix) && line.find("::") != std::string::npos) {
        std::string id = line.substr(prefix.size());
        words[id.substr(0, id.find(" - "))] = word;
      }
    }
    if (line.starts_with("SKIPPED [")) {
      std::string where = line.substr(line.find("] ") + 2);
      words[where.substr(0, where.find(':'))] = "SKIPPED";
    }
  }
  EXPECT_FALSE(words.empty()) << out.out << out.err;
  return words;
}

// "-c", "--rootdir" and "-o" in PYTEST_ADDOPTS place pytest's configuration, its rootdir and the
// values it reads, and so what it collects and how it names it; options whose value is a word
// apart never make that word a path; in the configuration's own addopts the same options come too
// late and change nothing. A module skipped at import is named as its tests are. --pyargs, which
// is not followed, is said so.
TEST(PytestSelectionRunTest, PytestAddoptsPlacesTheConfigurationAndTheRootdir) {
  REQUIRE_SHIM();
  struct Case {
    const char* name;
    const char* addopts;
    bool rootdir_above;  // pytest's rootdir is the fixture's top folder, above the root
    int exit_code;
    const char* note;
  };
  const Case cases[] = {
      {"the configuration above is the rootdir", "", true, 1, ""},
      {"--rootdir names the root", "--rootdir=.", false, 0, ""},
      {"-c names another configuration", "-c alt.ini", false, 1, ""},
      {"-o overrides testpaths", "--rootdir . -o testpaths=other", false, 0, ""},
      {"-o overrides addopts, whose path selects", "--rootdir . -o 'addopts=-q tests/integ'", false,
       1, ""},
      {"values apart from their options",
       "--rootdir . -o testpaths=. --ignore other --deselect "
       "tests/integ/test_integ.py::test_integ_fails -k test -m 'not slow' --tb short -W error "
       "-p no:randomly",
       false, 0, ""},
      {"--pyargs", "--rootdir . --pyargs", false, 0, "--pyargs is not honoured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunProject project;
    testing::make_fixture_project(project, "rootdir_options_project");
    const fs::path top = project.root;
    project.root = top / "proj";
    Expected expected{c.rootdir_above ? pytest_words_in(top, c.addopts, {"proj"})
                                      : pytest_words_in(project.root, c.addopts, {}),
                      c.exit_code, c.note};
    if (c.rootdir_above) {
      EXPECT_TRUE(expected.words.contains("proj/other/test_other.py")) << c.name;
    }
    expect_every_mode(project, expected, {{"PYTEST_ADDOPTS", c.addopts}});
  }
  // The module a skip at import names is named from pytest's rootdir too.
  RunProject project;
  testing::make_fixture_project(project, "rootdir_options_project");
  project.root = project.root / "proj";
  const fs::path report = project.dir.path() / "report.json";
  testing::run_client({"--report", report.string(), project.root.string()},
                      testing::base_env(project));
  EXPECT_NE(testing::read_file(report).find("\"skip_origin\": \"proj/other/test_other.py\""),
            std::string::npos)
      << testing::read_file(report);
}

}  // namespace
}  // namespace varnoset
