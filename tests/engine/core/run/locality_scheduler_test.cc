/*
 * Checks the locality scheduler, which gathers items into units by module so a lane runs a
 * module's tests together, and its plan_lanes, which places whole modules or the single tests of
 * one heavy module on lanes. Each table case runs in a loop under SCOPED_TRACE, so a failure names
 * its case.
 */
#include "engine/core/run/locality_scheduler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/run/round_robin_scheduler.h"

namespace varnoset::core {
namespace {

// The module is the id up to its first "::", so "a.py::t1" gives "a.py"; an id without "::" makes
// find return npos, and the whole id becomes the module.
ScheduleItem item(std::string id, std::uint64_t weight) {
  std::string module(id.substr(0, id.find("::")));
  return ScheduleItem{std::move(id), std::move(module), weight};
}

// Module weights here are a.py 5 + 4 = 9, c.py 9 and b.py 2, 20 in all, so four lanes give a
// sharding cap of ceil(20 / 4) = 5.
const std::vector<ScheduleItem> kMixed = {item("a.py::t1", 5), item("b.py::t1", 2),
                                          item("a.py::t2", 4), item("c.py::t", 9)};

TEST(LocalitySchedulerTest, MakeUnits) {
  struct Case {
    const char* name;
    std::vector<ScheduleItem> items;
    std::size_t lanes;
    bool shard;
    std::vector<Unit> expected;
  };
  // Expected units read as {node ids, index, weight}. In the sharded kMixed case a.py::t1 alone
  // reaches the cap of 5, so a.py::t2 opens a new unit. In the exact-cap case a total of 8 over 2
  // lanes gives a cap of 4, which m.py::a plus m.py::b reach without passing.
  const Case cases[] = {
      {"one unit per module, heaviest first, ties by module text",
       kMixed,
       4,
       false,
       {{{"a.py::t1", "a.py::t2"}, 0, 9}, {{"c.py::t"}, 1, 9}, {{"b.py::t1"}, 2, 2}}},
      {"sharding cuts at ceil(total / lanes); an over-cap test stands alone",
       kMixed,
       4,
       true,
       {{{"a.py::t1"}, 0, 5}, {{"a.py::t2"}, 1, 4}, {{"c.py::t"}, 2, 9}, {{"b.py::t1"}, 3, 2}}},
      {"an entry reaching the cap exactly stays in the unit",
       {item("m.py::a", 2), item("m.py::b", 2), item("m.py::c", 2), item("n.py::x", 2)},
       2,
       true,
       {{{"m.py::a", "m.py::b"}, 0, 4}, {{"m.py::c"}, 1, 2}, {{"n.py::x"}, 2, 2}}},
      {"a unit never mixes modules even under the cap",
       {item("m.py::a", 1), item("n.py::b", 1)},
       1,
       true,
       {{{"m.py::a"}, 0, 1}, {{"n.py::b"}, 1, 1}}},
      {"input order kept inside a module",
       {item("m.py::z", 1), item("m.py::a", 3), item("m.py::k", 2)},
       3,
       false,
       {{{"m.py::z", "m.py::a", "m.py::k"}, 0, 6}}},
      {"no items", {}, 3, true, {}},
  };
  const LocalityScheduler scheduler;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scheduler.make_units({c.items, c.lanes, c.shard}), c.expected);
  }
}

TEST(LocalitySchedulerTest, PlanLanes) {
  struct Case {
    const char* name;
    std::vector<ScheduleItem> items;
    std::size_t lanes;
    std::vector<Unit> expected;
  };
  // In the second case the tests are taken as b 30, d 20, a 1, c 1. b fills lane 0; d, a and c
  // each go to lane 1, because its load (20, then 21) stays below 30, and it ends at 22. In the
  // kMixed case a.py and c.py, both 9, open lanes 0 and 1, and b.py joins the tied lane 0 for 11.
  const Case cases[] = {
      {"a heavy module is spread, heaviest test first, to the least-loaded lane",
       {item("m.py::a", 10), item("m.py::b", 10), item("m.py::c", 10), item("m.py::d", 10)},
       2,
       {{{"m.py::a", "m.py::c"}, 0, 20}, {{"m.py::b", "m.py::d"}, 1, 20}}},
      {"spreading orders by weight, input order among equals",
       {item("m.py::a", 1), item("m.py::b", 30), item("m.py::c", 1), item("m.py::d", 20)},
       2,
       {{{"m.py::b"}, 0, 30}, {{"m.py::d", "m.py::a", "m.py::c"}, 1, 22}}},
      {"a single test is never spread; empty lanes are dropped",
       {item("m.py::a", 7)},
       3,
       {{{"m.py::a"}, 0, 7}}},
      {"whole modules go to the least-loaded lane, keeping lane numbers",
       kMixed,
       2,
       {{{"a.py::t1", "a.py::t2", "b.py::t1"}, 0, 11}, {{"c.py::t"}, 1, 9}}},
      {"no items", {}, 2, {}},
  };
  const LocalityScheduler scheduler(1.5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scheduler.plan_lanes({c.items, c.lanes, false}), c.expected);
  }
}

TEST(LocalitySchedulerTest, GroupingOrdersByWeightThenModuleText) {
  const std::vector<ScheduleItem> items = {item("b.py::x", 3), item("a.py::x", 3),
                                           item("c.py::x", 1), item("c.py::y", 5)};
  const GroupedItems grouped = group_items_by_module(items);
  EXPECT_EQ(grouped.total, 12U);
  std::vector<std::string_view> modules;
  for (const ModuleGroup& g : grouped.groups) {
    modules.push_back(g.module);
  }
  EXPECT_EQ(modules, (std::vector<std::string_view>{"c.py", "a.py", "b.py"}));
  ASSERT_EQ(grouped.groups[0].entries.size(), 2U);
  EXPECT_EQ(grouped.groups[0].entries[0].first, "c.py::x");
  EXPECT_EQ(grouped.groups[0].weight, 6U);
}

TEST(LocalitySchedulerTest, HugeWeightsSaturateInsteadOfWrapping) {
  // Wrapping would make a.py look lighter than b.py and move it to the back.
  const std::vector<ScheduleItem> items = {item("b.py::x", 10), item("a.py::x", UINT64_MAX),
                                           item("a.py::y", 5)};
  const auto units = LocalityScheduler().make_units({items, 2, true});
  ASSERT_EQ(units.size(), 3U);
  EXPECT_EQ(units[0], (Unit{{"a.py::x"}, 0, UINT64_MAX}));
  EXPECT_EQ(units[1], (Unit{{"a.py::y"}, 1, 5}));
  EXPECT_EQ(units[2], (Unit{{"b.py::x"}, 2, 10}));
}

// Negative input and NaN (0.0 / 0.0) give 0, fractions truncate toward zero, and values past the
// u64 range clamp to UINT64_MAX.
TEST(LocalitySchedulerTest, SaturatingConversion) {
  EXPECT_EQ(saturating_u64(-1.0), 0U);
  EXPECT_EQ(saturating_u64(0.0 / 0.0), 0U);
  EXPECT_EQ(saturating_u64(2.9), 2U);
  EXPECT_EQ(saturating_u64(1e30), UINT64_MAX);
}

TEST(SchedulerTest, MakeSchedulerPicksTheKind) {
  const std::vector<ScheduleItem> items = {item("a.py::x", 1), item("a.py::y", 1)};
  // Round-robin deals one module over both lanes; locality keeps it whole.
  EXPECT_EQ(make_scheduler(SchedulerKind::RoundRobin)->make_units({items, 2, false}).size(), 2U);
  EXPECT_EQ(make_scheduler(SchedulerKind::Locality)->make_units({items, 2, false}).size(), 1U);
}

}  // namespace
}  // namespace varnoset::core
