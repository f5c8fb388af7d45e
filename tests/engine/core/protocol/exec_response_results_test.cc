/*
 * Checks exec_response_to_results, which turns one worker ExecResponse into TestResult records for
 * the requested item. A plain answer yields one record under the requested id, with coverage
 * reduced to file names. An answer with variants yields one expanded record per variant, built
 * only from that variant's fields. For a plain answer the duration comes from the engine's
 * measured time when it is nonzero, then from the answer's microseconds, then from its
 * milliseconds.
 */
#include <gtest/gtest.h>

#include "engine/core/protocol/messages.h"

namespace varnoset::core {
namespace {

using namespace std::chrono_literals;

// Sets only the id, outcome and millisecond duration; every other field keeps its default.
VariantResult variant(std::string id, Outcome outcome, std::uint64_t duration_ms) {
  VariantResult v;
  v.node_id = std::move(id);
  v.outcome = outcome;
  v.duration_ms = duration_ms;
  return v;
}

TEST(ExecResponseResultsTest, PlainAnswerGivesOneRecordForTheRequestedItem) {
  ExecResponse r;
  // The answer's own node_id is ignored; the record takes the requested id.
  r.node_id = "t.py::something_else";
  r.outcome = Outcome::Skipped;
  r.detail = "why";
  r.coverage = {{"z.py", {9, 8}}, {"a.py", {1}}};
  r.pure = true;
  r.must_fork = true;
  r.skip_origin = "t.py:4";
  r.keywords = {"k"};
  auto results = exec_response_to_results(std::move(r), "t.py::test_a", 2999900ns);
  ASSERT_EQ(results.size(), 1u);
  TestResult want;
  want.node_id = "t.py::test_a";
  want.outcome = Outcome::Skipped;
  // 2999900 ns truncates to 2999 microseconds.
  want.duration_us = 2999;
  want.detail = "why";
  // Line numbers are dropped, and the files come out in name order whatever order the coverage
  // listed them in.
  want.touched_files = {"a.py", "z.py"};
  want.pure = true;
  want.must_fork = true;
  want.skip_origin = "t.py:4";
  want.keywords = {"k"};
  EXPECT_EQ(results[0], want);
}

TEST(ExecResponseResultsTest, MeasuredDurationIsTruncatedToWholeMilliseconds) {
  struct Case {
    std::chrono::nanoseconds measured;
    std::uint64_t want;
  };
  // Truncation to whole milliseconds: 1 s plus 999999 ns gives 1000, and a negative measure gives
  // 0.
  const Case cases[] = {
      {0ns, 0},           {999999ns, 0}, {2999900ns, 2}, {1s, 1000}, {1s + 999999ns, 1000},
      {61s + 7ms, 61007}, {-5ms, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.measured.count());
    ExecResponse r;
    r.outcome = Outcome::Passed;
    auto results = exec_response_to_results(std::move(r), "t.py::a", c.measured);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].duration_ms(), c.want);
  }
}

TEST(ExecResponseResultsTest, DurationsKeepTheirMicroseconds) {
  using Us = std::optional<std::uint64_t>;
  struct Case {
    const char* name;
    std::chrono::nanoseconds measured;
    Us answer_ms;
    Us answer_us;
    std::uint64_t want_us;
  };
  // A nonzero measured time wins. With 0 ns measured, the answer's duration_us is used, otherwise
  // its duration_ms times 1000, otherwise 0.
  const Case cases[] = {
      {"measured under a millisecond", 420999ns, std::nullopt, std::nullopt, 420},
      {"measured wins over the answer's own", 1500us, 0, 3, 1500},
      {"nothing measured: the answer's microseconds", 0ns, 0, 420, 420},
      {"nothing measured: an older answer's milliseconds", 0ns, 2, std::nullopt, 2000},
      {"nothing measured, nothing said", 0ns, std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecResponse r;
    r.outcome = Outcome::Passed;
    r.duration_ms = c.answer_ms;
    r.duration_us = c.answer_us;
    auto results = exec_response_to_results(std::move(r), "t.py::a", c.measured);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].duration_us, c.want_us);
    EXPECT_EQ(results[0].duration_ms(), c.want_us / 1000);
  }
  struct VariantCase {
    std::uint64_t ms;
    Us us;
    std::uint64_t want_us;
  };
  // Variants never use the measured 5 s. Their duration_us wins even over a nonzero duration_ms,
  // and duration_ms is scaled by 1000 only when it stands alone.
  const VariantCase variants[] = {
      {0, 420, 420}, {1, 1999, 1999}, {7, std::nullopt, 7000}, {0, std::nullopt, 0}};
  for (const auto& c : variants) {
    SCOPED_TRACE(c.want_us);
    ExecResponse r;
    r.expanded = true;
    r.variants = {variant("t.py::p[1]", Outcome::Passed, c.ms)};
    r.variants[0].duration_us = c.us;
    auto results = exec_response_to_results(std::move(r), "t.py::p", 5s);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].duration_us, c.want_us);
  }
}

TEST(ExecResponseResultsTest, VariantsGiveOneExpandedRecordEach) {
  struct Case {
    const char* name;
    bool expanded;
    std::vector<VariantResult> variants;
    std::vector<std::string> want_ids;
  };
  std::vector<VariantResult> three = {variant("t.py::p[1]", Outcome::Passed, 5),
                                      variant("t.py::p[2]", Outcome::Failed, 0),
                                      variant("t.py::p[3]", Outcome::XFail, 70)};
  three[1].coverage = {{"b.py", {}}, {"a.py", {}}};
  three[1].detail = "d2";
  three[1].pure = false;
  three[1].must_fork = true;
  three[1].keywords = {"kw"};
  // Variants are expanded whether or not the flag is set. An expanded answer with no variants
  // yields no record at all, not one for the requested item.
  const Case cases[] = {
      {"three variants, not marked expanded",
       false,
       three,
       {"t.py::p[1]", "t.py::p[2]", "t.py::p[3]"}},
      {"three variants, expanded", true, three, {"t.py::p[1]", "t.py::p[2]", "t.py::p[3]"}},
      {"expanded without variants", true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecResponse r;
    r.node_id = "t.py::p";
    r.outcome = Outcome::Error;
    r.detail = "own detail";
    r.coverage = {{"own.py", {1}}};
    r.skip_origin = "own origin";
    r.pure = true;
    r.must_fork = false;
    r.keywords = {"own"};
    r.expanded = c.expanded;
    r.variants = c.variants;
    auto results = exec_response_to_results(std::move(r), "t.py::p", 5s);
    ASSERT_EQ(results.size(), c.want_ids.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(i);
      const TestResult& got = results[i];
      const VariantResult& v = c.variants[i];
      EXPECT_EQ(got.node_id, c.want_ids[i]);
      EXPECT_EQ(got.outcome, v.outcome);
      EXPECT_EQ(got.duration_ms(), v.duration_ms);  // the variant's own, not the measured 5 s
      EXPECT_EQ(got.detail, v.detail);
      EXPECT_EQ(got.pure, v.pure);
      EXPECT_EQ(got.must_fork, v.must_fork);
      EXPECT_EQ(got.keywords, v.keywords);
      // touched_files is derived from each variant's own coverage, in the same way as for a plain
      // answer.
      EXPECT_EQ(got.touched_files, coverage_files(CoverageMap(v.coverage)));
      // The answer's skip_origin is not passed on to variants, and the worker and unit fields stay
      // empty.
      EXPECT_EQ(got.skip_origin, std::nullopt);
      EXPECT_TRUE(got.expanded);
      EXPECT_EQ(got.worker, std::nullopt);
      EXPECT_EQ(got.unit, std::nullopt);
      EXPECT_EQ(got.unit_started_ms, std::nullopt);
      EXPECT_EQ(got.unit_ended_ms, std::nullopt);
      EXPECT_EQ(got.worker_peak_rss_mb, std::nullopt);
    }
  }
  // A default answer with no coverage still yields one record, with an empty touched_files.
  EXPECT_EQ(exec_response_to_results(ExecResponse{}, "x", 1s).at(0).touched_files,
            std::vector<std::string>{});
}

}  // namespace
}  // namespace varnoset::core
