/*
 * Builds the scheduler for a SchedulerKind, with the locality scheduler as the fallback.
 */
#include "engine/core/run/scheduler.h"

#include "engine/core/run/locality_scheduler.h"
#include "engine/core/run/round_robin_scheduler.h"

namespace varnoset::core {

std::unique_ptr<Scheduler> make_scheduler(SchedulerKind kind) {
  switch (kind) {
    case SchedulerKind::RoundRobin:
      return std::make_unique<RoundRobinScheduler>();
    case SchedulerKind::Locality:
      // Locality takes the return below the switch, as does any value outside the listed kinds.
      break;
  }
  return std::make_unique<LocalityScheduler>(LocalityScheduler::kDefaultFactor);
}

}  // namespace varnoset::core
