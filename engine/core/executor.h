// Executor: one isolation tier as the run loop sees it. The run loop builds one per run, lets it
// run what the tier runs by itself, then has it start workers and hand out one factory per lane.
// It is used only on the run loop's thread; only the factories cross to the lanes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/node_id.h"
#include "engine/core/result.h"
#include "engine/core/test_result.h"
#include "engine/core/worker.h"
#include "engine/core/worker_error.h"

namespace varnoset::core {

// What a tier ran by itself, and the items the lanes must still run, in their incoming order.
struct TierOutcome {
  std::vector<TestResult> results;
  std::vector<CollectedItem> left;
};

class Executor {
 public:
  virtual ~Executor() = default;

  virtual Result<TierOutcome, EngineError> run_in_tier(std::vector<CollectedItem> items,
                                                       std::vector<std::string>& notes) = 0;
  // Starts workers for `count` lanes; returns how many can be claimed (at most `count`). Notes
  // appended here are shown after a successful run.
  virtual Result<unsigned, EngineError> spawn_workers(unsigned count, const std::filesystem::path& modules_file,
                                                      std::vector<std::string>& notes) = 0;
  // The factory of lane `lane`; called for lanes 0, 1, ... in order.
  virtual Result<WorkerFactory, EngineError> claim_worker(unsigned lane,
                                                         const std::filesystem::path& modules_file) = 0;
};

}  // namespace varnoset::core
