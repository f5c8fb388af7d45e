/*
 * Checks the result model: the texts that NotRunReason variants give and how add_teardown_failure
 * places a teardown error beside a test's own outcome. It also checks the Error record built for
 * an item lost mid-run and the duration conversions between nanoseconds, microseconds and
 * milliseconds. Durations are truncated, negative ones clamp to zero, and scaling milliseconds up
 * to microseconds saturates at UINT64_MAX instead of wrapping.
 */
#include "engine/core/model/test_result.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "engine/core/model/worker_error.h"

namespace varnoset::core {
namespace {

using namespace std::chrono_literals;

TEST(TestResultTest, NotRunReasonTexts) {
  struct Case {
    const char* name;
    NotRunReason reason;
    std::string want;
  };
  // The worker-lost reason names the test where the loss happened and wraps the worker error's own
  // text in parentheses.
  const Case cases[] = {
      {"message", NotRunReason::message("shim closed mid-run"), "shim closed mid-run"},
      {"worker lost", NotRunReason::worker_lost("t.py::test_a", WorkerError::lost().display()),
       "not run: the worker was lost at t.py::test_a (the worker was lost)"},
      {"no result", NotRunReason::no_result_returned(), "no result returned by subinterp pool"},
      {"pool timed out 70 s", NotRunReason::pool_timed_out(70000ms),
       "no result from the sub-interpreter pool within 70s \u2014 a test in this batch blocked "
       "where nothing could "
       "interrupt it; the pool was killed (VNS-104)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reason.detail(), c.want);
  }
  struct Rounding {
    std::chrono::nanoseconds waited;
    const char* shown;
  };
  // Partial seconds are not truncated here: 130.6 s shows as 131 and 0.999 s as 1, while zero
  // stays 0.
  const Rounding roundings[] = {
      {130600ms, "within 131s "}, {999ms, "within 1s "}, {0ms, "within 0s "}};
  for (const auto& r : roundings) {
    SCOPED_TRACE(r.shown);
    EXPECT_NE(NotRunReason::pool_timed_out(r.waited).detail().find(r.shown), std::string::npos);
  }
}

TEST(TestResultTest, ATeardownFailureIsAnErrorOfItsOwnBesideTheTestsOutcome) {
  // (id, outcome, detail) per result.
  using Rows = std::vector<std::tuple<std::string, Outcome, std::string>>;
  struct Case {
    const char* name;
    Rows results;
    std::size_t at;
    Rows want;
  };
  // In these cases the error record goes right after index at, even when the record at at is
  // itself an Error of the same test. The exception is when the record at at is an Error that
  // follows an earlier record of the same id. Then the new text is appended to it after a blank
  // line instead of adding a record. An Error for a different id just before at does not count.
  const Case cases[] = {
      {"a pass keeps its outcome; the error follows it",
       {{"t.py::a", Outcome::Passed, ""}, {"t.py::b", Outcome::Passed, ""}},
       0,
       {{"t.py::a", Outcome::Passed, ""},
        {"t.py::a", Outcome::Error, "E  boom"},
        {"t.py::b", Outcome::Passed, ""}}},
      {"a skip and a failure too",
       {{"t.py::a", Outcome::Skipped, "why"}, {"t.py::b", Outcome::Failed, "assert 1 == 2"}},
       1,
       {{"t.py::a", Outcome::Skipped, "why"},
        {"t.py::b", Outcome::Failed, "assert 1 == 2"},
        {"t.py::b", Outcome::Error, "E  boom"}}},
      {"an error in the set-up is one error, its teardown another",
       {{"t.py::a", Outcome::Error, "setup"}},
       0,
       {{"t.py::a", Outcome::Error, "setup"}, {"t.py::a", Outcome::Error, "E  boom"}}},
      {"a teardown that failed already gets the text after its own",
       {{"t.py::a", Outcome::Passed, ""}, {"t.py::a", Outcome::Error, "fixture"}},
       1,
       {{"t.py::a", Outcome::Passed, ""}, {"t.py::a", Outcome::Error, "fixture\n\nE  boom"}}},
      {"an error of another test before it is no teardown of this one",
       {{"t.py::a", Outcome::Error, "lost"}, {"t.py::b", Outcome::Error, "setup"}},
       1,
       {{"t.py::a", Outcome::Error, "lost"},
        {"t.py::b", Outcome::Error, "setup"},
        {"t.py::b", Outcome::Error, "E  boom"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TestResult> results;
    for (const auto& [id, outcome, detail] : c.results) {
      TestResult r;
      r.node_id = id;
      r.outcome = outcome;
      r.detail = detail;
      results.push_back(r);
    }
    add_teardown_failure(results, c.at, "E  boom");
    Rows got;
    for (const TestResult& r : results) {
      got.emplace_back(r.node_id, r.outcome, r.detail);
    }
    EXPECT_EQ(got, c.want);
  }
}

// The lost record takes the id passed in, not the test named in the reason. It carries the
// reason's detail as its text, and the elapsed time in microseconds as its duration.
TEST(TestResultTest, LostItemResult) {
  struct Case {
    const char* name;
    NotRunReason reason;
    std::chrono::nanoseconds elapsed;
    std::uint64_t want_us;
  };
  const Case cases[] = {
      {"message with elapsed time", NotRunReason::message("shim closed mid-run"), 1500999us,
       1500999},
      {"worker lost", NotRunReason::worker_lost("t.py::b", "the worker was lost"), 0ns, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want_detail = c.reason.detail();
    TestResult got = lost_item_result("t.py::c", c.reason, c.elapsed);
    TestResult want;
    want.node_id = "t.py::c";
    want.outcome = Outcome::Error;
    want.duration_us = c.want_us;
    want.detail = want_detail;
    EXPECT_EQ(got, want);
  }
}

TEST(TestResultTest, DurationsInMicrosecondsAndWholeMilliseconds) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::uint64_t want_us;
    std::uint64_t want_ms;
  };
  // Both units truncate. 999 ns is 0 microseconds, 2999900 ns is 2999 microseconds and 2 ms, and a
  // negative elapsed clamps to 0.
  const Case cases[] = {
      {0ns, 0, 0},          {999ns, 0, 0},      {1us, 1, 0},
      {420999ns, 420, 0},   {999999ns, 999, 0}, {1ms, 1000, 1},
      {2999900ns, 2999, 2}, {-5us, 0, 0},       {61s + 7us, 61000007, 61000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed.count());
    EXPECT_EQ(whole_us(c.elapsed), c.want_us);
    TestResult r = lost_item_result("t.py::a", NotRunReason::no_result_returned(), c.elapsed);
    EXPECT_EQ(r.duration_us, c.want_us);
    EXPECT_EQ(r.duration_ms(), c.want_ms);
    // duration_ms, which the record derives from duration_us, must match whole_ms applied to the
    // raw elapsed time.
    EXPECT_EQ(r.duration_ms(), whole_ms(c.elapsed)) << "milliseconds agree with the older measure";
  }
  struct Scaled {
    std::uint64_t ms;
    std::uint64_t want_us;
  };
  // UINT64_MAX / 1000 is the largest count that still scales exactly. One more would overflow, so
  // the result saturates at UINT64_MAX.
  const Scaled scaled[] = {{0, 0},
                           {7, 7000},
                           {UINT64_MAX / 1000, UINT64_MAX / 1000 * 1000},
                           {UINT64_MAX / 1000 + 1, UINT64_MAX},
                           {UINT64_MAX, UINT64_MAX}};
  for (const auto& c : scaled) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(us_from_ms(c.ms), c.want_us);
  }
}

}  // namespace
}  // namespace varnoset::core
