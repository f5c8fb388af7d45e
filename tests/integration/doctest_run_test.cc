// Doctests pytest collects: text files matching its doctest glob (test*.txt by default) and, under
// --doctest-modules in the project's addopts, the docstrings of every module. They run and report
// under pytest's ids, so a failing doctest fails the run; files without a ">>>" line stay out of
// it. pytest itself is run on the same copy of the fixture for the expected outcomes.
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

}  // namespace
}  // namespace varnoset
