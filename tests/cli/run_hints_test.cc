/*
 * Tests the run hints that the client keeps in the state file. capped_workers bounds the worker
 * count, load_effective_plan turns stored must-fork records, forced forks and durations into a run
 * plan, and record_hints folds a run's results back into the file. Each test writes a state into a
 * temporary root with write_state_file. It then reads the result back with load_persisted_state or
 * load_effective_plan. Two helpers build passed results: result() timed in whole milliseconds and
 * quick() timed in microseconds.
 */
#include "cli/run_hints.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/daemon_lib/state/state_file.h"
#include "engine/daemon_lib/state/state_memo.h"
#include "tests/support/temp_dir.h"

namespace varnoset::cli {
namespace {

// duration_us is ms * 1000, so result("a", 7) carries 7000 microseconds.
core::TestResult result(std::string id, std::uint64_t ms, bool must_fork = false) {
  core::TestResult r;
  r.node_id = std::move(id);
  r.outcome = core::Outcome::Passed;
  r.duration_us = ms * 1000;
  r.must_fork = must_fork;
  return r;
}

// Starts from a zero-millisecond result and overwrites the microseconds, to model a test shorter
// than a millisecond. For example, quick("c", 420) reads as 0 ms and 420 us.
core::TestResult quick(std::string id, std::uint64_t us) {
  core::TestResult r = result(std::move(id), 0);
  r.duration_us = us;
  return r;
}

TEST(RunHintsTest, WorkersAreCappedByTheTestCount) {
  struct Case {
    const char* name;
    unsigned workers;
    std::size_t n;
    unsigned expected;
  };
  // The result is the smaller of workers and the test count, but never below 1. So no tests, or
  // zero workers, still yield one worker.
  const Case cases[] = {
      {"fewer tests than workers", 8, 3, 3},
      {"no tests", 8, 0, 1},
      {"more tests than workers", 4, 100, 4},
      {"zero workers", 0, 5, 1},
      {"equal", 2, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(capped_workers(c.workers, c.n), c.expected);
  }
}

TEST(RunHintsTest, EffectivePlanMergesMustForkRecordsAndForcedFork) {
  testing::TempDir dir;
  daemon::PersistedState state;
  state.tests["a.py::forked"].must_fork = true;
  state.tests["a.py::plain"].must_fork = false;
  // a.py::forked is both a must-fork record and in forced_fork, and the plan below holds it once.
  state.forced_fork = {"b.py::forced", "a.py::forked"};
  state.durations = {{"a.py::plain", 12}, {"b.py::forced", 7}, {"c.py::quick", 0}};
  // Microseconds where this build timed the test; an older writer's milliseconds elsewhere.
  state.durations_us = {{"c.py::quick", 420}, {"d.py::only_us", 9}};
  ASSERT_TRUE(daemon::write_state_file(state, daemon::state_file_path(dir.path())));

  core::RunConfig config;
  config.workers = 8;
  config.timeout_ms = 5;
  std::vector<std::string> notes;
  // The test count of 3 caps the 8 configured workers to 3, and the timeout passes through
  // unchanged.
  auto effective = load_effective_plan(config, 3, dir.path(), notes);
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(effective.config.workers, 3U);
  EXPECT_EQ(effective.config.timeout_ms, 5U);
  EXPECT_EQ(effective.plan.must_fork,
            (std::unordered_set<std::string>{"a.py::forked", "b.py::forced"}));
  // A microsecond entry wins where one exists: c.py::quick becomes 420, not 0 * 1000. Otherwise
  // milliseconds are scaled, so a.py::plain's 12 becomes 12000. d.py::only_us comes from its
  // microsecond entry alone.
  EXPECT_EQ(effective.plan.durations_us,
            (std::unordered_map<std::string, std::uint64_t>{{"a.py::plain", 12000},
                                                            {"b.py::forced", 7000},
                                                            {"c.py::quick", 420},
                                                            {"d.py::only_us", 9}}));
  EXPECT_TRUE(effective.plan.trusted_pure.empty());
  // What a daemon sends for the header instead of the file: the same two numbers.
  EXPECT_EQ(
      daemon::learned_counts(state),
      (daemon::LearnedCounts{effective.plan.must_fork.size(), effective.plan.durations_us.size()}));
}

// The text stops after the first member, so it does not parse. The plan comes out empty and no
// note is added.
TEST(RunHintsTest, DamagedStateIsAnEmptyPlan) {
  testing::TempDir dir;
  dir.write(".varnoset-state.json", "{\"files\":{}");
  std::vector<std::string> notes;
  auto effective = load_effective_plan(core::RunConfig{}, 10, dir.path(), notes);
  EXPECT_TRUE(notes.empty());  // a damaged file reads as absent without a word
  EXPECT_TRUE(effective.plan.must_fork.empty());
  EXPECT_TRUE(effective.plan.durations_us.empty());
}

TEST(RunHintsTest, RecordHintsUpdatesOnlyDurationsAndForcedFork) {
  testing::TempDir dir;
  auto path = daemon::state_file_path(dir.path());
  daemon::PersistedState before;
  before.files["a.py"] = "missing";
  before.tests["a.py::t"].outcome = daemon::RecordedOutcome::Failed;
  before.safe_modules["a.py"] = {"missing", true};
  before.durations = {{"a.py::t", 100}, {"old.py::t", 4}};
  before.forced_fork = {"old.py::t"};
  ASSERT_TRUE(daemon::write_state_file(before, path));

  // a.py::t appears twice, and the later 8 ms replaces the stored 100. b.py::t[1] must fork, so it
  // joins forced_fork. The quick c.py::t stores 0 ms beside 420 us. old.py::t, absent from the
  // run, keeps its entries, and files, tests and safe_modules are untouched.
  std::vector<core::TestResult> results{result("a.py::t", 7), result("b.py::t[1]", 9, true),
                                        result("a.py::t", 8), quick("c.py::t", 420)};
  std::vector<std::string> notes;
  ASSERT_TRUE(record_hints(dir.path(), results, notes));

  auto after = daemon::load_persisted_state(path);
  daemon::PersistedState expected = before;
  expected.durations = {{"a.py::t", 8}, {"b.py::t[1]", 9}, {"c.py::t", 0}, {"old.py::t", 4}};
  expected.durations_us = {{"a.py::t", 8000}, {"b.py::t[1]", 9000}, {"c.py::t", 420}};
  expected.forced_fork = {"b.py::t[1]", "old.py::t"};
  EXPECT_EQ(after, expected);
}

TEST(RunHintsTest, RecordHintsRewritesTheFileOnlyWhenTheRunTaughtSomething) {
  struct Case {
    const char* name;
    std::vector<core::TestResult> results;
    bool rewritten;
  };
  // Against the state written below, the file is rewritten only for a test with no duration yet, a
  // test with milliseconds but no microsecond entry (e.py::t), or a newly required fork. A changed
  // duration for a test already timed in both units does not rewrite the file, nor does a fork
  // already in forced_fork.
  const Case cases[] = {
      {"the same durations", {result("a.py::t", 300), result("b.py::t", 0)}, false},
      {"other durations", {result("a.py::t", 3000), result("b.py::t", 40)}, false},
      {"a test timed for the first time", {result("a.py::t", 300), result("c.py::t", 0)}, true},
      {"a test an older writer timed in milliseconds only", {result("e.py::t", 5)}, true},
      {"the same test under a millisecond", {quick("b.py::t", 420)}, false},
      {"a test that must fork from now on", {result("a.py::t", 300, true)}, true},
      {"a fork already recorded", {result("b.py::t", 0, true)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto path = daemon::state_file_path(dir.path());
    daemon::PersistedState before;
    before.durations = {{"a.py::t", 300}, {"b.py::t", 0}, {"e.py::t", 5}};
    before.durations_us = {{"a.py::t", 300000}, {"b.py::t", 10}};
    before.forced_fork = {"b.py::t"};
    ASSERT_TRUE(daemon::write_state_file(before, path));
    // The version taken before record_hints is compared with the one after it, and a difference
    // means the file was rewritten.
    auto version = daemon::file_version_of(path);
    ASSERT_TRUE(version);

    std::vector<std::string> notes;
    ASSERT_TRUE(record_hints(dir.path(), c.results, notes));
    EXPECT_EQ(daemon::file_version_of(path) != version, c.rewritten);
    auto after = daemon::load_persisted_state(path);
    // After a rewrite each result is stored in both units. Otherwise the file reads back exactly
    // as it was written.
    if (c.rewritten) {
      for (const auto& r : c.results) {
        EXPECT_EQ(after.durations.at(r.node_id), r.duration_ms()) << r.node_id;
        EXPECT_EQ(after.durations_us.at(r.node_id), r.duration_us) << r.node_id;
      }
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

// Unparsable text counts as the empty state. The new file holds the three empty maps plus this
// run's durations in both units, and has no forced_fork key because that set stays empty.
TEST(RunHintsTest, RecordHintsStartsFromTheEmptyStateWhenNoneIsReadable) {
  testing::TempDir dir;
  dir.write(".varnoset-state.json", "not json");
  std::vector<std::string> notes;
  ASSERT_TRUE(record_hints(dir.path(), std::vector<core::TestResult>{result("x.py::t", 1)}, notes));
  EXPECT_EQ(
      testing::read_file(daemon::state_file_path(dir.path())),
      R"({"files":{},"tests":{},"safe_modules":{},"durations":{"x.py::t":1},"durations_us":{"x.py::t":1000}})");
}

// The root's directory does not exist, so the write fails. record_hints returns the IoError, whose
// display is the system's message.
TEST(RunHintsTest, RecordHintsReportsAFailedWrite) {
  testing::TempDir dir;
  auto missing = dir.path() / "no" / "such" / "dir";
  std::vector<std::string> notes;
  auto written = record_hints(missing, std::vector<core::TestResult>{result("x.py::t", 1)}, notes);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "No such file or directory");
}

}  // namespace
}  // namespace varnoset::cli
