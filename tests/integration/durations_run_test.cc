// `varnoset run` on a project of 300 trivial tests: each takes well under a millisecond, so whole
// milliseconds would call every one of them 0. The state keeps their microseconds and the report
// shows them.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/integration/client_run_support.h"

namespace varnoset {
namespace {

using testing::RunProject;

constexpr std::size_t kQuickTests = 300;

TEST(DurationsRunTest, QuickTestsKeepTheirMicroseconds) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "quick_project");
  const auto report_path = project.dir.path() / "report.json";
  auto out =
      testing::run_client({"-n", "2", "--report", report_path.string(), project.root.string()},
                          testing::base_env(project));
  ASSERT_EQ(out.exit_code, 0) << out.err;

  const auto state =
      nlohmann::json::parse(testing::read_file(project.root / ".varnoset-state.json"));
  ASSERT_TRUE(state.contains("durations_us")) << state.dump();
  const auto& us = state["durations_us"];
  const auto& ms = state["durations"];
  EXPECT_EQ(us.size(), kQuickTests);
  EXPECT_EQ(ms.size(), kQuickTests) << "older readers still find every test in milliseconds";
  for (const auto& [node_id, value] : us.items()) {
    SCOPED_TRACE(node_id);
    EXPECT_GT(value.get<std::uint64_t>(), 0U);
    ASSERT_TRUE(ms.contains(node_id));
    EXPECT_EQ(ms[node_id].get<std::uint64_t>(), value.get<std::uint64_t>() / 1000);
  }

  const auto report = nlohmann::json::parse(testing::read_file(report_path));
  ASSERT_EQ(report["tests"].size(), kQuickTests);
  std::size_t shown = 0;
  for (const auto& test : report["tests"]) {
    SCOPED_TRACE(test.dump());
    const auto test_ms = test["duration_ms"].get<std::uint64_t>();
    if (test_ms != 0) {
      EXPECT_FALSE(test.contains("duration_us")) << "a millisecond or more reads as before";
      continue;
    }
    // Under a millisecond: the report says how far under, and agrees with the state.
    ASSERT_TRUE(test.contains("duration_us"));
    const auto test_us = test["duration_us"].get<std::uint64_t>();
    EXPECT_GT(test_us, 0U);
    EXPECT_LT(test_us, 1000U);
    EXPECT_EQ(us[test["node_id"].get<std::string>()].get<std::uint64_t>(), test_us);
    ++shown;
  }
  EXPECT_GT(shown, 0U) << "trivial tests take under a millisecond";
}

}  // namespace
}  // namespace varnoset
