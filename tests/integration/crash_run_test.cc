// `varnoset run` on a cold project (no state file) whose tests end their worker's process in every
// shape a test can have: a test made in a loop that only a whole-file item runs, a parametrised
// variant, two crashes in one module, a variant that hangs where nothing interrupts it. Each test
// gets the outcome pytest gives it: only the test that was running when its worker died fails, the
// tests that reported keep their results and the tests not yet run go to a fresh worker.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/integration/client_run_support.h"
#include "tests/integration/daemon_service_support.h"

namespace varnoset {
namespace {

using testing::RunProject;

// pytest cannot finish these files; for them, the outcomes a pytest that survives a test ending its
// process would report: that test fails, every other test runs as it would alone.
const std::map<std::string, std::string> kWords = {
    {"tests/test_loop_made.py::test_made_0", "PASS"},
    {"tests/test_loop_made.py::test_made_crash_1", "FAIL"},
    {"tests/test_loop_made.py::test_made_2", "PASS"},
    {"tests/test_loop_made.py::test_made_crash_3", "FAIL"},
    {"tests/test_loop_made.py::test_made_4", "FAIL"},
    {"tests/test_loop_made.py::test_made_5", "PASS"},
    {"tests/test_param_crash.py::test_variant[ok0]", "PASS"},
    {"tests/test_param_crash.py::test_variant[crash1]", "FAIL"},
    {"tests/test_param_crash.py::test_variant[ok2]", "PASS"},
    {"tests/test_param_crash.py::test_variant[crash3]", "FAIL"},
    {"tests/test_param_crash.py::test_variant[fails4]", "FAIL"},
    {"tests/test_param_crash.py::test_variant[ok5]", "PASS"},
    {"tests/test_two_crashes.py::test_first", "PASS"},
    {"tests/test_two_crashes.py::test_crash_exit", "FAIL"},
    {"tests/test_two_crashes.py::test_between", "PASS"},
    {"tests/test_two_crashes.py::test_crash_signal", "FAIL"},
    {"tests/test_two_crashes.py::test_after", "PASS"},
    {"tests/test_two_crashes.py::test_last", "PASS"},
    {"tests/test_param_hang.py::test_step[ok0]", "PASS"},
    {"tests/test_param_hang.py::test_step[ok1]", "PASS"},
    {"tests/test_param_hang.py::test_step[hang2]", "FAIL"},
    {"tests/test_param_hang.py::test_step[ok3]", "PASS"},
};

// The line of `out` that follows the result line of `id`: the first line of its detail.
std::string detail_of(const std::string& out, const std::string& id) {
  const std::string head = "\t" + id + "\n";
  const auto at = out.find(head);
  if (at == std::string::npos) {
    return {};
  }
  const auto from = at + head.size();
  return out.substr(from, out.find('\n', from) - from);
}

TEST(CrashRunTest, PytestAgreesOnEveryTestThatDoesNotEndItsProcess) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "crash_project");
  std::vector<std::string> deselect;
  for (const auto& [id, word] : kWords) {
    if (id.find("crash_") != std::string::npos || id.find("[crash") != std::string::npos ||
        id.find("[hang") != std::string::npos) {
      deselect.insert(deselect.end(), {"--deselect", id});
    }
  }
  ASSERT_EQ(deselect.size(), 14U);
  auto words = testing::pytest_summary_words(project, deselect);
  ASSERT_EQ(words.size(), 15U);
  const std::map<std::string, std::string> as_pytest = {{"PASS", "PASSED"}, {"FAIL", "FAILED"}};
  for (const auto& [id, word] : words) {
    EXPECT_EQ(word, as_pytest.at(kWords.at(id))) << id;
  }
}

TEST(CrashRunTest, AColdRunFailsOnlyTheTestThatWasRunning) {
  REQUIRE_SHIM();
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"fork", {"--strategy", "fork"}},
      {"fork, one worker", {"--strategy", "fork", "-n", "1"}},
      {"fork, workers that import for themselves", {"--strategy", "fork", "--no-shared-import"}},
      {"subprocess", {"--strategy", "subprocess"}},
      {"sub-interpreters", {"--strategy", "subinterp"}},
      {"sub-interpreters, one lane", {"--strategy", "subinterp", "-n", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunProject project;
    testing::make_fixture_project(project, "crash_project");
    std::vector<std::string> args = {"-n", "2", "--timeout", "2000"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(project.root.string());
    // The first run has no state to learn from; the second forks what crashed and must agree.
    for (const char* run : {"cold", "learned"}) {
      SCOPED_TRACE(run);
      auto out = testing::run_client(args, testing::base_env(project));
      EXPECT_EQ(out.exit_code, 1) << out.err;
      EXPECT_EQ(testing::outcome_words(out.out), kWords) << out.out << out.err;
      EXPECT_NE(out.err.find("13 passed, 9 failed, 0 error, 0 skipped, 22 total\n"),
                std::string::npos)
          << out.err;
      EXPECT_EQ(out.out.find("not run: "), std::string::npos) << out.out;
    }
  }
}

TEST(CrashRunTest, TheFailureNamesHowTheProcessEnded) {
  REQUIRE_SHIM();
  // Pipe workers are the engine's own children and sub-interpreter lanes the pool's, so their exit
  // status is known. A lane's hang is cut short by the pool, which kills the lane.
  struct Case {
    const char* strategy;
    const char* hang;
  };
  const Case cases[] = {
      {"subprocess", "could not be interrupted"},
      {"subinterp", "ran past its deadline of 2000 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strategy);
    RunProject project;
    testing::make_fixture_project(project, "crash_project");
    auto out = testing::run_client(
        {"-n", "2", "--timeout", "2000", "--strategy", c.strategy, project.root.string()},
        testing::base_env(project));
    const std::map<std::string, std::string> how = {
        {"tests/test_loop_made.py::test_made_crash_1", "exited with status 3"},
        {"tests/test_loop_made.py::test_made_crash_3", "was killed by signal 9 (SIGKILL)"},
        {"tests/test_param_crash.py::test_variant[crash1]", "exited with status 5"},
        {"tests/test_param_crash.py::test_variant[crash3]", "was killed by signal 9 (SIGKILL)"},
        {"tests/test_two_crashes.py::test_crash_exit", "exited with status 7"},
        {"tests/test_two_crashes.py::test_crash_signal", "was killed by signal 15 (SIGTERM)"},
        {"tests/test_param_hang.py::test_step[hang2]", c.hang},
    };
    for (const auto& [id, text] : how) {
      EXPECT_NE(detail_of(out.out, id).find(text), std::string::npos) << id << "\n" << out.out;
    }
  }
}

// A worker's death is noticed by its process: a process a test forked, still holding the worker's
// socket or pipe, does not keep the engine waiting for an answer until the test's time is up.
TEST(CrashRunTest, AWorkerWhoseStreamIsHeldElsewhereIsSeenToDie) {
  REQUIRE_SHIM();
  const std::map<std::string, std::string> words = {
      {"tests/test_held_stream.py::test_leaves_a_child", "PASS"},
      {"tests/test_held_stream.py::test_crashes", "FAIL"},
      {"tests/test_held_stream.py::test_after", "PASS"},
  };
  for (const char* strategy : {"fork", "subprocess"}) {
    SCOPED_TRACE(strategy);
    RunProject project;
    testing::make_fixture_project(project, "held_stream_project");
    auto out = testing::run_client(
        {"-n", "1", "--timeout", "3000", "--strategy", strategy, project.root.string()},
        testing::base_env(project));
    EXPECT_EQ(testing::outcome_words(out.out), words) << out.out << out.err;
    const std::string detail = detail_of(out.out, "tests/test_held_stream.py::test_crashes");
    EXPECT_NE(detail.find("the worker's process "), std::string::npos) << out.out;
    EXPECT_NE(detail.find(" while this test ran"), std::string::npos) << out.out;
  }
}

// A test that kills the process its worker was forked from (the warm pool's parent) takes the
// worker with it a moment later: that test fails, and the next one runs on a fresh worker instead
// of being blamed for a death it had no part in, on the first run and once the test forks.
TEST(CrashRunTest, ATestThatKillsItsWorkersParentFailsAlone) {
  REQUIRE_SHIM();
  const std::map<std::string, std::string> words = {
      {"tests/test_kills_parent.py::test_kills_its_parent", "FAIL"},
      {"tests/test_kills_parent.py::test_innocent", "PASS"},
      {"tests/test_kills_parent.py::test_also_innocent", "PASS"},
  };
  for (const char* optimistic : {"--optimistic", "--no-optimistic"}) {
    SCOPED_TRACE(optimistic);
    RunProject project;
    testing::make_fixture_project(project, "killparent_project");
    for (const char* run : {"cold", "learned"}) {
      SCOPED_TRACE(run);
      auto out =
          testing::run_client({"-n", "1", "--strategy", "fork", optimistic, project.root.string()},
                              testing::base_env(project));
      EXPECT_EQ(testing::outcome_words(out.out), words) << out.out << out.err;
    }
  }
}

}  // namespace
}  // namespace varnoset
