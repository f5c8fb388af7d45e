/*
 * Checks the round-robin scheduler, which deals item k to lane k mod lanes in input order,
 * ignoring modules. It makes one unit per nonempty lane, whose weight sums its items, and
 * make_units and plan_lanes must give the same units.
 */
#include "engine/core/run/round_robin_scheduler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace varnoset::core {
namespace {

std::vector<ScheduleItem> items_with_weights(const std::vector<std::uint64_t>& weights) {
  std::vector<ScheduleItem> items;
  // Each id gets its index as the test name, all in module m.py.
  for (std::size_t k = 0; k < weights.size(); ++k) {
    items.push_back({"m.py::t" + std::to_string(k), "m.py", weights[k]});
  }
  return items;
}

TEST(RoundRobinSchedulerTest, DealsLikeCards) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> weights;
    std::size_t lanes;
    std::vector<Unit> expected;
  };
  // With 7 items over 3 lanes, lane 0 gets t0, t3, t6 for 1 + 4 + 7 = 12, lane 1 gets 2 + 5 = 7,
  // and lane 2 gets 3 + 6 = 9.
  const Case cases[] = {
      {"7 items over 3 lanes",
       {1, 2, 3, 4, 5, 6, 7},
       3,
       {{{"m.py::t0", "m.py::t3", "m.py::t6"}, 0, 12},
        {{"m.py::t1", "m.py::t4"}, 1, 7},
        {{"m.py::t2", "m.py::t5"}, 2, 9}}},
      {"2 items over 5 lanes: trailing lanes produce no unit",
       {4, 6},
       5,
       {{{"m.py::t0"}, 0, 4}, {{"m.py::t1"}, 1, 6}}},
      {"weight 0 still dealt",
       {0, 0, 0},
       2,
       {{{"m.py::t0", "m.py::t2"}, 0, 0}, {{"m.py::t1"}, 1, 0}}},
      {"no items", {}, 4, {}},
  };
  const RoundRobinScheduler scheduler;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto items = items_with_weights(c.weights);
    const ScheduleInput input{items, c.lanes, true};
    EXPECT_EQ(scheduler.make_units(input), c.expected);
    EXPECT_EQ(scheduler.plan_lanes(input), c.expected);
  }
}

TEST(RoundRobinSchedulerTest, IgnoresModules) {
  const std::vector<ScheduleItem> items = {
      {"a.py::x", "a.py", 1}, {"b.py::x", "b.py", 1}, {"a.py::y", "a.py", 1}};
  // a.py::y lands on lane 0 beside a.py::x only because it is the third item, with b.py::x dealt
  // between them.
  const auto units = RoundRobinScheduler().make_units({items, 2, false});
  ASSERT_EQ(units.size(), 2U);
  EXPECT_EQ(units[0].node_ids, (std::vector<std::string>{"a.py::x", "a.py::y"}));
  EXPECT_EQ(units[1].node_ids, (std::vector<std::string>{"b.py::x"}));
}

}  // namespace
}  // namespace varnoset::core
