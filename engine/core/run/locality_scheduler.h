// LocalityScheduler keeps the tests of one module (one test file) together, so a worker that has
// imported a module runs all of its tests, and puts the heaviest modules first, so long modules
// start early and short ones fill the gaps at the end. With shard_modules a heavy module is cut
// into consecutive runs of tests that fit under an even share of the total weight.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/run/scheduler.h"

namespace varnoset::core {

// The tests of one module. The texts are views into the ScheduleItems the group was built from,
// which must outlive it.
struct ModuleGroup {
  std::string_view module;
  std::vector<std::pair<std::string_view, std::uint64_t>> entries;  // node id, weight; input order
  std::uint64_t weight = 0;
};

struct GroupedItems {
  std::vector<ModuleGroup> groups;  // heaviest first; equal weights by module text, byte order
  std::uint64_t total = 0;
};

GroupedItems group_items_by_module(std::span<const ScheduleItem> items);

class LocalityScheduler final : public Scheduler {
 public:
  static constexpr double kDefaultFactor = 1.5;

  // `factor` scales the even share above which plan_lanes spreads a module over several lanes.
  explicit LocalityScheduler(double factor = kDefaultFactor) : factor_(factor) {}

  std::vector<Unit> plan_lanes(const ScheduleInput& input) const override;
  std::vector<Unit> make_units(const ScheduleInput& input) const override;

 private:
  double factor_;
};

// A non-negative double truncated to u64: negative (or NaN) gives 0, beyond the range the largest
// u64.
std::uint64_t saturating_u64(double value);

}  // namespace varnoset::core
