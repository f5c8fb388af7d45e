/*
 * Checks the JSON run report. render_run_report turns results into a two-space-indented document
 * with its members in a fixed order: counts, exit code, an optional workers array, and one object
 * per test. write_run_report puts the text on disk and returns an expected-like value, and
 * format_report_warning turns its error into a warning line. Cases compare whole documents, only
 * the head before "tests" (through head_of), or search for one fragment.
 */
#include "cli/run_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace varnoset::cli {
namespace {

using core::Outcome;
using core::TestResult;

// The duration is given in milliseconds and stored as microseconds, so these results never fall
// under a millisecond and never show duration_us.
TestResult result(std::string id, Outcome outcome, std::uint64_t duration_ms = 0) {
  TestResult r;
  r.node_id = std::move(id);
  r.outcome = outcome;
  r.duration_us = duration_ms * 1000;
  return r;
}

// duration_ms is the microseconds divided by 1000 and rounded down, so 12345 gives 12. duration_us
// is added only for 1 to 999 microseconds. Each fragment ends at "worker", which pins that member
// as coming right after the durations.
TEST(RunReportTest, TestsUnderAMillisecondShowTheirMicroseconds) {
  struct Case {
    std::uint64_t us;
    const char* want;
  };
  const Case cases[] = {
      {420, "\"duration_ms\": 0,\n      \"duration_us\": 420,\n      \"worker\""},
      {1, "\"duration_ms\": 0,\n      \"duration_us\": 1,\n      \"worker\""},
      {999, "\"duration_ms\": 0,\n      \"duration_us\": 999,\n      \"worker\""},
      // A millisecond or more reads as it always did, and so does a test with no time at all.
      {1000, "\"duration_ms\": 1,\n      \"worker\""},
      {12345, "\"duration_ms\": 12,\n      \"worker\""},
      {0, "\"duration_ms\": 0,\n      \"worker\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.us);
    TestResult quick = result("t.py::quick", Outcome::Passed);
    quick.duration_us = c.us;
    // The worker is set so that a "worker" member always follows the durations, giving each
    // fragment a fixed end.
    quick.worker = 0;
    const std::string report = render_run_report(std::vector<TestResult>{quick});
    EXPECT_NE(report.find(c.want), std::string::npos) << report;
  }
}

TEST(RunReportTest, Layout) {
  TestResult full = result("t.py::TestA::test_b[1]", Outcome::Failed, 12);
  full.detail = "assert 1 == 2\n\"quoted\"\t\x01";
  full.skip_origin = "t.py";
  full.expanded = true;
  full.pure = false;
  full.must_fork = true;
  full.touched_files = {"t.py"};
  full.keywords = {"slow"};
  full.worker = 2;
  full.unit = 5;
  full.unit_started_ms = 100;
  full.unit_ended_ms = 250;
  full.worker_peak_rss_mb = 90;
  TestResult pure = result("t.py::c", Outcome::Passed, 3);
  pure.pure = true;
  pure.worker = 2;
  pure.worker_peak_rss_mb = 120;
  TestResult heavy = result("u.py::d", Outcome::XPass);
  heavy.worker = 0;
  heavy.worker_peak_rss_mb = 300;

  struct Case {
    const char* name;
    std::vector<TestResult> results;
    const char* want;
  };
  const Case cases[] = {
      {"no results",
       {},
       "{\n"
       "  \"total\": 0,\n"
       "  \"passed\": 0,\n"
       "  \"failed\": 0,\n"
       "  \"errored\": 0,\n"
       "  \"skipped\": 0,\n"
       "  \"xfailed\": 0,\n"
       "  \"xpassed\": 0,\n"
       "  \"skipped_modules\": 0,\n"
       "  \"exit_code\": 0,\n"
       "  \"tests\": []\n"
       "}"},
      {"members left out and workers sorted",
       {full, pure, heavy},
       "{\n"
       "  \"total\": 3,\n"
       "  \"passed\": 1,\n"
       "  \"failed\": 1,\n"
       "  \"errored\": 0,\n"
       "  \"skipped\": 0,\n"
       "  \"xfailed\": 0,\n"
       "  \"xpassed\": 1,\n"
       "  \"skipped_modules\": 1,\n"
       "  \"exit_code\": 1,\n"
       "  \"workers\": [\n"
       "    {\n"
       "      \"worker\": 0,\n"
       "      \"peak_rss_mb\": 300\n"
       "    },\n"
       "    {\n"
       "      \"worker\": 2,\n"
       "      \"peak_rss_mb\": 120\n"
       "    }\n"
       "  ],\n"
       "  \"tests\": [\n"
       "    {\n"
       "      \"node_id\": \"t.py::TestA::test_b[1]\",\n"
       "      \"outcome\": \"failed\",\n"
       "      \"duration_ms\": 12,\n"
       "      \"detail\": \"assert 1 == 2\\n\\\"quoted\\\"\\t\\u0001\",\n"
       "      \"skip_origin\": \"t.py\",\n"
       "      \"expanded\": true,\n"
       "      \"pure\": false,\n"
       "      \"must_fork\": true,\n"
       "      \"worker\": 2,\n"
       "      \"unit\": 5,\n"
       "      \"unit_started_ms\": 100,\n"
       "      \"unit_ended_ms\": 250\n"
       "    },\n"
       "    {\n"
       "      \"node_id\": \"t.py::c\",\n"
       "      \"outcome\": \"passed\",\n"
       "      \"duration_ms\": 3,\n"
       "      \"pure\": true,\n"
       "      \"worker\": 2\n"
       "    },\n"
       "    {\n"
       "      \"node_id\": \"u.py::d\",\n"
       "      \"outcome\": \"xpass\",\n"
       "      \"duration_ms\": 0,\n"
       "      \"worker\": 0\n"
       "    }\n"
       "  ]\n"
       "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_run_report(c.results), c.want);
  }
}

// Only the count lines and the presence of "workers" matter in these cases.
std::string head_of(const std::string& report) {
  // If "tests" is missing, find returns npos and substr keeps the whole report.
  return report.substr(0, report.find("  \"tests\""));
}

// Skips from two origins give skipped_modules 2. A result with only a worker, or only a peak, adds
// no workers array, so the head ends right after exit_code.
TEST(RunReportTest, CountsExitCodeAndWorkers) {
  TestResult worker_only = result("a", Outcome::Passed);
  worker_only.worker = 1;
  TestResult peak_only = result("b", Outcome::Passed);
  peak_only.worker_peak_rss_mb = 10;
  TestResult s1 = result("m.py::x", Outcome::Skipped);
  s1.skip_origin = "m.py";
  TestResult s2 = result("n.py::x", Outcome::Skipped);
  s2.skip_origin = "n.py";

  struct Case {
    const char* name;
    std::vector<TestResult> results;
    const char* want_head;
  };
  const Case cases[] = {
      {"only skipped, xfail and xpass exit 0",
       {s1, s2, result("c", Outcome::XFail), result("d", Outcome::XPass)},
       "{\n  \"total\": 4,\n  \"passed\": 0,\n  \"failed\": 0,\n  \"errored\": "
       "0,\n"
       "  \"skipped\": 2,\n  \"xfailed\": 1,\n  \"xpassed\": 1,\n  "
       "\"skipped_modules\": 2,\n"
       "  \"exit_code\": 0,\n"},
      {"an error exits 1 and a half-stamped worker adds no workers",
       {worker_only, peak_only, result("e", Outcome::Error)},
       "{\n  \"total\": 3,\n  \"passed\": 2,\n  \"failed\": 0,\n  \"errored\": "
       "1,\n"
       "  \"skipped\": 0,\n  \"xfailed\": 0,\n  \"xpassed\": 0,\n  "
       "\"skipped_modules\": 0,\n"
       "  \"exit_code\": 1,\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(head_of(render_run_report(c.results)), c.want_head);
  }
}

// A byte that is not valid UTF-8 is written as the UTF-8 encoding of U+FFFD, so the report stays
// valid UTF-8 text.
TEST(RunReportTest, DetailThatIsNotUtf8StillRenders) {
  TestResult r = result("a", Outcome::Failed);
  r.detail = "bad \xff byte";
  const std::string report = render_run_report(std::vector<TestResult>{r});
  EXPECT_NE(report.find("\"detail\": \"bad \xef\xbf\xbd byte\""), std::string::npos) << report;
}

TEST(RunReportTest, WriteCreatesAndTruncates) {
  testing::TempDir dir;
  const auto path = dir.path() / "report.json";
  // The file is prefilled with 100 bytes; reading back exactly "{}" proves the write truncates
  // rather than overwrites in place.
  dir.write("report.json", std::string(100, 'x'));
  ASSERT_TRUE(write_run_report(path, "{}").has_value());
  EXPECT_EQ(testing::read_file(path), "{}");

  const auto fresh = dir.path() / "fresh.json";
  // The umask is fixed at 022 around the call and restored right after, so the expected 0644 does
  // not depend on the mask the test process inherited.
  const mode_t old_mask = ::umask(022);
  const auto written = write_run_report(fresh, "{\n}");
  ::umask(old_mask);
  ASSERT_TRUE(written.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Writing into a directory that does not exist fails with an error value. The warning names the
// --report path and carries the system's errno text, and ends in a newline.
TEST(RunReportTest, WriteIntoMissingDirectoryWarns) {
  testing::TempDir dir;
  const auto path = dir.path() / "missing" / "r.json";
  const auto written = write_run_report(path, "{}");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(format_report_warning(path, written.error()),
            "warning: could not write --report " + path.string() + ": No such file or directory\n");
}

}  // namespace
}  // namespace varnoset::cli
