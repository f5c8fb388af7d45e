/*
 * Groups schedule items by module and turns the groups either into units (make_units) or into one
 * plan per lane (plan_lanes). Both start from group_items_by_module, which sums weights with
 * add_weight and puts the heaviest group first. make_units can cut a module into consecutive units
 * under a cap of the even share. plan_lanes gives each whole group to the least loaded lane, or
 * spreads a group test by test when it is heavier than factor_ times the even share.
 * saturating_u64 turns both double shares into integers.
 */
#include "engine/core/run/locality_scheduler.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

namespace varnoset::core {

std::uint64_t saturating_u64(double value) {
  // Written as a negated comparison so NaN, which compares false with everything, lands here along
  // with zero and negatives.
  if (!(value > 0.0)) {
    return 0;
  }
  // 2^64 is exactly representable; every double below it converts without overflow.
  if (value >= 18446744073709551616.0) {
    return UINT64_MAX;
  }
  return static_cast<std::uint64_t>(value);
}

GroupedItems group_items_by_module(std::span<const ScheduleItem> items) {
  GroupedItems out;
  std::map<std::string_view, std::size_t> position;  // module -> index in out.groups
  for (const ScheduleItem& item : items) {
    // Only a module's first item inserts, so each module gets one group, indexed in order of first
    // appearance until the sort below.
    auto [it, inserted] = position.try_emplace(item.module, out.groups.size());
    if (inserted) {
      out.groups.push_back(ModuleGroup{item.module, {}, 0});
    }
    ModuleGroup& group = out.groups[it->second];
    group.entries.emplace_back(item.node_id, item.weight);
    group.weight = add_weight(group.weight, item.weight);
    out.total = add_weight(out.total, item.weight);
  }
  // Module texts are unique, so this order is total and no stability is needed.
  std::sort(out.groups.begin(), out.groups.end(), [](const ModuleGroup& a, const ModuleGroup& b) {
    if (a.weight != b.weight) {
      return a.weight > b.weight;
    }
    return a.module < b.module;
  });
  return out;
}

std::vector<Unit> LocalityScheduler::make_units(const ScheduleInput& input) const {
  const GroupedItems grouped = group_items_by_module(input.items);
  std::uint64_t cap = 0;  // 0: no cap
  if (input.shard_modules) {
    // Example: total 10 over 4 lanes gives ceil(2.5) = 3, so with weights 2, 1, 2 the first two
    // share a unit (3 is not above 3) and the third opens a new one.
    cap = saturating_u64(
        std::ceil(static_cast<double>(grouped.total) / static_cast<double>(input.lanes)));
  }

  std::vector<Unit> units;
  for (const ModuleGroup& group : grouped.groups) {
    Unit current;
    for (const auto& [node_id, weight] : group.entries) {
      // A unit is never closed while empty, so a test heavier than the cap gets a unit of its own;
      // an entry that brings the unit exactly to the cap stays in it.
      if (cap != 0 && !current.node_ids.empty() && add_weight(current.weight, weight) > cap) {
        // A unit's index is its position in `units`, set just before it is pushed.
        current.index = units.size();
        units.push_back(std::move(current));
        current = Unit{};
      }
      current.node_ids.emplace_back(node_id);
      current.weight = add_weight(current.weight, weight);
    }
    if (!current.node_ids.empty()) {
      current.index = units.size();
      units.push_back(std::move(current));
    }
  }
  return units;
}

std::vector<Unit> LocalityScheduler::plan_lanes(const ScheduleInput& input) const {
  if (input.lanes == 0) {
    return {};
  }
  const GroupedItems grouped = group_items_by_module(input.items);
  // Example: total 100, 4 lanes, factor 1.5 gives 37.5, truncated to 37; only groups heavier than
  // 37 are spread.
  const std::uint64_t threshold = saturating_u64(static_cast<double>(grouped.total) /
                                                 static_cast<double>(input.lanes) * factor_);

  std::vector<Unit> lanes(input.lanes);
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    lanes[i].index = i;
  }
  // Smallest weight, lowest index among equals.
  auto least_loaded = [&lanes]() -> Unit& {
    return *std::min_element(lanes.begin(), lanes.end(),
                             [](const Unit& a, const Unit& b) { return a.weight < b.weight; });
  };

  for (const ModuleGroup& group : grouped.groups) {
    // A group of one test is never spread, and a threshold of 0 turns spreading off.
    if (threshold != 0 && group.weight > threshold && group.entries.size() >= 2) {
      auto entries = group.entries;
      // Heaviest tests go out first, each to the lane that is lightest at that moment; equal
      // weights keep input order.
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.second > b.second; });
      for (const auto& [node_id, weight] : entries) {
        Unit& lane = least_loaded();
        lane.node_ids.emplace_back(node_id);
        lane.weight = add_weight(lane.weight, weight);
      }
    } else {
      Unit& lane = least_loaded();
      for (const auto& [node_id, weight] : group.entries) {
        lane.node_ids.emplace_back(node_id);
        lane.weight = add_weight(lane.weight, weight);
      }
    }
  }

  // Lanes that received nothing are dropped, so fewer plans than lanes can come back, while each
  // kept plan keeps its original lane index.
  std::erase_if(lanes, [](const Unit& u) { return u.node_ids.empty(); });
  return lanes;
}

}  // namespace varnoset::core
