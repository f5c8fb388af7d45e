// End-to-end runs of run_with with the sub-interpreter strategy and the real worker script, on a
// fixture project where some modules are safe in a sub-interpreter and one is not.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/run/run_loop.h"
#include "engine/core/workers/env_guard.h"
#include "engine/core/workers/safe_set_cache.h"
#include "tests/support/temp_dir.h"

namespace varnoset::core {
namespace {

using namespace std::chrono_literals;

// The node id is file::name, with no class part.
CollectedItem function_item(const std::string& file, const std::string& name) {
  return CollectedItem{file + "::" + name, file, std::nullopt, Style::Function};
}

CollectedItem method_item(const std::string& file, const std::string& cls, const std::string& name,
                          Style style) {
  // The node id is file::class::name, and the class is also passed as its own field.
  return CollectedItem{file + "::" + cls + "::" + name, file, cls, style};
}

std::vector<CollectedItem> project_items() {
  // test_redefined is listed twice, as two definitions with one name would be collected, and the
  // pool must give it a single result; test_param is listed once, and its results come back as
  // test_param[1] and test_param[2].
  return {
      function_item("test_main_only.py", "test_main_passes"),
      function_item("test_main_only.py", "test_main_slow"),
      function_item("test_main_only.py", "test_main_fails"),
      function_item("test_plain.py", "test_passes"),
      function_item("test_plain.py", "test_fails"),
      function_item("test_plain.py", "test_skipped"),
      function_item("test_plain.py", "test_param"),
      function_item("test_plain.py", "test_slow"),
      function_item("test_plain.py", "test_redefined"),
      function_item("test_plain.py", "test_redefined"),
      method_item("test_plain.py", "TestGroup", "test_method", Style::ClassMethod),
      method_item("test_unit.py", "TestUnit", "test_ok", Style::UnittestMethod),
      method_item("test_unit.py", "TestUnit", "test_bad", Style::UnittestMethod),
  };
}

using testing::processes_mentioning;

class SubinterpRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(VARNOSET_SHIM_PATH)) {
      // root_ stays empty on a skip, which is why TearDown returns early when root_ is empty.
      GTEST_SKIP() << "the worker script is not in this tree: " << VARNOSET_SHIM_PATH;
    }
    ::signal(SIGPIPE, SIG_IGN);
    tmp_ = dir_.path() / "tmp";
    std::filesystem::create_directories(tmp_);
    // The run's temp files then land inside this test's own directory.
    env_.set("TMPDIR", tmp_.string());
    for (const char* name :
         {"VARNOSET_KEYWORD_EXPR", "VARNOSET_MARKER_EXPR", "VARNOSET_STRICT_MARKERS",
          "VARNOSET_RESTORE", "VARNOSET_COVERAGE", "VARNOSET_MEMORY_LIMIT_MB"}) {
      // Unsetting these keeps the caller's environment from changing selection or limits; a test
      // sets VARNOSET_KEYWORD_EXPR itself when it needs one.
      env_.set(name, std::nullopt);
    }
    root_ = dir_.path() / "subinterp_project";
    // The runs write their verdict cache under root_, so they work on a copy and leave the
    // fixtures as they are.
    std::filesystem::copy(std::filesystem::path(VARNOSET_FIXTURES_DIR) / "subinterp_project", root_,
                          std::filesystem::copy_options::recursive);
  }

  void TearDown() override {
    if (root_.empty()) {
      return;
    }
    // Nothing a run started may outlive it: probe, pool and its lanes, the fork tier's workers.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Polls every 20ms for up to 20s, because processes may take a moment to exit after run_with
    // returns.
    while (!processes_mentioning(root_.string()).empty() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(processes_mentioning(root_.string()).empty()) << "a process of the run outlived it";
  }

  Result<RunOutcome, EngineError> run(Strategy strategy) {
    RunConfig config;
    // A fixed count of 3, with auto sizing off, keeps the number of lanes the same on every
    // machine.
    config.workers = 3;
    config.workers_auto = false;
    config.strategy = strategy;
    return run_with(VARNOSET_TEST_PYTHON, VARNOSET_SHIM_PATH, root_.string(), project_items(),
                    config, RunPlan{});
  }

  static std::map<std::string, Outcome> outcomes(const std::vector<TestResult>& results) {
    // A later result for the same node id overwrites an earlier one, so duplicates are counted
    // separately, in seen.
    std::map<std::string, Outcome> out;
    for (const TestResult& r : results) {
      out[r.node_id] = r.outcome;
    }
    return out;
  }

  testing::TempDir dir_;
  std::filesystem::path tmp_;
  std::filesystem::path root_;
  // Declared last, so it is destroyed first, while dir_ still exists.
  EnvGuard env_;
};

TEST_F(SubinterpRunTest, SafeModulesRunInThePoolWithTheForkTiersOutcomes) {
  // The client sets the selection for its whole run; both tiers must select the same tests.
  env_.set("VARNOSET_KEYWORD_EXPR", "not slow");

  auto fork = run(Strategy::Fork);
  ASSERT_TRUE(fork.has_value()) << fork.error().display();
  auto subinterp = run(Strategy::Subinterp);
  ASSERT_TRUE(subinterp.has_value()) << subinterp.error().display();

  const std::map<std::string, Outcome> expected = {
      {"test_main_only.py::test_main_passes", Outcome::Passed},
      {"test_main_only.py::test_main_fails", Outcome::Failed},
      {"test_plain.py::test_passes", Outcome::Passed},
      {"test_plain.py::test_fails", Outcome::Failed},
      {"test_plain.py::test_skipped", Outcome::Skipped},
      {"test_plain.py::test_param[1]", Outcome::Passed},
      {"test_plain.py::test_param[2]", Outcome::Failed},
      {"test_plain.py::test_redefined", Outcome::Passed},
      {"test_plain.py::TestGroup::test_method", Outcome::Passed},
      {"test_unit.py::TestUnit::test_ok", Outcome::Passed},
      {"test_unit.py::TestUnit::test_bad", Outcome::Failed},
  };
  EXPECT_EQ(outcomes(fork->results), expected);
  EXPECT_EQ(outcomes(subinterp->results), expected);
  EXPECT_TRUE(subinterp->notes.empty());

  // The safe modules ran in the pool (no lane stamps), each id once; the unsafe one on the lanes.
  std::map<std::string, int> seen;
  for (const TestResult& r : subinterp->results) {
    ++seen[r.node_id];
    // test_main_only.py is the one module not safe in a sub-interpreter, so only its results carry
    // a lane's worker.
    const bool from_pool = !r.node_id.starts_with("test_main_only.py");
    EXPECT_EQ(r.worker.has_value(), !from_pool) << r.node_id;
    EXPECT_NE(r.detail, "no result returned by subinterp pool") << r.node_id;
  }
  // The two collected test_redefined items give exactly one result.
  EXPECT_EQ(seen["test_plain.py::test_redefined"], 1);

  const SafeSetCache cache = load_safe_set_cache(root_);
  // There is one verdict for each of the three modules.
  ASSERT_EQ(cache.entries.size(), 3U);
  EXPECT_TRUE(cache.entries.at("test_plain.py").safe);
  EXPECT_TRUE(cache.entries.at("test_unit.py").safe);
  EXPECT_FALSE(cache.entries.at("test_main_only.py").safe);
  EXPECT_TRUE(cache.entries.at("test_plain.py").hash.ends_with("#2"));

  // A second run reuses the verdicts and gives the same outcomes.
  auto again = run(Strategy::Subinterp);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(outcomes(again->results), expected);
  // The whole cache compares equal, so the second run reused the verdicts and did not rewrite
  // them.
  EXPECT_EQ(load_safe_set_cache(root_), cache);
}

}  // namespace
}  // namespace varnoset::core
