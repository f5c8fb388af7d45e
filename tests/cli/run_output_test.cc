/*
 * Checks the plain-text output of a test run: the header built from a RunConfig, one line per
 * result with indented detail, the closing tally with the exit code, and the memory summary. Small
 * helpers build TestResult values that set only the fields a case needs. Each test walks a table
 * of cases under SCOPED_TRACE, so a mismatch names its case. The last test sends results through
 * print_run_output into two temporary files and checks that the per-test lines land on the first
 * stream while the tally and memory line land on the second.
 */
#include "cli/run_output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace varnoset::cli {
namespace {

using core::Outcome;
using core::RunConfig;
using core::SchedulerKind;
using core::Strategy;
using core::TestResult;

// Sets only the id, the outcome and the detail. The detail defaults to empty, and the line tests
// show that an empty detail produces no indented block at all.
TestResult result(std::string id, Outcome outcome, std::string detail = {}) {
  TestResult r;
  r.node_id = std::move(id);
  r.outcome = outcome;
  r.detail = std::move(detail);
  return r;
}

// Builds a skip whose skip_origin names a module. The tally counts distinct origins, so two skips
// that share one origin add only one module to the note.
TestResult skipped_at_import(std::string id, std::string origin) {
  TestResult r = result(std::move(id), Outcome::Skipped, "module skipped");
  r.skip_origin = std::move(origin);
  return r;
}

// Builds a passed result stamped with a worker index and that worker's peak RSS. Either value may
// be nullopt, and the memory line ignores any result that lacks one of them.
TestResult on_worker(std::string id, std::optional<std::uint64_t> worker,
                     std::optional<std::uint64_t> peak) {
  TestResult r = result(std::move(id), Outcome::Passed);
  r.worker = worker;
  r.worker_peak_rss_mb = peak;
  return r;
}

// optimistic is on here, so every header from this helper shows "optimistic-no-fork". The
// "everything" case turns it off and gets "fork-per-test" instead.
RunConfig config_with(unsigned workers) {
  RunConfig config;
  config.workers = workers;
  config.optimistic = true;
  return config;
}

// The expected strings show the defaults a fresh RunConfig prints: strategy fork, scheduler
// locality, a 60000ms timeout and shared-import. The subinterp strategy adds the "(safe subset;
// rest via fork)" note after the timeout.
TEST(RunOutputTest, Header) {
  RunConfig everything = config_with(6);
  everything.strategy = Strategy::Subinterp;
  everything.optimistic = false;
  everything.shared_import = false;
  everything.shard_modules = true;
  RunConfig subprocess = config_with(1);
  subprocess.strategy = Strategy::Subprocess;
  subprocess.scheduler = SchedulerKind::RoundRobin;
  subprocess.timeout_ms = 0;

  struct Case {
    const char* name;
    RunConfig config;
    // must_fork and durations are the learned counts. With 2 and 40 the header ends "learned=2
    // forced-fork,40 durations". With only one of them nonzero, only that part appears. With both
    // zero, "learned=" is left out entirely.
    std::size_t must_fork;
    std::size_t durations;
    const char* want;
  };
  const Case cases[] = {
      {"fresh project", config_with(8), 0, 0,
       "strategy=fork scheduler=locality workers=8 timeout=60000ms "
       "optimistic-no-fork "
       "shared-import"},
      {"every switch and both counts", everything, 2, 40,
       "strategy=subinterp scheduler=locality workers=6 timeout=60000ms (safe "
       "subset; rest via "
       "fork) fork-per-test import-per-worker shard-modules learned=2 "
       "forced-fork,40 durations"},
      {"durations only", config_with(8), 0, 40,
       "strategy=fork scheduler=locality workers=8 timeout=60000ms "
       "optimistic-no-fork "
       "shared-import learned=40 durations"},
      {"forced fork only", config_with(8), 3, 0,
       "strategy=fork scheduler=locality workers=8 timeout=60000ms "
       "optimistic-no-fork "
       "shared-import learned=3 forced-fork"},
      {"subprocess round robin", subprocess, 0, 0,
       "strategy=subprocess scheduler=round-robin workers=1 timeout=0ms "
       "optimistic-no-fork "
       "shared-import"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_run_header(c.config, c.must_fork, c.durations), c.want);
  }
  // The header line gets the "varnoset: " prefix, gains " via daemon" only when the flag is true,
  // and always ends in a newline.
  EXPECT_EQ(format_run_header_line("strategy=fork", false), "varnoset: strategy=fork\n");
  EXPECT_EQ(format_run_header_line("strategy=fork", true), "varnoset: strategy=fork via daemon\n");
}

// Each line is the outcome word, a tab and the node id. Detail is printed only for FAIL, ERROR,
// XFAIL and XPASS, never for PASS or SKIP, and each of its lines is indented four spaces. CRLF
// endings become LF, a lone CR stays inside its line, and a missing final newline is added. An
// empty detail adds nothing, and quiet prints nothing at all.
TEST(RunOutputTest, TestLines) {
  struct Case {
    const char* name;
    std::vector<TestResult> results;
    bool quiet;
    const char* want;
  };
  const Case cases[] = {
      {"every outcome word",
       {result("t.py::a", Outcome::Passed), result("t.py::b", Outcome::Failed),
        result("t.py::c", Outcome::Skipped), result("t.py::d", Outcome::XFail),
        result("t.py::e", Outcome::XPass), result("t.py::f", Outcome::Error)},
       false,
       "PASS\tt.py::a\nFAIL\tt.py::b\nSKIP\tt.py::c\nXFAIL\tt.py::d\nXPASS\tt."
       "py::e\n"
       "ERROR\tt.py::f\n"},
      {"failure detail with CRLF",
       {result("t.py::a", Outcome::Failed, "line one\r\nline two\r\n")},
       false,
       "FAIL\tt.py::a\n    line one\n    line two\n"},
      {"detail without final newline and an empty line",
       {result("t.py::a", Outcome::Error, "first\n\nlast")},
       false,
       "ERROR\tt.py::a\n    first\n    \n    last\n"},
      {"lone CR stays",
       {result("t.py::a", Outcome::XFail, "a\rb\r")},
       false,
       "XFAIL\tt.py::a\n    a\rb\r\n"},
      {"newline only", {result("t.py::a", Outcome::XPass, "\n")}, false, "XPASS\tt.py::a\n    \n"},
      {"passed and skipped never show detail",
       {result("t.py::a", Outcome::Passed, "noise"), result("t.py::b", Outcome::Skipped, "why")},
       false,
       "PASS\tt.py::a\nSKIP\tt.py::b\n"},
      {"empty detail", {result("t.py::a", Outcome::Failed)}, false, "FAIL\tt.py::a\n"},
      {"quiet", {result("t.py::a", Outcome::Failed, "boom")}, true, ""},
      {"no results", {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_test_lines(c.results, c.quiet), c.want);
  }
}

// xfailed and xpassed appear in the tally only when nonzero, so that the listed counts add up to
// the total. The import note picks "module" or "modules" by its count. The exit code is 1 only
// when some result failed or errored; skips, xfails and xpasses all leave it at 0.
TEST(RunOutputTest, TallyAndExitCode) {
  struct Case {
    const char* name;
    std::vector<TestResult> results;
    const char* tally;
    int exit_code;
  };
  const Case cases[] = {
      {"no results", {}, "0 passed, 0 failed, 0 error, 0 skipped, 0 total\n", 0},
      {"xfail and xpass are counted, so the numbers add up to the total",
       {result("a", Outcome::XFail), result("b", Outcome::XPass)},
       "0 passed, 0 failed, 0 error, 0 skipped, 1 xfailed, 1 xpassed, 2 total\n",
       0},
      {"xfail alone, after the modules skipped at import",
       {skipped_at_import("m1.py::a", "m1.py"), result("b", Outcome::XFail),
        result("c", Outcome::XFail), result("d", Outcome::Passed)},
       "1 passed, 0 failed, 0 error, 1 skipped (1 module skipped at import), 2 xfailed, 4 "
       "total\n",
       0},
      {"xpass alone",
       {result("a", Outcome::XPass)},
       "0 passed, 0 failed, 0 error, 0 skipped, 1 xpassed, 1 total\n",
       0},
      {"two modules skipped at import",
       {skipped_at_import("m1.py::a", "m1.py"), skipped_at_import("m2.py::b", "m2.py"),
        result("c", Outcome::Passed)},
       "1 passed, 0 failed, 0 error, 2 skipped (2 modules skipped at import), "
       "3 total\n",
       0},
      {"one origin twice",
       {skipped_at_import("m1.py::a", "m1.py"), skipped_at_import("m1.py::b", "m1.py"),
        result("c", Outcome::Skipped)},
       "0 passed, 0 failed, 0 error, 3 skipped (1 module skipped at import), 3 "
       "total\n",
       0},
      {"a failure",
       {result("a", Outcome::Passed), result("b", Outcome::Failed)},
       "1 passed, 1 failed, 0 error, 0 skipped, 2 total\n",
       1},
      {"an error",
       {result("a", Outcome::Error)},
       "0 passed, 0 failed, 1 error, 0 skipped, 1 total\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_tally(c.results), c.tally);
    EXPECT_EQ(run_exit_code(c.results), c.exit_code);
  }
}

// Only results with both a worker and a peak count. Each worker's peak is its highest value. In
// the "two workers" case worker 1 gives 90, worker 0 gives 120, and worker 2 has no peak and is
// left out. That makes 2 workers with 120 at most and 90+120=210 together. With no worker fully
// stamped, the function returns nullopt and no line is printed.
TEST(RunOutputTest, MemoryLine) {
  struct Case {
    const char* name;
    std::vector<TestResult> results;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"no worker data", {result("a", Outcome::Passed)}, std::nullopt},
      {"worker without peak and peak without worker",
       {on_worker("a", 0, std::nullopt), on_worker("b", std::nullopt, 50)},
       std::nullopt},
      {"one worker",
       {on_worker("a", 0, 100), on_worker("b", 0, 120)},
       "varnoset: memory: 1 worker, peak 120 MB each at most, 120 MB "
       "together\n"},
      {"two workers",
       {on_worker("a", 1, 90), on_worker("b", 0, 120), on_worker("c", 1, 40),
        on_worker("d", 2, std::nullopt)},
       "varnoset: memory: 2 workers, peak 120 MB each at most, 210 MB "
       "together\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_memory_line(c.results), c.want);
  }
}

TEST(RunOutputTest, PrintSplitsStreams) {
  testing::TempDir dir;
  const auto out_path = dir.path() / "out";
  const auto err_path = dir.path() / "err";
  std::FILE* out = std::fopen(out_path.c_str(), "w");
  std::FILE* err = std::fopen(err_path.c_str(), "w");
  // The assertion stops the test before print_run_output could be handed a null stream.
  ASSERT_TRUE(out != nullptr && err != nullptr);
  const std::vector<TestResult> results = {on_worker("t.py::a", 0, 64),
                                           result("t.py::b", Outcome::Failed, "boom")};
  print_run_output(results, false, out, err);
  // Both files are closed before they are read, so the buffered output has reached disk.
  std::fclose(out);
  std::fclose(err);
  EXPECT_EQ(testing::read_file(out_path), "PASS\tt.py::a\nFAIL\tt.py::b\n    boom\n");
  // The memory line follows the tally on the error stream; the failing test's detail stays with
  // the test lines on the output stream.
  EXPECT_EQ(testing::read_file(err_path),
            "1 passed, 1 failed, 0 error, 0 skipped, 2 total\n"
            "varnoset: memory: 1 worker, peak 64 MB each at most, 64 MB together\n");
}

}  // namespace
}  // namespace varnoset::cli
