/*
 * Tests PhaseTimer and the VARNOSET_TIMING switch. Each mark prints one line giving the phase's
 * own duration and the total time since the timer was created; a timer that is off prints nothing.
 */
#include "engine/core/base/phase_timer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

namespace varnoset::core {
namespace {

// Sets or removes VARNOSET_TIMING for one test and restores what the process had.
class TimingEnv {
 public:
  explicit TimingEnv(const char* value) {
    // A copy is taken, because the buffer getenv points to may change after setenv or unsetenv.
    if (const char* old = std::getenv("VARNOSET_TIMING")) {
      saved_ = old;
    }
    if (value != nullptr) {
      ::setenv("VARNOSET_TIMING", value, 1);
    } else {
      ::unsetenv("VARNOSET_TIMING");
    }
  }
  // Restores the variable the process had before the test, or removes it if it had none.
  ~TimingEnv() {
    if (saved_) {
      ::setenv("VARNOSET_TIMING", saved_->c_str(), 1);
    } else {
      ::unsetenv("VARNOSET_TIMING");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(PhaseTimerTest, LineFormat) {
  // The line shape is "<program>: timing: <scope>: <phase> <interval>ms (at <total>ms)" followed
  // by a newline.
  EXPECT_EQ(timing_line("varnoset", "cli", "collect", 12, 12),
            "varnoset: timing: cli: collect 12ms (at 12ms)\n");
  EXPECT_EQ(timing_line("varnoset-daemon", "run_full", "lanes", 0, 1234),
            "varnoset-daemon: timing: run_full: lanes 0ms (at 1234ms)\n");
}

TEST(PhaseTimerTest, PresenceOfTheVariableTurnsItOn) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    bool on;
  };
  const Case cases[] = {
      {"unset", nullptr, false}, {"empty", "", true}, {"zero", "0", true}, {"one", "1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimingEnv env(c.value);
    EXPECT_EQ(timing_enabled(), c.on);
    EXPECT_EQ(PhaseTimer("varnoset", "cli").on(), c.on);
  }
}

TEST(PhaseTimerTest, MarksPrintOneLineEachWithIntervalsAndTotals) {
  std::ostringstream out;
  // The on flag and the output stream are passed in, so the environment plays no part here.
  PhaseTimer timer("varnoset", "run_with", true, out);
  timer.mark("spawn");
  // timing_mark prints through the same timer, just as a direct mark does.
  timing_mark(timer, "lanes");
  std::istringstream lines(out.str());
  std::string first;
  std::string second;
  std::string extra;
  ASSERT_TRUE(std::getline(lines, first));
  ASSERT_TRUE(std::getline(lines, second));
  EXPECT_FALSE(std::getline(lines, extra));
  std::regex shape(R"(varnoset: timing: run_with: (spawn|lanes) (\d+)ms \(at (\d+)ms\))");
  std::smatch m1;
  std::smatch m2;
  ASSERT_TRUE(std::regex_match(first, m1, shape)) << first;
  ASSERT_TRUE(std::regex_match(second, m2, shape)) << second;
  EXPECT_EQ(m1[1], "spawn");
  EXPECT_EQ(m2[1], "lanes");
  // For example, spawn at 3ms and lanes at 5ms give a first interval of 3 and a second interval of
  // at most 3, allowing one millisecond of rounding.
  auto interval1 = std::stoull(m1[2]);
  auto at1 = std::stoull(m1[3]);
  auto interval2 = std::stoull(m2[2]);
  auto at2 = std::stoull(m2[3]);
  EXPECT_EQ(interval1, at1);  // the first phase starts with the timer
  EXPECT_GE(at2, at1);
  EXPECT_LE(interval2, at2 - at1 + 1);  // the second interval starts at the first mark
}

TEST(PhaseTimerTest, OffTimerPrintsNothing) {
  std::ostringstream out;
  PhaseTimer timer("varnoset", "cli", false, out);
  timer.mark("collect");
  // A timer that is off prints nothing, even when mark is called.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace varnoset::core
