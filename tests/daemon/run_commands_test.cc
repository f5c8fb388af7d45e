/*
 * Tests the daemon's run commands against a FakeRunEngine that returns scripted results. It covers
 * the exit codes and printed lines of run_all_command and run_command for each outcome, how an
 * engine error is reported, how summarize_results turns durations into milliseconds and
 * microseconds, and which texts parse_bench_iterations accepts. A fixture writes a two-test file
 * into a temporary project root and clears VARNOSET_TIMING before each test.
 */
#include "daemon/run_commands.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "daemon/daemon_main.h"
#include "engine/core/base/text.h"
#include "tests/engine/daemon_lib/pipeline/fake_run_engine.h"
#include "tests/support/env_scope.h"
#include "tests/support/temp_dir.h"

namespace varnoset::daemon {
namespace {

using testing::FakeRunEngine;

// Builds a passed result through testing::passed, then overwrites only its outcome.
core::TestResult with_outcome(std::string id, core::Outcome outcome) {
  auto r = testing::passed(std::move(id), {"test_a.py"});
  r.outcome = outcome;
  return r;
}

class RunCommandsTest : public ::testing::Test {
 protected:
  RunCommandsTest() {
    env_.unset("VARNOSET_TIMING");
    // The file holds test_p and test_x. Only test_x is scripted; test_p appears in the expected
    // output as PASSED.
    dir_.write("test_a.py", "def test_p():\n    pass\n\ndef test_x():\n    pass\n");
  }

  DaemonConfig config() const {
    DaemonConfig c;
    c.root = dir_.path().string();
    return c;
  }

  varnoset::testing::EnvScope env_;
  varnoset::testing::TempDir dir_;
  FakeRunEngine engine_;
};

TEST_F(RunCommandsTest, ExitCodesFollowFailingResults) {
  struct Case {
    const char* name;
    core::Outcome outcome;
    int exit_code;
  };
  // Only failed and error count as failing. xfail, xpass and skipped leave the exit code at 0, and
  // exit_code also serves as the expected failing count in both summaries.
  const Case cases[] = {
      {"xfail", core::Outcome::XFail, 0},     {"xpass", core::Outcome::XPass, 0},
      {"skipped", core::Outcome::Skipped, 0}, {"failed", core::Outcome::Failed, 1},
      {"error", core::Outcome::Error, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.script["test_a.py::test_x"] = {with_outcome("test_a.py::test_x", c.outcome)};
    DaemonContext context(config());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_all_command(context, engine_), c.exit_code);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    // Each result line is the upper-cased core::to_text of the outcome, a tab and the test id,
    // with test_p first.
    EXPECT_EQ(
        out, "PASSED\ttest_a.py::test_p\n" + [&] {
          std::string word(core::to_text(c.outcome));
          for (auto& ch : word) {
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          }
          return word;
        }() + "\ttest_a.py::test_x\n");
    EXPECT_EQ(err, format("2 tests, {} failing (parallel pool)\n", c.exit_code));
    // Removes the state file so that run_command runs both tests and reports 0 cached.
    std::filesystem::remove(dir_.path() / ".varnoset-state.json");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_command(context, engine_), c.exit_code);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              format("2 ran, 0 cached, 2 total, {} failing\n", c.exit_code));
  }
}

TEST_F(RunCommandsTest, AnEngineErrorIsReportedAndFailsTheCommand) {
  // Every run fails with this message; both commands print it after "error: " and return 1.
  engine_.fail_with = core::EngineError::message("the pool went away");
  DaemonContext context(config());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_command(context, engine_), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: the pool went away\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_all_command(context, engine_), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: the pool went away\n");
}

TEST(SummarizeResultsTest, KeepsIdOutcomeAndDurationInOrder) {
  auto a = with_outcome("a", core::Outcome::Failed);
  a.duration_us = 12000;
  auto b = with_outcome("b", core::Outcome::Passed);
  auto c = with_outcome("c", core::Outcome::Passed);
  c.duration_us = 420;
  auto d = with_outcome("d", core::Outcome::Passed);
  d.duration_us = 12345;
  // 12000 us gives 12 ms and no microseconds. 420 us gives 0 ms and keeps 420. 12345 us gives 12
  // ms and keeps 12345, since 12 ms does not state it exactly. b keeps the duration it got from
  // testing::passed.
  auto summaries = summarize_results({a, b, c, d});
  ASSERT_EQ(summaries.size(), 4u);
  EXPECT_EQ(summaries[0], (RpcResult{"a", core::Outcome::Failed, 12}));
  EXPECT_EQ(summaries[1], (RpcResult{"b", core::Outcome::Passed, 0}));
  // Microseconds travel only where the milliseconds do not already say them.
  EXPECT_EQ(summaries[2], (RpcResult{"c", core::Outcome::Passed, 0, 420}));
  EXPECT_EQ(summaries[3], (RpcResult{"d", core::Outcome::Passed, 12, 12345}));
}

TEST(BenchIterationsTest, ParsesUnsignedDecimals) {
  struct Case {
    const char* text;
    std::optional<unsigned long long> expected;
  };
  // A leading plus and zero are accepted. A minus, a sign alone, empty text, leading space, words
  // and a value too large for unsigned long long all give nullopt.
  const Case cases[] = {{"3", 3},
                        {"0", 0},
                        {"+7", 7},
                        {"-1", std::nullopt},
                        {"", std::nullopt},
                        {"+", std::nullopt},
                        {" 3", std::nullopt},
                        {"three", std::nullopt},
                        {"99999999999999999999999", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_bench_iterations(c.text), c.expected);
  }
}

}  // namespace
}  // namespace varnoset::daemon
