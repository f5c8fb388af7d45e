// Tests the source scan cannot see, or sees wrongly, still run and report pytest's outcomes under
// pytest's ids: through the client in every strategy, with -k and -m, through `varnoset run` via a
// daemon and through `varnoset-daemon run` (first run, replay, re-run after an edit). pytest itself
// is run on the same copy of the fixture for the expected outcomes. Files that cannot live in the
// repository (a byte order mark, latin-1 bytes, a dangling link) are added to the copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/integration/client_run_support.h"
#include "tests/integration/daemon_service_support.h"

namespace varnoset {
namespace {

namespace fs = std::filesystem;
using testing::pytest_summary_words;
using testing::run_daemon_program;
using testing::RunProject;

using Words = std::map<std::string, std::string>;

void make_project(RunProject& project) {
  testing::make_fixture_project(project, "unscanned_project");
  project.dir.write("project/tests/test_bom.py",
                    "\xef\xbb\xbf"
                    "def test_f(): assert 0\n");
  project.dir.write("project/tests/test_latin1.py",
                    "# -*- coding: latin-1 -*-\n"
                    "def test_caf\xe9():\n    assert 'caf\xe9' != 'cafe'\n\n"
                    "def test_plain():\n    assert '\xe9' == 'e'\n");
  fs::create_symlink(project.root / "nowhere.py", project.root / "tests" / "test_dangling.py");
}

TEST(UnscannedRunTest, TheFixtureHoldsWhatTheScanMisses) {
  REQUIRE_SHIM();
  RunProject project;
  make_project(project);
  auto words = pytest_summary_words(project);
  // Factory-made classes, globals() loops, nested classes, a byte order mark, a latin-1 name.
  for (const char* id :
       {"tests/test_factory.py::TestDraft3::test_draft", "tests/test_factory.py::test_generated_2",
        "tests/test_mixed.py::TestNegative::test_value",
        "tests/test_nested.py::TestOuter::TestRight::test_same", "tests/test_bom.py::test_f"}) {
    EXPECT_EQ(words[id], "FAILED") << id;
  }
  EXPECT_EQ(words["tests/test_nested.py::TestOuter::TestLeft::test_same"], "PASSED");
  EXPECT_EQ(words["tests/test_latin1.py::test_caf\xc3\xa9"], "PASSED");
  auto collected = testing::run_command({VARNOSET_CLIENT_BIN, "collect", project.root.string()});
  EXPECT_EQ(collected.exit_code, 0);
  EXPECT_NE(collected.err.find("warning: could not read tests/test_dangling.py: "),
            std::string::npos)
      << collected.err;
}

TEST(UnscannedRunTest, EveryStrategyAndSelectionGivesPytestsOutcomes) {
  REQUIRE_SHIM();
  RunProject project;
  make_project(project);
  struct Selection {
    const char* name;
    std::vector<std::string> args;  // the same for pytest and varnoset
  };
  const Selection selections[] = {
      {"everything", {}},
      {"-k", {"-k", "draft or same or generated"}},
      {"-m", {"-m", "slow"}},
  };
  for (const auto& selection : selections) {
    SCOPED_TRACE(selection.name);
    Words expected = pytest_summary_words(project, selection.args);
    for (const char* strategy : {"fork", "subprocess", "subinterp"}) {
      SCOPED_TRACE(strategy);
      std::vector<std::string> args = {"-n", "2", "--strategy", strategy};
      args.insert(args.end(), selection.args.begin(), selection.args.end());
      args.push_back(project.root.string());
      auto out = testing::run_client(args, testing::base_env(project));
      if (std::string(strategy) == "subinterp" && out.exit_code == 1 && out.out.empty() &&
          out.err.find("sub-interpreter tier is not available") != std::string::npos) {
        continue;
      }
      EXPECT_EQ(testing::client_words_as_pytest(out.out), expected) << out.out << out.err;
      bool fails = std::any_of(expected.begin(), expected.end(),
                               [](const auto& e) { return e.second == "FAILED"; });
      EXPECT_EQ(out.exit_code, fails ? 1 : 0) << out.err;
    }
  }
}

TEST(UnscannedRunTest, TheDaemonRunsRemembersAndReplaysWhatTheScanMisses) {
  REQUIRE_SHIM();
  RunProject project;
  make_project(project);
  Words expected = pytest_summary_words(project);
  std::size_t failing = 0;
  for (const auto& [id, word] : expected) {
    failing += word == "FAILED" ? 1 : 0;
  }
  auto tally = [&](std::size_t ran, std::size_t cached, std::size_t failed) {
    return std::to_string(ran) + " ran, " + std::to_string(cached) + " cached, " +
           std::to_string(expected.size()) + " total, " + std::to_string(failed) + " failing\n";
  };

  // What ran: every test pytest has, those of the scan's ids and the 13 only the whole-file items
  // found; the scan's nested TestOuter::test_same, which pytest does not have, answers nothing
  // and is not counted.
  auto first = run_daemon_program(project, {"run", project.root.string()});
  EXPECT_EQ(first.err, tally(expected.size(), 0, failing));
  // Nothing changed: everything replays and no process starts.
  auto replay = run_daemon_program(project, {"run", project.root.string()});
  EXPECT_EQ(replay.err, tally(0, expected.size(), failing));
  EXPECT_EQ(replay.exit_code, 1);

  // The factory's odd draft becomes even: its file runs again, the rest replays.
  std::string factory = testing::read_file(project.root / "tests" / "test_factory.py");
  factory.replace(factory.find("make_case(\"Draft3\", 3)"), 22, "make_case(\"Draft3\", 6)");
  project.dir.write("project/tests/test_factory.py", factory);
  auto rerun = run_daemon_program(project, {"run", project.root.string()});
  std::size_t in_factory = 0;
  for (const auto& [id, word] : expected) {
    in_factory += id.starts_with("tests/test_factory.py::") ? 1 : 0;
  }
  EXPECT_EQ(rerun.err, tally(in_factory, expected.size() - in_factory, failing - 1));

  expected = pytest_summary_words(project);
  auto all = run_daemon_program(project, {"run", project.root.string(), "--all"});
  EXPECT_EQ(testing::daemon_run_words(all.out), expected) << all.out << all.err;
  EXPECT_EQ(run_daemon_program(project, {"run", project.root.string()}).err,
            tally(0, expected.size(), failing - 1));
}

TEST(UnscannedRunTest, VarnosetRunThroughTheDaemonGivesPytestsOutcomes) {
  REQUIRE_SHIM();
  RunProject project;
  make_project(project);
  auto env = testing::service_env(project);
  testing::DaemonGuard guard(project, env);
  std::string root = fs::canonical(project.root).string();
  auto start = testing::run_varnoset({"daemon", "start", root}, env);
  ASSERT_EQ(start.exit_code, 0) << start.err;
  for (const auto& selection :
       std::vector<std::vector<std::string>>{{}, {"-k", "same or Draft"}, {}}) {
    SCOPED_TRACE(::testing::PrintToString(selection));
    Words expected = pytest_summary_words(project, selection);
    // Twice: the second time the records of the first decide the -k prefilter.
    for (int i = 0; i < 2; ++i) {
      std::vector<std::string> args = selection;
      args.push_back(root);
      auto run = testing::run_client(args, env);
      ASSERT_TRUE(testing::header_of(run.err).value_or("").ends_with(" via daemon")) << run.err;
      EXPECT_EQ(testing::client_words_as_pytest(run.out), expected) << run.out << run.err;
    }
  }
}

}  // namespace
}  // namespace varnoset
