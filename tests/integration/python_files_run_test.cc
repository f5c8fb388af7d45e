// A project's pytest configuration may name its test files otherwise ("python_files"): the tests
// in those files must run, or a failing suite reports success. The outcomes are compared with
// `pytest -rA` on the same copy of the fixture.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/integration/client_run_support.h"
#include "tests/integration/daemon_service_support.h"

namespace varnoset {
namespace {

using testing::pytest_summary_words;
using testing::RunProject;

using Words = std::map<std::string, std::string>;

TEST(PythonFilesRunTest, PytestCollectsTheConfiguredFiles) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "python_files_project");
  auto words = pytest_summary_words(project);
  EXPECT_EQ(words["app/tests.py::test_app_adds"], "FAILED");
  EXPECT_EQ(words["check_things.py::TestThings::test_fails"], "FAILED");
  EXPECT_EQ(words["test_plain.py::test_plain"], "PASSED");
  EXPECT_EQ(words.size(), 5U);
}

// Every strategy and `varnoset-daemon run` give pytest's outcomes, so the failing suite fails.
TEST(PythonFilesRunTest, TheConfiguredFilesRunInEveryStrategyAndThroughTheDaemon) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "python_files_project");
  Words expected = pytest_summary_words(project);
  for (const char* strategy : {"fork", "subprocess", "subinterp"}) {
    SCOPED_TRACE(strategy);
    auto out = testing::run_client({"-n", "2", "--strategy", strategy, project.root.string()},
                                   testing::base_env(project));
    if (std::string(strategy) == "subinterp" && out.exit_code == 1 && out.out.empty() &&
        out.err.find("sub-interpreter tier is not available") != std::string::npos) {
      continue;
    }
    EXPECT_EQ(testing::client_words_as_pytest(out.out), expected) << out.out << out.err;
    EXPECT_EQ(out.exit_code, 1) << out.err;
  }
  auto daemon = testing::run_daemon_program(project, {"run", project.root.string(), "--all"});
  EXPECT_EQ(testing::daemon_run_words(daemon.out), expected) << daemon.out << daemon.err;
  EXPECT_EQ(daemon.exit_code, 1) << daemon.err;
}

// `collect` lists what the configuration names, and only that.
TEST(PythonFilesRunTest, CollectListsTheConfiguredFiles) {
  auto out = testing::run_command(
      {VARNOSET_CLIENT_BIN, "collect", VARNOSET_FIXTURES_DIR "/python_files_project"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out,
            "app/tests.py::test_app_adds\tFunction\n"
            "app/tests.py::test_app_passes\tFunction\n"
            "check_things.py::TestThings::test_fails\tClassMethod\n"
            "check_things.py::test_check_passes\tFunction\n"
            "test_plain.py::test_plain\tFunction\n");
}

// A quoted glob with a folder in it ("tests/check_*.py") names the files pytest collects; collect
// and every strategy agree with it, so the failing test fails the run.
TEST(PythonFilesRunTest, AQuotedGlobWithAFolderNamesTheFilesPytestRuns) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "config_path_project");
  Words expected = pytest_summary_words(project);
  EXPECT_EQ(expected.size(), 3U);
  EXPECT_EQ(expected["tests/check_math.py::test_breaks"], "FAILED");

  auto collected = testing::run_command({VARNOSET_CLIENT_BIN, "collect", project.root.string()});
  EXPECT_EQ(collected.out,
            "tests/check_math.py::test_adds\tFunction\n"
            "tests/check_math.py::test_breaks\tFunction\n"
            "tests/check_math.py::TestSigns::test_negative\tClassMethod\n");
  for (const char* strategy : {"fork", "subprocess"}) {
    SCOPED_TRACE(strategy);
    auto out = testing::run_client({"-n", "2", "--strategy", strategy, project.root.string()},
                                   testing::base_env(project));
    EXPECT_EQ(testing::client_words_as_pytest(out.out), expected) << out.out << out.err;
    EXPECT_EQ(out.exit_code, 1) << out.err;
  }
  auto daemon = testing::run_daemon_program(project, {"run", project.root.string(), "--all"});
  EXPECT_EQ(testing::daemon_run_words(daemon.out), expected) << daemon.out << daemon.err;
}

// Run on the tests folder, the configuration in the folder above still applies, as it does when
// pytest runs in that folder; pytest's rootdir is then the folder of the configuration, and the ids
// are pytest's, relative to it.
TEST(PythonFilesRunTest, TheConfigurationAboveTheGivenFolderApplies) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "config_path_project");
  Words expected = pytest_summary_words(project);
  auto out = testing::run_client({"-n", "2", (project.root / "tests").string()},
                                 testing::base_env(project));
  EXPECT_EQ(testing::client_words_as_pytest(out.out), expected) << out.out << out.err;
  EXPECT_EQ(out.exit_code, 1) << out.err;
}

}  // namespace
}  // namespace varnoset
