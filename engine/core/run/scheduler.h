// A Scheduler packs the tests left for the lanes into units; each unit becomes one batch that one
// lane runs on one worker in one go. ScheduleInput borrows the caller's items and is never changed;
// the returned units own copies of the node ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/core/model/run_config.h"

namespace varnoset::core {

struct ScheduleItem {
  std::string node_id;
  std::string module;        // the node id's file part
  std::uint64_t weight = 1;  // recorded microseconds, at least 1

  bool operator==(const ScheduleItem&) const = default;
};

struct ScheduleInput {
  std::span<const ScheduleItem> items;  // in the order the run loop produced them
  std::size_t lanes = 1;                // at least 1; callers never pass 0
  bool shard_modules = false;
};

struct Unit {
  std::vector<std::string> node_ids;
  // make_units: the unit's position in the output; plan_lanes: the lane number.
  std::uint64_t index = 0;
  std::uint64_t weight = 0;  // sum of its tests' weights

  bool operator==(const Unit&) const = default;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;

  // Whole lanes up front: at most `lanes` units, one per lane that received tests, in lane order.
  virtual std::vector<Unit> plan_lanes(const ScheduleInput& input) const = 0;
  // Units in execution order; unit 0 is meant to start first.
  virtual std::vector<Unit> make_units(const ScheduleInput& input) const = 0;
};

// The scheduler of `kind`; the locality scheduler is built with its usual factor of 1.5.
std::unique_ptr<Scheduler> make_scheduler(SchedulerKind kind);

// a + b, or the largest u64 when the sum does not fit: weights come from recorded durations, and a
// damaged record must not wrap a heavy module round to a light one.
inline std::uint64_t add_weight(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

}  // namespace varnoset::core
