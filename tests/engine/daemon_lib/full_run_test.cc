/*
 * Tests run_full against FakeRunEngine in a temporary project with one package module and two test
 * files. The engine returns scripted results by node id and keeps each request, each run and each
 * sub-interpreter run for the tests to inspect. Persisted records are checked through the state
 * file. The tests cover a full run, trusting unchanged pure records, a keyword prefilter that
 * replays settled skips, selections that must not record deselections, the sub-interpreter split,
 * merging with a save made during the run, and collection errors.
 */
#include "engine/daemon_lib/full_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/daemon_lib/state_file.h"
#include "tests/engine/daemon_lib/fake_run_engine.h"
#include "tests/support/env_scope.h"
#include "tests/support/temp_dir.h"

namespace varnoset::daemon {
namespace {

using testing::FakeRunEngine;
using varnoset::testing::read_file;
using varnoset::testing::TempDir;

// Fields are keyword, marker and strict markers, in that order.
core::PoolSelection keyword(std::string text) {
  return core::PoolSelection{std::move(text), std::nullopt, false};
}

class FullRunTest : public ::testing::Test {
 protected:
  // Only the skip is scripted, with its origin and touched file, so a replay can reproduce it. The
  // other two tests get the fake's default result, which is recorded as passed.
  FullRunTest() {
    env_.unset("VARNOSET_TIMING");
    dir_.write("pkg/mod.py", "M = 1\n");
    dir_.write("tests/test_a.py", "def test_fast():\n    pass\n\ndef test_slow():\n    pass\n");
    dir_.write("tests/test_s.py", "def test_skip():\n    pass\n");
    core::TestResult skip;
    skip.node_id = kSkip;
    skip.outcome = core::Outcome::Skipped;
    skip.detail = "no network";
    skip.skip_origin = "tests/test_s.py";
    skip.touched_files = {"tests/test_s.py"};
    engine_.script[kSkip] = {skip};
  }

  // The interpreter and shim paths do not exist; the fake engine stands in for workers, so they
  // are never launched.
  DaemonConfig config(bool subinterp = false) const {
    DaemonConfig c;
    c.python = "/nonexistent/python";
    c.shim = "/nonexistent/shim.py";
    c.root = dir_.path().string();
    c.subinterp = subinterp;
    return c;
  }

  // A failed run fails the test and yields no results, so later checks report mismatches instead
  // of crashing.
  std::vector<core::TestResult> run(DaemonContext& context,
                                    const std::optional<core::PoolSelection>& selection) {
    auto ran = run_full(context, selection, engine_);
    EXPECT_TRUE(ran.has_value()) << (ran ? "" : ran.error().display());
    return ran ? std::move(ran->results) : std::vector<core::TestResult>{};
  }

  static std::vector<std::string> ids(const std::vector<core::TestResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) {
      out.push_back(r.node_id);
    }
    return out;
  }

  static constexpr const char* kFast = "tests/test_a.py::test_fast";
  static constexpr const char* kSlow = "tests/test_a.py::test_slow";
  static constexpr const char* kSkip = "tests/test_s.py::test_skip";

  varnoset::testing::EnvScope env_;
  TempDir dir_;
  FakeRunEngine engine_;
};

TEST_F(FullRunTest, RunAllRunsEveryTestWithAWarmPoolAndRecordsThem) {
  DaemonContext context(config());
  auto results = run(context, std::nullopt);
  EXPECT_EQ(ids(results), (std::vector<std::string>{kFast, kSlow, kSkip}));
  ASSERT_EQ(engine_.requests.size(), 1u);
  EXPECT_TRUE(engine_.requests[0].ensure_pool);
  EXPECT_FALSE(engine_.requests[0].selection.has_value());
  auto state = load_persisted_state(state_file_path(dir_.path()));
  EXPECT_EQ(state.tests.size(), 3u);

  // Nothing changed: a full run still runs everything, and saves nothing when no record changed.
  auto before = read_file(state_file_path(dir_.path()));
  (void)run(context, std::nullopt);
  EXPECT_EQ(engine_.runs.back().size(), 3u);
  EXPECT_EQ(read_file(state_file_path(dir_.path())), before);
  // Pure records whose files did not change may run without a fork.
  EXPECT_EQ(engine_.requests.back().plan.trusted_pure,
            (std::unordered_set<std::string>{kFast, kSlow}));
  // Editing test_a.py unsettles its tests, so neither is trusted as pure on the next run.
  dir_.write("tests/test_a.py",
             "def test_fast():\n    pass\n\ndef test_slow():\n    pass\n# edited\n");
  (void)run(context, std::nullopt);
  EXPECT_TRUE(engine_.requests.back().plan.trusted_pure.empty());
}

// The first full run settles every record. In each case the replayed skip comes before the results
// of tests that ran, and the prefilter is off for strict markers, incomplete expressions or a
// marker alone.
TEST_F(FullRunTest, KeywordPrefilterDecidesFromSettledRecords) {
  DaemonContext context(config());
  (void)run(context, std::nullopt);

  struct Case {
    const char* name;
    core::PoolSelection selection;
    std::vector<std::string> expected_run;
    std::vector<std::string> expected_results;
  };
  const Case cases[] = {
      {"one keyword matches", keyword("fast"), {kFast}, {kSkip, kFast}},
      {"no keyword matches: only the skip replays, nothing runs",
       keyword("nothing_like_it"),
       {},
       {kSkip}},
      {"strict markers turn the prefilter off",
       {std::string("fast"), std::nullopt, true},
       {kFast, kSlow, kSkip},
       {kFast, kSlow, kSkip}},
      {"an incomplete expression turns it off",
       keyword("fast and"),
       {kFast, kSlow, kSkip},
       {kFast, kSlow, kSkip}},
      {"a marker alone does not prefilter",
       {std::nullopt, std::string("slow"), false},
       {kFast, kSlow, kSkip},
       {kFast, kSlow, kSkip}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.runs.clear();
    auto results = run(context, c.selection);
    EXPECT_EQ(engine_.all_run_ids(), c.expected_run);
    EXPECT_EQ(ids(results), c.expected_results);
  }
}

TEST_F(FullRunTest, ReplayedSkipsKeepTheirRecordedReason) {
  DaemonContext context(config());
  (void)run(context, std::nullopt);
  auto results = run(context, keyword("fast"));
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results[0].node_id, kSkip);
  EXPECT_EQ(results[0].outcome, core::Outcome::Skipped);
  EXPECT_EQ(results[0].detail, "no network");
  EXPECT_EQ(results[0].skip_origin, std::optional<std::string>("tests/test_s.py"));
  EXPECT_FALSE(results[0].expanded);
}

// Each kind of damage leaves kSlow unsettled, so it must still run although "fast" would not match
// it.
TEST_F(FullRunTest, UnsettledRecordsAreNeverDecidedByThePrefilter) {
  DaemonContext context(config());
  (void)run(context, std::nullopt);
  struct Case {
    const char* name;
    std::function<void(PersistedState&)> damage;
  };
  const Case cases[] = {
      {"a dependency changed",
       [&](PersistedState&) {
         dir_.write("tests/test_a.py",
                    "def test_fast():\n    pass\n\ndef test_slow():\n    assert 0\n");
       }},
      {"no dependencies", [](PersistedState& s) { s.tests.at(kSlow).deps.clear(); }},
      {"an untracked dependency",
       [](PersistedState& s) { s.tests.at(kSlow).deps.push_back("pkg/other.py"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start from a clean, settled state each time.
    (void)run(context, std::nullopt);
    auto state = load_persisted_state(state_file_path(dir_.path()));
    c.damage(state);
    write_state_file(state, state_file_path(dir_.path())).value();
    engine_.runs.clear();
    (void)run(context, keyword("fast"));
    auto ran = engine_.all_run_ids();
    EXPECT_NE(std::find(ran.begin(), ran.end(), kSlow), ran.end());
  }
}

// An empty script for kFast means the workers return nothing for it. Under a selection that keeps
// its Passed record; a full run records it as Deselected.
TEST_F(FullRunTest, ASelectedRunWritesNoDeselectedRecords) {
  DaemonContext context(config());
  (void)run(context, std::nullopt);
  engine_.script[kFast] = {};  // the workers deselect it
  (void)run(context, core::PoolSelection{std::nullopt, std::string("slow"), false});
  auto state = load_persisted_state(state_file_path(dir_.path()));
  EXPECT_EQ(state.tests.at(kFast).outcome, RecordedOutcome::Passed);
  // Without a selection, the same silence is a deselection.
  (void)run(context, std::nullopt);
  state = load_persisted_state(state_file_path(dir_.path()));
  EXPECT_EQ(state.tests.at(kFast).outcome, RecordedOutcome::Deselected);
}

// Tests in modules listed as safe run in sub-interpreters and the rest in the pool.
// Sub-interpreter results come first, and the state records whether each module is safe.
TEST_F(FullRunTest, SubinterpreterBranchSplitsBySafeModules) {
  engine_.safe_modules = {"tests/test_s.py"};
  DaemonContext context(config(/*subinterp=*/true));
  auto results = run(context, std::nullopt);
  EXPECT_EQ(engine_.subinterp_runs, (std::vector<std::vector<std::string>>{{kSkip}}));
  EXPECT_EQ(engine_.runs, (std::vector<std::vector<std::string>>{{kFast, kSlow}}));
  EXPECT_EQ(ids(results), (std::vector<std::string>{kSkip, kFast, kSlow}));
  auto state = load_persisted_state(state_file_path(dir_.path()));
  EXPECT_TRUE(state.safe_modules.at("tests/test_s.py").safe);
  EXPECT_FALSE(state.safe_modules.at("tests/test_a.py").safe);
}

// during_run saves to the state file while run_full is running. The final state keeps that save's
// forced-fork id and module verdict alongside this run's own records, and no notes are returned.
TEST_F(FullRunTest, WhatAnOverlappingRunSavedMeanwhileIsKept) {
  engine_.safe_modules = {"tests/test_s.py"};
  DaemonContext context(config(/*subinterp=*/true));
  // Another run saves while this one runs: its forced-fork id and a verdict of its own stay.
  engine_.during_run = [&] {
    std::vector<std::string> notes;
    auto saved = update_state_file(
        state_file_path(dir_.path()),
        [](PersistedState& now) {
          now.forced_fork.insert("elsewhere.py::t");
          now.safe_modules["elsewhere.py"] = {"missing", true};
          return true;
        },
        SaveWhen::Always, notes);
    ASSERT_TRUE(saved.has_value());
  };
  auto ran = run_full(context, std::nullopt, engine_);
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(ran->notes.empty());
  auto state = load_persisted_state(state_file_path(dir_.path()));
  EXPECT_TRUE(state.forced_fork.contains("elsewhere.py::t"));
  EXPECT_TRUE(state.safe_modules.contains("elsewhere.py"));
  EXPECT_TRUE(state.safe_modules.at("tests/test_s.py").safe);
  EXPECT_EQ(state.tests.size(), 3u);
}

// The collection error is returned before any test runs, and no state file is created.
TEST_F(FullRunTest, ACollectionErrorIsReturnedAndNothingIsWritten) {
  dir_.write("tests/test_bad.py", "def test_x():\n    s = '\xff'\n");
  DaemonContext context(config());
  auto results = run_full(context, std::nullopt, engine_);
  EXPECT_FALSE(results.has_value());
  EXPECT_TRUE(engine_.runs.empty());
  EXPECT_FALSE(std::filesystem::exists(state_file_path(dir_.path())));
}

}  // namespace
}  // namespace varnoset::daemon
