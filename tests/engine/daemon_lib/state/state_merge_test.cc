/*
 * Tests for merge_run_into_state, which folds one run's requested ids and results into a
 * PersistedState and returns whether any record, duration or file hash changed, and for
 * has_unknown_deps. The helpers result and record build the inputs and expected records, and most
 * tests are tables fed through a MergeInput. The expected maps are compared whole, so a case fails
 * on any extra, missing or altered record. Files in a TempDir give the merge a real project root
 * to read.
 */
#include "engine/daemon_lib/state/state_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace varnoset::daemon {
namespace {

using varnoset::testing::TempDir;

// Builds a result whose touched files become its deps. Keywords are set only when files are given,
// so result(id, Passed, {"a.py"}) merges into exactly the record `same` below.
core::TestResult result(std::string id, core::Outcome outcome,
                        std::vector<std::string> touched = {}) {
  core::TestResult r;
  r.node_id = std::move(id);
  r.outcome = outcome;
  r.touched_files = std::move(touched);
  // Ties keywords to touched files so a plain passing result with files and the `same` record stay
  // identical, which lets "changes nothing" cases expect false.
  if (!r.touched_files.empty()) {
    r.keywords = {"kw"};
  }
  return r;
}

// Every other field keeps its default, so expected records differ from merged ones only where a
// case sets them.
TestRecord record(RecordedOutcome outcome, std::vector<std::string> deps) {
  TestRecord r;
  r.outcome = outcome;
  r.deps = std::move(deps);
  return r;
}

// One table row: `before` and `after` are state.tests around the merge, `changed` is the expected
// return, and an empty `collected` means no collection list is passed at all.
struct MergeCase {
  const char* name;
  std::map<std::string, TestRecord> before;
  std::vector<std::string> requested;
  std::vector<core::TestResult> results;
  bool selection_active = false;
  std::vector<std::string> collected;
  std::map<std::string, TestRecord> after;
  bool changed;
};

// Each row starts from a fresh state holding only `before`, so rows cannot leak into one another.
TEST(StateMergeTest, RecordsFollowTheResults) {
  TempDir dir;
  // The project config file exists so that deselected records can depend on it; the expected
  // deselected records list "pytest.ini" beside the test's file.
  dir.write("pytest.ini", "[pytest]\n");
  const auto P = core::Outcome::Passed;
  // old_pure carries every field a result without touched files may or may not inherit: deps,
  // pure, must_fork and keywords.
  TestRecord old_pure = record(RecordedOutcome::Passed, {"a.py"});
  old_pure.pure = true;
  old_pure.must_fork = true;
  old_pure.keywords = {"kw"};
  // An XFail with no touched files keeps all of old_pure and changes only the outcome.
  TestRecord kept_pure = old_pure;
  kept_pure.outcome = RecordedOutcome::XFail;
  core::TestResult failed_no_files = result("a.py::t", core::Outcome::Failed);
  // A failure with no touched files keeps pure, fork and keywords but clears deps, since its deps
  // are unknown.
  TestRecord failed_record = old_pure;
  failed_record.outcome = RecordedOutcome::Failed;
  failed_record.deps.clear();
  core::TestResult xfail_no_files = result("a.py::t", core::Outcome::XFail);
  xfail_no_files.keywords = {"kw"};
  // A lost worker's placeholder error; its record takes the detail text and, like a failure, drops
  // the deps.
  core::TestResult lost = result("a.py::t", core::Outcome::Error);
  lost.detail = "not run: the worker was lost at a.py::s (the worker was lost)";
  TestRecord placeholder = record(RecordedOutcome::Error, {});
  placeholder.detail = lost.detail;
  placeholder.pure = true;
  placeholder.must_fork = true;
  placeholder.keywords = {"kw"};
  // A skip whose origin is a conftest file gets that origin as its only dep, even with no touched
  // files.
  core::TestResult skipped = result("a.py::t", core::Outcome::Skipped);
  skipped.skip_origin = "conftest.py";
  TestRecord skip_record = record(RecordedOutcome::Skipped, {"conftest.py"});
  skip_record.skip_origin = "conftest.py";
  // `same` is what result("a.py::t", P, {"a.py"}) merges into, used wherever a record should come
  // out unchanged.
  TestRecord same = record(RecordedOutcome::Passed, {"a.py"});
  same.keywords = {"kw"};

  const MergeCase cases[] = {
      {"a requested test without a result is deselected",
       {},
       {"a.py::t"},
       {},
       false,
       {},
       {{"a.py::t", record(RecordedOutcome::Deselected, {"a.py", "pytest.ini"})}},
       true},
      {"a selection leaves silence alone",
       {{"a.py::t", same}},
       {"a.py::t"},
       {},
       true,
       {},
       {{"a.py::t", same}},
       false},
      {"an identical result changes nothing",
       {{"a.py::t", same}},
       {"a.py::t"},
       {result("a.py::t", P, {"a.py"})},
       false,
       {},
       {{"a.py::t", same}},
       false},
      {"no touched files keep the old deps, pure, fork and keywords",
       {{"a.py::t", old_pure}},
       {"a.py::t"},
       {xfail_no_files},
       false,
       {},
       {{"a.py::t", kept_pure}},
       true},
      {"a failure without touched files keeps no deps",
       {{"a.py::t", old_pure}},
       {"a.py::t"},
       {failed_no_files},
       false,
       {},
       {{"a.py::t", failed_record}},
       true},
      {"a placeholder keeps no deps",
       {{"a.py::t", old_pure}},
       {"a.py::t"},
       {lost},
       false,
       {},
       {{"a.py::t", placeholder}},
       true},
      {"a new skip depends on its origin",
       {},
       {"a.py::t"},
       {skipped},
       false,
       {},
       {{"a.py::t", skip_record}},
       true},
      {"variants replace the exact and the deselected record",
       {{"a.py::t", record(RecordedOutcome::Deselected, {"a.py"})}},
       {"a.py::t"},
       {result("a.py::t[1]", P, {"a.py"})},
       false,
       {},
       {{"a.py::t[1]", same}},
       true},
      {"a vanished variant is forgotten",
       {{"a.py::t[1]", same}, {"a.py::t[2]", same}},
       {"a.py::t"},
       {result("a.py::t[1]", P, {"a.py"})},
       false,
       {},
       {{"a.py::t[1]", same}},
       true},
      {"variants of a selected run stay",
       {{"a.py::t[1]", same}, {"a.py::t[2]", same}},
       {"a.py::t"},
       {result("a.py::t[1]", P, {"a.py"})},
       true,
       {},
       {{"a.py::t[1]", same}, {"a.py::t[2]", same}},
       false},
      {"a collected child is a test of its own",
       {{"a.py::C", same}, {"a.py::C::m", same}},
       {"a.py::C"},
       {result("a.py::C", P, {"a.py"})},
       false,
       {"a.py::C", "a.py::C::m"},
       {{"a.py::C", same}, {"a.py::C::m", same}},
       false},
      {"records of tests not requested stay",
       {{"b.py::x", same}},
       {"a.py::t"},
       {result("a.py::t", P, {"a.py"})},
       false,
       {},
       {{"a.py::t", same}, {"b.py::x", same}},
       true},
      // A whole-file item beside the file's scanned tests.
      {"a file item that reported nothing is deselected and keeps none of its old tests",
       {{"a.py::Made::test_x", same}, {"a.py::t[1]", same}},
       {"a.py", "a.py::t"},
       {result("a.py::t[1]", P, {"a.py"})},
       false,
       {"a.py", "a.py::t"},
       {{"a.py", record(RecordedOutcome::Deselected, {"a.py", "pytest.ini"})},
        {"a.py::t[1]", same}},
       true},
      {"a file item that reports nothing again changes nothing",
       {{"a.py", record(RecordedOutcome::Deselected, {"a.py", "pytest.ini"})}, {"a.py::t", same}},
       {"a.py", "a.py::t"},
       {result("a.py::t", P, {"a.py"})},
       false,
       {"a.py", "a.py::t"},
       {{"a.py", record(RecordedOutcome::Deselected, {"a.py", "pytest.ini"})}, {"a.py::t", same}},
       false},
      {"a deselected record with other deps is rewritten",
       {{"a.py::t", record(RecordedOutcome::Deselected, {"a.py"})}},
       {"a.py::t"},
       {},
       false,
       {},
       {{"a.py::t", record(RecordedOutcome::Deselected, {"a.py", "pytest.ini"})}},
       true},
      {"a file item answered by a test only it reports",
       {{"a.py", record(RecordedOutcome::Deselected, {"a.py", "pytest.ini"})}},
       {"a.py", "a.py::t"},
       {result("a.py::t", P, {"a.py"}), result("a.py::T::U::m", P, {"a.py"})},
       false,
       {"a.py", "a.py::t"},
       {{"a.py::T::U::m", same}, {"a.py::t", same}},
       true},
  };
  // The merge edits `state` in place; both the return value and the final record map are checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PersistedState state;
    state.tests = c.before;
    // The merge takes collected ids as an unordered set, built here from the row's vector.
    std::unordered_set<std::string> collected(c.collected.begin(), c.collected.end());
    MergeInput input;
    input.requested = c.requested;
    input.results = c.results;
    input.selection_active = c.selection_active;
    // A null pointer, not an empty set, stands for "no collection list", so rows without collected
    // ids test that path.
    input.collected = c.collected.empty() ? nullptr : &collected;
    EXPECT_EQ(merge_run_into_state(dir.path(), state, input), c.changed);
    EXPECT_EQ(state.tests, c.after);
  }
}

// Which requested ids the results leave unanswered: those, and only those, become deselected.
TEST(StateMergeTest, ARequestedIdIsAnsweredByItselfOrWhatNoMoreSpecificIdReports) {
  // `unreported` lists the requested ids expected to end up Deselected; every other id must not
  // be.
  struct Case {
    const char* name;
    std::vector<std::string> requested;
    std::vector<std::string> results;
    std::vector<std::string> unreported;
  };
  // For example, "a.py::t_2" does not answer "a.py::t" because only a "[" variant or a "::" child
  // continues an id, so "a.py::t" is deselected.
  const Case cases[] = {
      {"variants answer", {"a.py::t"}, {"a.py::t[1]", "a.py::t[2]"}, {}},
      {"requested variant answers only itself",
       {"a.py::t", "a.py::t[1]"},
       {"a.py::t[1]"},
       {"a.py::t"}},
      {"class children answer", {"a.py::T"}, {"a.py::T::test_m"}, {}},
      {"underscore continuation does not", {"a.py::t"}, {"a.py::t_2"}, {"a.py::t"}},
      {"exact", {"a.py::t", "b.py::u"}, {"b.py::u"}, {"a.py::t"}},
      // A whole-file item is answered only by what no more specific requested id reports.
      {"file item beside a parametrised test", {"a.py", "a.py::t"}, {"a.py::t[1]"}, {"a.py"}},
      {"file item reports a nested test",
       {"a.py", "a.py::T::m"},
       {"a.py::T::m", "a.py::T::U::m"},
       {}},
      {"a scanned id pytest lacks", {"a.py", "a.py::T::m"}, {"a.py::T::U::m"}, {"a.py::T::m"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<core::TestResult> results;
    for (const auto& id : c.results) {
      results.push_back(result(id, core::Outcome::Passed, {"a.py"}));
    }
    // Brace-initialising MergeInput with requested and results leaves selection_active false and
    // no collection or snapshot.
    PersistedState state;
    (void)merge_run_into_state(dir.path(), state, {c.requested, results});
    // state.tests is an ordered map, so these ids come out sorted and are compared against the
    // sorted `want`.
    std::vector<std::string> deselected;
    for (const auto& [id, rec] : state.tests) {
      if (rec.outcome == RecordedOutcome::Deselected) {
        deselected.push_back(id);
      }
    }
    std::vector<std::string> want = c.unreported;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(deselected, want);
  }
}

// must_fork set by one run survives a later run that does not set it, while durations always take
// the latest run.
TEST(StateMergeTest, MustForkAndDurationsAreKeptForGood) {
  TempDir dir;
  PersistedState state;
  auto forked = result("a.py::t", core::Outcome::Passed, {"a.py"});
  forked.must_fork = true;
  forked.duration_us = 40000;
  std::vector<std::string> requested = {"a.py::t"};
  std::vector<core::TestResult> first = {forked};
  (void)merge_run_into_state(dir.path(), state, {requested, first});
  auto later = result("a.py::t", core::Outcome::Passed, {"a.py"});
  later.duration_us = 7000;
  std::vector<core::TestResult> second = {later};
  (void)merge_run_into_state(dir.path(), state, {requested, second});
  // The flag stays on the record and the id is also in forced_fork.
  EXPECT_TRUE(state.tests.at("a.py::t").must_fork);
  EXPECT_TRUE(state.forced_fork.contains("a.py::t"));
  // 7000 us is stored as 7 whole milliseconds and as 7000 in the microsecond map.
  EXPECT_EQ(state.durations.at("a.py::t"), 7u);
  EXPECT_EQ(state.durations_us.at("a.py::t"), 7000u);
}

// A test whose teardown failed after its outcome answers twice in a row, its outcome and then the
// teardown's error: its record is the outcome, with the test's time and the teardown's text.
TEST(StateMergeTest, ATestAnsweredTwiceInARowKeepsItsFirstResult) {
  TempDir dir;
  PersistedState state;
  auto failed = result("a.py::t", core::Outcome::Failed, {"a.py"});
  failed.detail = "assert 1 == 2";
  failed.duration_us = 9000;
  auto teardown = result("a.py::t", core::Outcome::Error);
  teardown.detail = "teardown broke";
  teardown.duration_us = 9000;
  std::vector<std::string> requested = {"a.py::t"};
  // The same id arrives twice in a row, the failure and then the teardown's error, followed by
  // another test that must be unaffected.
  std::vector<core::TestResult> results = {failed, teardown,
                                           result("a.py::u", core::Outcome::Passed, {"a.py"})};
  requested.push_back("a.py::u");
  // The record keeps the first result's outcome, detail and deps; the second result only adds
  // teardown_error.
  EXPECT_TRUE(merge_run_into_state(dir.path(), state, {requested, results}));
  const TestRecord& kept = state.tests.at("a.py::t");
  EXPECT_EQ(kept.outcome, RecordedOutcome::Failed);
  EXPECT_EQ(kept.detail, "assert 1 == 2");
  EXPECT_EQ(kept.deps, std::vector<std::string>{"a.py"});
  EXPECT_EQ(kept.teardown_error, "teardown broke");
  EXPECT_EQ(state.durations_us.at("a.py::t"), 9000u);
  EXPECT_EQ(state.tests.at("a.py::u").outcome, RecordedOutcome::Passed);
  EXPECT_FALSE(state.tests.at("a.py::u").teardown_error.has_value());
  // The same run again teaches nothing new.
  EXPECT_FALSE(merge_run_into_state(dir.path(), state, {requested, results}));
  // A later run whose teardown passes forgets the text.
  std::vector<core::TestResult> clean = {result("a.py::t", core::Outcome::Passed, {"a.py"}),
                                         result("a.py::u", core::Outcome::Passed, {"a.py"})};
  // Returns true because dropping the teardown text and the new outcome both change the record.
  EXPECT_TRUE(merge_run_into_state(dir.path(), state, {requested, clean}));
  EXPECT_FALSE(state.tests.at("a.py::t").teardown_error.has_value());
}

// The millisecond map holds microseconds divided by 1000 and truncated, while the microsecond map
// keeps the exact value.
TEST(StateMergeTest, DurationsKeepMicrosecondsAndTheirWholeMilliseconds) {
  struct Case {
    const char* name;
    std::uint64_t us;
    std::uint64_t want_ms;
  };
  // 1999 us gives 1 ms, not 2; UINT64_MAX gives UINT64_MAX / 1000, so the conversion divides
  // rather than rounds up.
  const Case cases[] = {
      {"under a millisecond", 420, 0},
      {"nothing measured", 0, 0},
      {"just under two", 1999, 1},
      {"whole", 12000, 12},
      {"the largest", UINT64_MAX, UINT64_MAX / 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PersistedState state;
    auto quick = result("a.py::t", core::Outcome::Passed, {"a.py"});
    quick.duration_us = c.us;
    std::vector<std::string> requested = {"a.py::t"};
    std::vector<core::TestResult> results = {quick};
    (void)merge_run_into_state(dir.path(), state, {requested, results});
    EXPECT_EQ(state.durations, (std::map<std::string, std::uint64_t>{{"a.py::t", c.want_ms}}));
    EXPECT_EQ(state.durations_us, (std::map<std::string, std::uint64_t>{{"a.py::t", c.us}}));
  }
}

// With a snapshot given, the files map records the hash taken when the run was planned, not the
// hash already saved and not the file's current content.
TEST(StateMergeTest, TheFilesMapKeepsThePlannedHashes) {
  TempDir dir;
  dir.write("a.py", "one\n");
  PersistedState state;
  state.files["a.py"] = "recorded-at-last-save";
  // The snapshot pairs each path with the hash to record for it.
  FileSnapshot snapshot = take_file_snapshot(dir.path(), {{"a.py", "hash-at-plan"}});
  // Editing after the snapshot must not reach the files map.
  dir.write("a.py", "edited while running\n");
  std::vector<std::string> requested = {"a.py::t"};
  std::vector<core::TestResult> results = {result("a.py::t", core::Outcome::Passed, {"a.py"})};
  MergeInput input{requested, results};
  input.snapshot = &snapshot;
  (void)merge_run_into_state(dir.path(), state, input);
  EXPECT_EQ(state.files.at("a.py"), "hash-at-plan");
}

// Deps count as unknown only for a failure or error that touched no files, whatever its keywords
// or fork flag; a pass or skip without files, or an error naming files, has known deps.
TEST(StateMergeTest, FailuresWithoutTouchedFilesHaveUnknownDeps) {
  struct Case {
    const char* name;
    core::TestResult result;
    bool unknown;
  };
  auto timed_out = result("a.py::t", core::Outcome::Failed);
  timed_out.must_fork = true;
  timed_out.keywords = {"t"};
  timed_out.detail =
      "timed out: the test ran past its deadline of 60000 ms and could not be interrupted; the "
      "worker stopped";
  const Case cases[] = {
      {"a lost worker's placeholder", result("a.py::t", core::Outcome::Error), true},
      {"a time-out", timed_out, true},
      {"an error that named its files", result("a.py::t", core::Outcome::Error, {"a.py"}), false},
      {"a pass without files", result("a.py::t", core::Outcome::Passed), false},
      {"a skip without files", result("a.py::t", core::Outcome::Skipped), false},
  };
  // has_unknown_deps looks at the result alone, so no state or directory is needed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_unknown_deps(c.result), c.unknown);
  }
}

}  // namespace
}  // namespace varnoset::daemon
