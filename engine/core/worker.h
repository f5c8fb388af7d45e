// Worker: a lane's worker, which runs batches of collected tests and says whether it can take more.
// WorkerFactory: the one-shot maker of a lane's worker, claimed from an executor on the run loop's
// thread and called once on the lane's own thread; destroying it uncalled releases what it holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/core/node_id.h"
#include "engine/core/result.h"
#include "engine/core/test_result.h"
#include "engine/core/worker_error.h"

namespace varnoset::core {

class Worker {
 public:
  virtual ~Worker() = default;

  // The results of one batch, in the order the worker produced them.
  virtual Result<std::vector<TestResult>, WorkerError> run_batch(std::span<const CollectedItem> items) = 0;
  // True: the lane must give this worker no further batch.
  virtual bool is_lost() const = 0;
  // The process whose resident size the lane samples after each batch.
  virtual std::optional<std::uint32_t> pid() const = 0;
};

class WorkerFactory {
 public:
  virtual ~WorkerFactory() = default;

  // Builds the worker; called at most once.
  virtual Result<std::unique_ptr<Worker>, WorkerError> make_worker() = 0;
};

}  // namespace varnoset::core
