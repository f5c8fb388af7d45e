/*
 * Deals items to lanes in turn. With 5 items and 3 lanes, lanes 0 and 1 get two items and lane 2
 * gets one. With 2 items and 3 lanes only two units exist, and k mod 3 stays below 2 for those
 * items.
 */
#include "engine/core/run/round_robin_scheduler.h"

#include <algorithm>

namespace varnoset::core {

std::vector<Unit> RoundRobinScheduler::plan_lanes(const ScheduleInput& input) const {
  if (input.items.empty() || input.lanes == 0) {
    return {};
  }
  std::vector<Unit> units(std::min(input.lanes, input.items.size()));
  for (std::size_t j = 0; j < units.size(); ++j) {
    units[j].index = j;
  }
  for (std::size_t k = 0; k < input.items.size(); ++k) {
    Unit& unit = units[k % input.lanes];
    unit.node_ids.push_back(input.items[k].node_id);
    unit.weight = add_weight(unit.weight, input.items[k].weight);
  }
  return units;
}

std::vector<Unit> RoundRobinScheduler::make_units(const ScheduleInput& input) const {
  return plan_lanes(input);
}

}  // namespace varnoset::core
