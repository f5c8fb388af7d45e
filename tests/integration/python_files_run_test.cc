// A project's pytest configuration may name its test files otherwise ("python_files"): the tests
// in those files must run, or a failing suite reports success. The outcomes are compared with
// `pytest -rA` on the same copy of the fixture.
#include <gtest/gtest.h>

#include <filesystem>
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

void make_project(RunProject& project) {
  project.root = project.dir.path() / "project";
  project.tmp = project.dir.path() / "tmp";
  fs::copy(fs::path(VARNOSET_FIXTURES_DIR) / "python_files_project", project.root, fs::copy_options::recursive);
  fs::create_directory(project.tmp);
}

// pytest's outcome per test id from `pytest -rA`, started in the root.
Words pytest_words(const RunProject& project) {
  auto out = testing::run_command(testing::clean_argv(VARNOSET_TEST_PYTHON,
                                                      {"-m", "pytest", "-rA", "-p", "no:cacheprovider"},
                                                      {{"PYTHONDONTWRITEBYTECODE", "1"}}, project.root));
  Words words;
  std::istringstream lines(out.out);
  for (std::string line; std::getline(lines, line);) {
    for (const char* word : {"PASSED", "FAILED", "ERROR"}) {
      std::string prefix = std::string(word) + " ";
      if (line.starts_with(prefix) && line.find("::") != std::string::npos) {
        std::string id = line.substr(prefix.size());
        words[id.substr(0, id.find(" - "))] = word;
      }
    }
  }
  EXPECT_FALSE(words.empty()) << out.out << out.err;
  return words;
}

Words client_words(const std::string& out) {
  static const std::map<std::string, std::string> kAsPytest = {
      {"PASS", "PASSED"}, {"FAIL", "FAILED"}, {"ERROR", "ERROR"}, {"SKIP", "SKIPPED"}};
  Words words;
  for (const auto& [id, word] : testing::outcome_words(out)) {
    words[id] = kAsPytest.count(word) != 0 ? kAsPytest.at(word) : word;
  }
  return words;
}

TEST(PythonFilesRunTest, PytestCollectsTheConfiguredFiles) {
  REQUIRE_SHIM();
  RunProject project;
  make_project(project);
  auto words = pytest_words(project);
  EXPECT_EQ(words["app/tests.py::test_app_adds"], "FAILED");
  EXPECT_EQ(words["check_things.py::TestThings::test_fails"], "FAILED");
  EXPECT_EQ(words["test_plain.py::test_plain"], "PASSED");
  EXPECT_EQ(words.size(), 5U);
}

// Every strategy and `varnoset-daemon run` give pytest's outcomes, so the failing suite fails.
TEST(PythonFilesRunTest, TheConfiguredFilesRunInEveryStrategyAndThroughTheDaemon) {
  REQUIRE_SHIM();
  RunProject project;
  make_project(project);
  Words expected = pytest_words(project);
  for (const char* strategy : {"fork", "subprocess", "subinterp"}) {
    SCOPED_TRACE(strategy);
    auto out = testing::run_client({"-n", "2", "--strategy", strategy, project.root.string()},
                                   testing::base_env(project));
    if (std::string(strategy) == "subinterp" && out.exit_code == 1 && out.out.empty() &&
        out.err.find("sub-interpreter tier is not available") != std::string::npos) {
      continue;
    }
    EXPECT_EQ(client_words(out.out), expected) << out.out << out.err;
    EXPECT_EQ(out.exit_code, 1) << out.err;
  }
  auto env = testing::base_env(project);
  env["VARNOSET_CACHE_DIR"] = (project.dir.path() / "cache").string();
  auto daemon = testing::run_command(
      testing::clean_argv(VARNOSET_DAEMON_BIN, {"run", project.root.string(), "--all"}, env));
  Words words;
  std::istringstream lines(daemon.out);
  for (std::string line; std::getline(lines, line);) {
    auto tab = line.find('\t');
    if (tab != std::string::npos) {
      words[line.substr(tab + 1)] = line.substr(0, tab);
    }
  }
  EXPECT_EQ(words, expected) << daemon.out << daemon.err;
  EXPECT_EQ(daemon.exit_code, 1) << daemon.err;
}

// `collect` lists what the configuration names, and only that.
TEST(PythonFilesRunTest, CollectListsTheConfiguredFiles) {
  auto out = testing::run_command({VARNOSET_CLIENT_BIN, "collect", VARNOSET_FIXTURES_DIR "/python_files_project"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out,
            "app/tests.py::test_app_adds\tFunction\n"
            "app/tests.py::test_app_passes\tFunction\n"
            "check_things.py::TestThings::test_fails\tClassMethod\n"
            "check_things.py::test_check_passes\tFunction\n"
            "test_plain.py::test_plain\tFunction\n");
}

}  // namespace
}  // namespace varnoset
