#include "engine/daemon_lib/pipeline/full_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/collect/fingerprint.h"
#include "engine/daemon_lib/state/state_file.h"
#include "tests/engine/daemon_lib/pipeline/fake_run_engine.h"
#include "tests/support/env_scope.h"
#include "tests/support/temp_dir.h"

namespace varnoset::daemon {
namespace {

using testing::FakeRunEngine;
using varnoset::testing::read_file;
using varnoset::testing::TempDir;

core::PoolSelection keyword(std::string text) {
  return core::PoolSelection{std::move(text), std::nullopt, false};
}

class FullRunTest : public ::testing::Test {
 protected:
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

  DaemonConfig config(bool subinterp = false) const {
    DaemonConfig c;
    c.python = "/nonexistent/python";
    c.shim = "/nonexistent/shim.py";
    c.root = dir_.path().string();
    c.subinterp = subinterp;
    return c;
  }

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
  // The whole-file items: every test file is also run for the tests the scan did not see.
  static constexpr const char* kFileA = "tests/test_a.py";
  static constexpr const char* kFileS = "tests/test_s.py";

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
  // The three tests, and a deselected record for each file item that found nothing more.
  EXPECT_EQ(state.tests.size(), 5u);
  EXPECT_EQ(state.tests.at(kFileA).outcome, RecordedOutcome::Deselected);

  // Nothing changed: a full run still runs everything, and saves nothing when no record changed.
  auto before = read_file(state_file_path(dir_.path()));
  (void)run(context, std::nullopt);
  EXPECT_EQ(engine_.runs.back(), (std::vector<std::string>{kFileA, kFast, kSlow, kFileS, kSkip}));
  EXPECT_EQ(read_file(state_file_path(dir_.path())), before);
  // Pure records whose files did not change may run without a fork.
  EXPECT_EQ(engine_.requests.back().plan.trusted_pure,
            (std::unordered_set<std::string>{kFast, kSlow}));
  dir_.write("tests/test_a.py",
             "def test_fast():\n    pass\n\ndef test_slow():\n    pass\n# edited\n");
  (void)run(context, std::nullopt);
  EXPECT_TRUE(engine_.requests.back().plan.trusted_pure.empty());
}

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
       {kFileA, kFast, kSlow, kFileS, kSkip},
       {kFast, kSlow, kSkip}},
      {"an incomplete expression turns it off",
       keyword("fast and"),
       {kFileA, kFast, kSlow, kFileS, kSkip},
       {kFast, kSlow, kSkip}},
      {"a marker alone does not prefilter",
       {std::nullopt, std::string("slow"), false},
       {kFileA, kFast, kSlow, kFileS, kSkip},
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

TEST_F(FullRunTest, AFileItemIsKeptWhileWhatItsFileTestsDependOnChanged) {
  // The file imports pkg/mod.py; a change there may make the file generate a new test, which its
  // whole-file item (on record as reporting nothing) would find.
  engine_.script[kFast] = {
      testing::passed(kFast, {"pkg/mod.py", "tests/test_a.py"}, {"test_fast"})};
  DaemonContext context(config());
  (void)run(context, std::nullopt);
  engine_.runs.clear();
  (void)run(context, keyword("made"));
  EXPECT_EQ(engine_.all_run_ids(), std::vector<std::string>{});

  dir_.write("pkg/mod.py", "M = 2\n");
  engine_.runs.clear();
  (void)run(context, keyword("made"));
  // test_fast's record is unsettled as well; tests/test_s.py depends on nothing that changed.
  EXPECT_EQ(engine_.all_run_ids(), (std::vector<std::string>{kFileA, kFast}));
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

TEST_F(FullRunTest, SubinterpreterBranchSplitsBySafeModules) {
  engine_.safe_modules = {"tests/test_s.py"};
  DaemonContext context(config(/*subinterp=*/true));
  auto results = run(context, std::nullopt);
  EXPECT_EQ(engine_.subinterp_runs, (std::vector<std::vector<std::string>>{{kFileS, kSkip}}));
  EXPECT_EQ(engine_.runs, (std::vector<std::vector<std::string>>{{kFileA, kFast, kSlow}}));
  EXPECT_EQ(ids(results), (std::vector<std::string>{kSkip, kFast, kSlow}));
  auto state = load_persisted_state(state_file_path(dir_.path()));
  EXPECT_TRUE(state.safe_modules.at("tests/test_s.py").safe);
  EXPECT_FALSE(state.safe_modules.at("tests/test_a.py").safe);
}

TEST_F(FullRunTest, AModuleWhoseTestsMetARefusalIsSavedUnsafe) {
  engine_.safe_modules = {"tests/test_s.py"};
  engine_.refused_modules = {"tests/test_s.py"};
  DaemonContext context(config(/*subinterp=*/true));
  (void)run(context, std::nullopt);
  // Every sub-interpreter is told every module of the run, the fork tier's too.
  EXPECT_EQ(engine_.subinterp_run_modules,
            (std::vector<std::vector<std::string>>{{"tests/test_a.py", "tests/test_s.py"}}));
  auto state = load_persisted_state(state_file_path(dir_.path()));
  // With the file's fingerprint now, so the next run's probe finds the verdict fresh.
  EXPECT_EQ(state.safe_modules.at("tests/test_s.py"),
            (SafeModule{core::hash_file_fingerprint(dir_.path(), "tests/test_s.py"), false}));
  EXPECT_FALSE(state.safe_modules.at("tests/test_a.py").safe);
}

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
  // Three tests and the deselected records of the two test files' whole-file items.
  EXPECT_EQ(state.tests.size(), 5u);
}

TEST_F(FullRunTest, ACollectionErrorIsReturnedAndNothingIsWritten) {
  DaemonConfig gone = config();
  gone.root = (dir_.path() / "gone").string();
  DaemonContext context(gone);
  auto results = run_full(context, std::nullopt, engine_);
  EXPECT_FALSE(results.has_value());
  EXPECT_TRUE(engine_.runs.empty());
  EXPECT_FALSE(std::filesystem::exists(state_file_path(dir_.path() / "gone")));
}

TEST_F(FullRunTest, ABadTestFileDoesNotStopTheRun) {
  // Not UTF-8: scanned with the bad byte replaced. A dangling link named like a test file: only
  // its whole-file item, which the worker answers as pytest would.
  dir_.write("tests/test_latin.py", "# -*- coding: latin-1 -*-\ndef test_caf():\n    s = '\xe9'\n");
  std::filesystem::create_symlink(dir_.path() / "nowhere.py",
                                  dir_.path() / "tests" / "test_gone.py");
  DaemonContext context(config());
  auto results = run(context, std::nullopt);
  EXPECT_EQ(ids(results),
            (std::vector<std::string>{kFast, kSlow, "tests/test_latin.py::test_caf", kSkip}));
  EXPECT_EQ(
      engine_.runs.back(),
      (std::vector<std::string>{kFileA, kFast, kSlow, "tests/test_gone.py", "tests/test_latin.py",
                                "tests/test_latin.py::test_caf", kFileS, kSkip}));
}

TEST_F(FullRunTest, TestsOnlyTheFileItemReportsAreGroupedWithItForTheKeywordPrefilter) {
  // pytest finds a test the scan does not see (a method of a nested class): the file item reports
  // it. Its record belongs to the file item, so -k decides the file item from it.
  const char* nested = "tests/test_a.py::TestOuter::TestInner::test_deep";
  engine_.script[kFileA] = {
      testing::passed(nested, {"tests/test_a.py"}, {"test_deep", "TestInner"})};
  engine_.script[kFileA][0].expanded = true;
  DaemonContext context(config());
  auto results = run(context, std::nullopt);
  EXPECT_EQ(ids(results), (std::vector<std::string>{nested, kFast, kSlow, kSkip}));
  auto state = load_persisted_state(state_file_path(dir_.path()));
  EXPECT_EQ(state.tests.count(kFileA), 0u);
  EXPECT_EQ(state.tests.at(nested).outcome, RecordedOutcome::Passed);

  struct Case {
    const char* name;
    core::PoolSelection selection;
    std::vector<std::string> expected_run;
  };
  const Case cases[] = {
      {"its keyword runs the file item", keyword("deep"), {kFileA}},
      {"another keyword drops it", keyword("fast"), {kFast}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.runs.clear();
    (void)run(context, c.selection);
    EXPECT_EQ(engine_.all_run_ids(), c.expected_run);
  }
}

}  // namespace
}  // namespace varnoset::daemon
