// RoundRobinScheduler deals the tests out to the lanes like cards: item k goes to lane k mod N,
// whatever its module or weight. Stateless; one instance serves any number of calls.
#pragma once

#include <vector>

#include "engine/core/run/scheduler.h"

namespace varnoset::core {

class RoundRobinScheduler final : public Scheduler {
 public:
  // Unit j is lane j; lanes that received nothing (only trailing ones can) are left out, so each
  // unit's index is both its lane and its position.
  std::vector<Unit> plan_lanes(const ScheduleInput& input) const override;
  // The same units as plan_lanes.
  std::vector<Unit> make_units(const ScheduleInput& input) const override;
};

}  // namespace varnoset::core
