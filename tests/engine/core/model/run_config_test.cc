/*
 * Checks that strategy and scheduler names parse without regard to letter case or to hyphens and
 * underscores, and that short and alternate spellings also parse. Spaces, empty text and unknown
 * names give nullopt, and each enum value's to_text output parses back to the same value.
 */
#include "engine/core/model/run_config.h"

#include <gtest/gtest.h>

namespace varnoset::core {
namespace {

TEST(RunConfigTest, StrategyNamesAsTyped) {
  struct Case {
    const char* text;
    std::optional<Strategy> want;
  };
  // "--" is refused just as the empty string is. A space is not treated as a separator, whether it
  // comes at the end or in the middle.
  const Case cases[] = {
      {"fork", Strategy::Fork},
      {"FORK", Strategy::Fork},
      {"subinterp", Strategy::Subinterp},
      {"Sub-Interp", Strategy::Subinterp},
      {"SubInterpreter", Strategy::Subinterp},
      {"si", Strategy::Subinterp},
      {"S_I", Strategy::Subinterp},
      {"subprocess", Strategy::Subprocess},
      {"SUB_PROCESS", Strategy::Subprocess},
      {"no-fork", Strategy::Subprocess},
      {"nofork", Strategy::Subprocess},
      {"threads", std::nullopt},
      {"", std::nullopt},
      {"--", std::nullopt},
      {"fork ", std::nullopt},
      {"sub interp", std::nullopt},
      {"\xC3\x9F"
       "fork",
       std::nullopt},  // only ASCII letters fold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_strategy(c.text), c.want);
  }
  // The round trip ties to_text to the parser, so a displayed name that the parser does not accept
  // fails here.
  for (Strategy s : {Strategy::Fork, Strategy::Subinterp, Strategy::Subprocess}) {
    EXPECT_EQ(parse_strategy(to_text(s)), s);
  }
}

TEST(RunConfigTest, SchedulerNamesAsTyped) {
  struct Case {
    const char* text;
    std::optional<SchedulerKind> want;
  };
  const Case cases[] = {
      {"locality", SchedulerKind::Locality},
      {"Locality", SchedulerKind::Locality},
      {"round-robin", SchedulerKind::RoundRobin},
      {"Round_Robin", SchedulerKind::RoundRobin},
      {"roundrobin", SchedulerKind::RoundRobin},
      {"RR", SchedulerKind::RoundRobin},
      {"r-r", SchedulerKind::RoundRobin},
      {"fifo", std::nullopt},
      {"round robin", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_scheduler_kind(c.text), c.want);
  }
  // The same round trip runs for scheduler kinds.
  for (SchedulerKind k : {SchedulerKind::Locality, SchedulerKind::RoundRobin}) {
    EXPECT_EQ(parse_scheduler_kind(to_text(k)), k);
  }
}

}  // namespace
}  // namespace varnoset::core
