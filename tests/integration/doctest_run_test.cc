// Doctests pytest collects: text files matching its doctest glob (test*.txt by default) and, under
// --doctest-modules in the project's addopts, the docstrings of every module. They run and report
// under pytest's ids, so a failing doctest fails the run; files without a ">>>" line stay out of
// it; but every module is imported under --doctest-modules, and one that fails to import fails the
// run. pytest itself is run on the same copy of the fixture for the expected outcomes.
#include <gtest/gtest.h>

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

TEST(DoctestRunTest, TheFixtureHoldsFailingDoctests) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "doctest_project");
  Words words = pytest_summary_words(project);
  EXPECT_EQ(words["test_notes.txt::test_notes.txt"], "FAILED");
  EXPECT_EQ(words["pkg/calc.py::pkg.calc.Calc.twice"], "FAILED");
  EXPECT_EQ(words["tests/test_calc.py::test_calc.documented"], "PASSED");
  EXPECT_EQ(words.size(), 6U);
}

// collect lists each file that holds doctests as the item that stands for them, beside the
// scanned tests; the module without a ">>>" line and the text file pytest's glob does not name
// are not listed.
TEST(DoctestRunTest, CollectListsTheFilesHoldingDoctests) {
  auto out = testing::run_command(
      {VARNOSET_CLIENT_BIN, "collect", VARNOSET_FIXTURES_DIR "/doctest_project"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out,
            "pkg/calc.py\tFunction\n"
            "test_notes.txt\tFunction\n"
            "tests/test_calc.py\tFunction\n"
            "tests/test_calc.py::test_add\tFunction\n");
}

TEST(DoctestRunTest, EveryStrategyColdAndLearnedGivesPytestsOutcomes) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "doctest_project");
  const std::vector<std::string> selections[] = {{}, {"-k", "twice or notes"}};
  for (const auto& selection : selections) {
    SCOPED_TRACE(::testing::PrintToString(selection));
    Words expected = pytest_summary_words(project, selection);
    for (const char* strategy : {"fork", "subprocess", "subinterp"}) {
      SCOPED_TRACE(strategy);
      for (const char* pass : {"cold", "learned"}) {
        SCOPED_TRACE(pass);
        std::vector<std::string> args = {"-n", "2", "--strategy", strategy};
        args.insert(args.end(), selection.begin(), selection.end());
        args.push_back(project.root.string());
        auto out = testing::run_client(args, testing::base_env(project));
        if (std::string(strategy) == "subinterp" && out.exit_code == 1 && out.out.empty() &&
            out.err.find("sub-interpreter tier is not available") != std::string::npos) {
          continue;
        }
        EXPECT_EQ(testing::client_words_as_pytest(out.out), expected) << out.out << out.err;
        EXPECT_EQ(out.exit_code, 1) << out.err;
      }
    }
  }
}

// Through the daemon program: the doctests run, replay, and run again when their file changes.
TEST(DoctestRunTest, TheDaemonRunsAndReplaysDoctests) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "doctest_project");
  Words expected = pytest_summary_words(project);
  auto all = testing::run_daemon_program(project, {"run", project.root.string(), "--all"});
  EXPECT_EQ(testing::daemon_run_words(all.out), expected) << all.out << all.err;
  EXPECT_EQ(all.exit_code, 1);
  auto replay = testing::run_daemon_program(project, {"run", project.root.string()});
  EXPECT_EQ(replay.err, "0 ran, 6 cached, 6 total, 2 failing\n");

  std::string notes = testing::read_file(project.root / "test_notes.txt");
  notes.replace(notes.rfind("3"), 1, "2");
  project.dir.write("project/test_notes.txt", notes);
  auto rerun = testing::run_daemon_program(project, {"run", project.root.string()});
  EXPECT_EQ(rerun.err, "1 ran, 5 cached, 6 total, 1 failing\n");
}

// Under --doctest-modules pytest imports every module it collects, with or without a ">>>" line,
// and a module that fails to import is an error of its collection. pytest then stops with exit code
// 2 before running anything; a run of varnoset reports the same errors under the module paths, runs
// the rest (as pytest's --continue-on-collection-errors does) and fails as it does for any other
// collection error.
TEST(DoctestRunTest, AModuleThatFailsToImportFailsTheRunAsPytestsCollectionDoes) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "broken_module_project");
  auto pytest = testing::run_command(
      testing::clean_argv(VARNOSET_TEST_PYTHON, {"-m", "pytest", "-rA", "-p", "no:cacheprovider"},
                          {{"PYTHONDONTWRITEBYTECODE", "1"}}, project.root));
  EXPECT_EQ(pytest.exit_code, 2) << pytest.out;
  EXPECT_NE(pytest.out.find("ERROR pkg/broken.py - ImportError: broken"), std::string::npos);
  EXPECT_NE(pytest.out.find("ERROR pkg/sub/unparsable.py"), std::string::npos);
  const Words expected = {{"pkg/broken.py", "ERROR"},
                          {"pkg/sub/unparsable.py", "ERROR"},
                          {"pkg/calc.py::pkg.calc", "PASSED"},
                          {"tests/test_calc.py::test_add", "PASSED"}};
  EXPECT_EQ(
      pytest_summary_words(project, {"--continue-on-collection-errors"}),
      (Words{{"pkg/calc.py::pkg.calc", "PASSED"}, {"tests/test_calc.py::test_add", "PASSED"}}));

  for (const char* strategy : {"fork", "subprocess"}) {
    SCOPED_TRACE(strategy);
    for (const char* pass : {"cold", "learned"}) {
      SCOPED_TRACE(pass);
      auto out = testing::run_client({"-n", "2", "--strategy", strategy, project.root.string()},
                                     testing::base_env(project));
      EXPECT_EQ(testing::client_words_as_pytest(out.out), expected) << out.out << out.err;
      EXPECT_EQ(out.exit_code, 1) << out.err;
      // pytest's own text for each failed import, under the module's path.
      EXPECT_NE(out.out.find("E   ImportError: broken"), std::string::npos) << out.out;
      EXPECT_NE(out.out.find("SyntaxError"), std::string::npos) << out.out;
    }
  }

  auto all = testing::run_daemon_program(project, {"run", project.root.string(), "--all"});
  EXPECT_EQ(testing::daemon_run_words(all.out), expected) << all.out << all.err;
  EXPECT_EQ(all.exit_code, 1);
  auto replay = testing::run_daemon_program(project, {"run", project.root.string()});
  EXPECT_EQ(replay.err, "0 ran, 4 cached, 4 total, 2 failing\n");
  EXPECT_EQ(replay.exit_code, 1);

  // Mended, the module passes its collection, and only it runs again.
  project.dir.write("project/pkg/broken.py", "\"\"\"Imports fine now.\"\"\"\n");
  auto mended = testing::run_daemon_program(project, {"run", project.root.string()});
  EXPECT_EQ(mended.err, "0 ran, 3 cached, 3 total, 1 failing\n");
}

}  // namespace
}  // namespace varnoset
