// End-to-end runs of run_with with the real worker script on small fixture projects, in every tier.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/run/lane.h"
#include "engine/core/run/run_loop.h"
#include "engine/core/workers/env_guard.h"
#include "tests/support/temp_dir.h"

namespace varnoset::core {
namespace {

using namespace std::chrono_literals;

// Builds a module-level test item whose id joins file and name with "::" and which has no class;
// for example ("test_alpha.py", "test_passes") gives the id "test_alpha.py::test_passes".
CollectedItem function_item(const std::string& file, const std::string& name) {
  return CollectedItem{file + "::" + name, file, std::nullopt, Style::Function};
}

// Builds a class-bound item whose id is "file::class::name", for example
// "test_unit.py::TestUnit::test_ok"; the caller picks the style, such as a plain class method or a
// unittest method.
CollectedItem method_item(const std::string& file, const std::string& cls, const std::string& name,
                          Style style) {
  return CollectedItem{file + "::" + cls + "::" + name, file, cls, style};
}

using testing::processes_mentioning;

// Each test gets a private temporary directory and its own TMPDIR. root_ is set only by
// use_fixture, and TearDown relies on it to find leftover processes. run() checks after every run
// that no transient files are left behind.
class RunWithTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp ends the test before any fixture is copied, so root_ stays empty and
    // TearDown skips its process check.
    if (!std::filesystem::exists(VARNOSET_SHIM_PATH)) {
      GTEST_SKIP() << "the worker script is not in this tree: " << VARNOSET_SHIM_PATH;
    }
    ::signal(SIGPIPE, SIG_IGN);
    tmp_ = dir_.path() / "tmp";
    std::filesystem::create_directories(tmp_);
    // Every transient file the run makes lands in tmp_, so run() can look in that one place to see
    // whether any were left behind.
    env_.set("TMPDIR", tmp_.string());
    // These variables are set to nullopt through the guard, so values from the invoking
    // environment cannot change what a run does.
    for (const char* name :
         {"VARNOSET_KEYWORD_EXPR", "VARNOSET_MARKER_EXPR", "VARNOSET_STRICT_MARKERS",
          "VARNOSET_RESTORE", "VARNOSET_COVERAGE", "VARNOSET_MEMORY_LIMIT_MB"}) {
      env_.set(name, std::nullopt);
    }
  }

  void TearDown() override {
    if (root_.empty()) {
      return;
    }
    // Nothing the run started may outlive it: the pool parent, its forked workers, pipe workers.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!processes_mentioning(root_.string()).empty() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    // The check is repeated after the loop, so a process still alive at the deadline fails the
    // test instead of being ignored.
    EXPECT_TRUE(processes_mentioning(root_.string()).empty()) << "a process of the run outlived it";
  }

  // A private copy of a fixture project, so the run's byte-code never lands in the source tree.
  void use_fixture(const std::string& name) {
    // The copy sits under the temp directory, and its path is the string TearDown searches process
    // lists for.
    root_ = dir_.path() / name;
    std::filesystem::copy(std::filesystem::path(VARNOSET_FIXTURES_DIR) / name, root_,
                          std::filesystem::copy_options::recursive);
  }

  Result<RunOutcome, EngineError> run(std::vector<CollectedItem> items, const RunConfig& config,
                                      const RunPlan& plan = {}) {
    // The run uses the test interpreter, the worker script and the copied root, with the given
    // items, config and plan.
    auto outcome = run_with(VARNOSET_TEST_PYTHON, VARNOSET_SHIM_PATH, root_.string(),
                            std::move(items), config, plan);
    // The run's transient files are gone whatever happened.
    for (const auto& entry : std::filesystem::directory_iterator(tmp_)) {
      const std::string file = entry.path().filename().string();
      EXPECT_FALSE(file.starts_with("varnoset-modules-") || file.starts_with("varnoset-pool-"))
          << file;
    }
    return outcome;
  }

  // emplace returns false when the key is already there, so a duplicate node id fails the
  // expectation, and the map keeps the first result for that id.
  static std::map<std::string, TestResult> by_id(const std::vector<TestResult>& results) {
    std::map<std::string, TestResult> out;
    for (const TestResult& r : results) {
      EXPECT_TRUE(out.emplace(r.node_id, r).second) << "two results for " << r.node_id;
    }
    return out;
  }

  testing::TempDir dir_;
  std::filesystem::path tmp_;
  std::filesystem::path root_;
  EnvGuard env_;
};

// There are eleven items here but twelve expected outcomes, because the single test_param item
// expands into test_param[1] and test_param[2].
std::vector<CollectedItem> runs_project_items() {
  return {
      function_item("test_alpha.py", "test_passes"),
      function_item("test_alpha.py", "test_fails"),
      function_item("test_alpha.py", "test_skipped"),
      function_item("test_alpha.py", "test_xfail"),
      function_item("test_alpha.py", "test_param"),
      method_item("test_alpha.py", "TestGroup", "test_method", Style::ClassMethod),
      function_item("test_beta.py", "test_sees_thread_limit"),
      function_item("test_beta.py", "test_errors_in_fixture"),
      function_item("test_beta.py", "test_plain"),
      method_item("test_unit.py", "TestUnit", "test_ok", Style::UnittestMethod),
      method_item("test_unit.py", "TestUnit", "test_bad", Style::UnittestMethod),
  };
}

const std::map<std::string, Outcome> kRunsProjectOutcomes = {
    {"test_alpha.py::test_passes", Outcome::Passed},
    {"test_alpha.py::test_fails", Outcome::Failed},
    {"test_alpha.py::test_skipped", Outcome::Skipped},
    {"test_alpha.py::test_xfail", Outcome::XFail},
    {"test_alpha.py::test_param[1]", Outcome::Passed},
    {"test_alpha.py::test_param[2]", Outcome::Failed},
    {"test_alpha.py::TestGroup::test_method", Outcome::Passed},
    {"test_beta.py::test_sees_thread_limit", Outcome::Passed},
    {"test_beta.py::test_errors_in_fixture", Outcome::Error},
    {"test_beta.py::test_plain", Outcome::Passed},
    {"test_unit.py::TestUnit::test_ok", Outcome::Passed},
    {"test_unit.py::TestUnit::test_bad", Outcome::Failed},
};

TEST_F(RunWithTest, EveryTierGivesEachTestItsOutcome) {
  struct Case {
    const char* name;
    Strategy strategy;
    bool shared_import;
    bool optimistic;
  };
  // The cases cover the fork tier with a shared import (plain and optimistic), the fork tier with
  // one interpreter per lane, and the subprocess tier, all with the same three workers.
  const Case cases[] = {
      {"fork tier, shared import", Strategy::Fork, true, false},
      {"fork tier, shared import, optimistic", Strategy::Fork, true, true},
      {"fork tier, one interpreter per lane", Strategy::Fork, false, false},
      {"subprocess tier", Strategy::Subprocess, true, false},
  };
  use_fixture("runs_project");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunConfig config;
    config.workers = 3;
    // Turning off automatic sizing keeps the count at exactly 3, which the worker-index check
    // below relies on.
    config.workers_auto = false;
    config.strategy = c.strategy;
    config.shared_import = c.shared_import;
    config.optimistic = c.optimistic;
    auto outcome = run(runs_project_items(), config);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    const auto results = by_id(outcome->results);
    std::map<std::string, Outcome> outcomes;
    for (const auto& [id, r] : results) {
      outcomes[id] = r.outcome;
      // Worker indices start at zero, so with three workers every result must name worker 0, 1 or
      // 2, and must also name a unit.
      EXPECT_TRUE(r.worker.has_value() && *r.worker < 3) << id;
      EXPECT_TRUE(r.unit.has_value()) << id;
    }
    // Comparing whole maps catches missing results, extra results and wrong outcomes all at once.
    EXPECT_EQ(outcomes, kRunsProjectOutcomes);
    // An id made by parametrization must be marked expanded, since no collected item named it
    // directly.
    EXPECT_TRUE(results.at("test_alpha.py::test_param[1]").expanded);
    EXPECT_TRUE(outcome->notes.empty());
  }
}

TEST_F(RunWithTest, HangingAndCrashingTestsLoseNoTest) {
  use_fixture("hang_project");
  struct Case {
    const char* name;
    Strategy strategy;
  };
  // Both tiers run the same seven items with two workers.
  const Case cases[] = {{"fork tier", Strategy::Fork}, {"subprocess tier", Strategy::Subprocess}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunConfig config;
    config.workers = 2;
    config.workers_auto = false;
    config.strategy = c.strategy;
    // Long enough for the quick tests on a loaded machine, short enough to wait for the hang.
    config.timeout_ms = 3000;
    const std::vector<CollectedItem> items = {
        function_item("test_hang.py", "test_before"),
        function_item("test_hang.py", "test_hangs"),
        function_item("test_hang.py", "test_after"),
        function_item("test_crash.py", "test_crashes"),
        function_item("test_crash.py", "test_after_crash"),
        function_item("test_other.py", "test_one"),
        function_item("test_other.py", "test_two"),
    };
    auto outcome = run(items, config);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    const auto results = by_id(outcome->results);
    // One result per item, seven in all: the hanging and crashing tests must not swallow the tests
    // around them or in other files.
    ASSERT_EQ(results.size(), items.size());
    EXPECT_EQ(results.at("test_hang.py::test_before").outcome, Outcome::Passed);
    const TestResult& hung = results.at("test_hang.py::test_hangs");
    EXPECT_NE(hung.outcome, Outcome::Passed);
    EXPECT_NE(hung.detail, "") << "the hanging test says why it has no passing result";
    // The test after the hang only has to avoid being skipped; any other outcome is accepted.
    EXPECT_NE(results.at("test_hang.py::test_after").outcome, Outcome::Skipped);
    EXPECT_NE(results.at("test_crash.py::test_crashes").outcome, Outcome::Passed);
    EXPECT_EQ(results.at("test_other.py::test_one").outcome, Outcome::Passed);
    EXPECT_EQ(results.at("test_other.py::test_two").outcome, Outcome::Passed);
  }
}

// A test that holds the interpreter in C code: neither the worker's alarm nor its watchdog thread
// gets to run, so only the engine's own time limit ends it.
TEST_F(RunWithTest, AWorkerThatStopsAnsweringIsKilledAndItsQueuedWorkRunsOnAFreshOne) {
  use_fixture("hang_project");
  RunConfig config;
  config.workers = 1;
  config.workers_auto = false;
  // The optimistic setting keeps tests in the pool worker's process, so the stuck test blocks the
  // worker itself instead of a fork of it.
  config.optimistic = true;  // in process, so the stuck test holds the pool worker itself
  // Room for the test to ignore the alarm before it fires, even on a loaded machine.
  config.timeout_ms = 3000;
  // A default plan, with the single worker, puts every item in one lane in the order listed.
  RunPlan plan;
  // One lane runs the whole run in pytest's order: test_other.py, then the stuck test with the
  // test queued behind it.
  const std::vector<CollectedItem> items = {
      function_item("test_other.py", "test_one"),
      function_item("test_stuck.py", "test_holds_the_interpreter"),
      function_item("test_stuck.py", "test_after_stuck"),
  };
  auto outcome = run(items, config, plan);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  ASSERT_EQ(outcome->results.size(), 3U);
  // The detail is compared as exact text, including the UTF-8 dash, so any change to the message
  // breaks this test.
  const std::string no_answer =
      "no answer from the worker within 13.0s \xE2\x80\x94 its test overran the deadline and the "
      "in-process timeout "
      "could not interrupt it; the worker is killed and reported lost (VNS-98)";
  EXPECT_EQ(outcome->results[0].node_id, "test_other.py::test_one");
  EXPECT_EQ(outcome->results[0].outcome, Outcome::Passed) << outcome->results[0].detail;
  EXPECT_EQ(outcome->results[1].node_id, "test_stuck.py::test_holds_the_interpreter");
  // Results are read by position, so this test also checks that they come back in lane order.
  EXPECT_EQ(outcome->results[1].outcome, Outcome::Error);
  EXPECT_EQ(outcome->results[1].detail, no_answer);
  // Next time it runs in a fork of its own, where only it is killed.
  EXPECT_TRUE(outcome->results[1].must_fork);
  // The test queued behind it runs on a fresh worker forked from the pool parent.
  EXPECT_EQ(outcome->results[2].node_id, "test_stuck.py::test_after_stuck");
  EXPECT_EQ(outcome->results[2].outcome, Outcome::Passed) << outcome->results[2].detail;
}

TEST_F(RunWithTest, EmptyRunBuildsNothing) {
  use_fixture("runs_project");
  // No items with a default config must still succeed, with no results and no notes.
  auto outcome = run({}, RunConfig{});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->results.empty());
  EXPECT_TRUE(outcome->notes.empty());
}

TEST_F(RunWithTest, MemoryLimitCapsForkWorkersWithANote) {
  use_fixture("runs_project");
  RunConfig config;
  config.workers = 3;
  config.workers_auto = false;
  // A 1 MB limit is below what one worker needs, so the cap falls to one worker, not zero.
  config.memory_limit_mb = 1;  // less than one worker: one worker runs everything
  auto outcome = run(runs_project_items(), config);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  // The cap must be reported as exactly one note, and its text must start with the requested count
  // and the limit.
  ASSERT_EQ(outcome->notes.size(), 1U);
  EXPECT_TRUE(
      outcome->notes[0].starts_with("workers capped at 1 of 3 by memory: a memory limit of 1 MB, "))
      << outcome->notes[0];
  for (const TestResult& r : outcome->results) {
    // With the cap at one, every result must come from worker index 0.
    EXPECT_EQ(r.worker, 0U) << r.node_id;
  }
  // All twelve expected results still arrive when only one worker runs them.
  EXPECT_EQ(outcome->results.size(), kRunsProjectOutcomes.size());
}

}  // namespace
}  // namespace varnoset::core
