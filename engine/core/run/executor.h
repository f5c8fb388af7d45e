// Executor: one isolation tier as the run loop sees it. The run loop builds one per run, lets it
// run what the tier runs by itself, then has it start workers and hand out one factory per lane.
// It is used only on the run loop's thread; only the factories cross to the lanes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/base/result.h"
#include "engine/core/model/node_id.h"
#include "engine/core/model/run_config.h"
#include "engine/core/model/test_result.h"
#include "engine/core/model/worker_error.h"
#include "engine/core/run/memory_budget.h"
#include "engine/core/workers/pipe_worker.h"
#include "engine/core/workers/worker.h"
#include "engine/core/workers/worker_process.h"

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
  // Imports the project ahead of the lanes where the tier has one process that does so for all
  // of them (the fork tier's warm pool parent), and gives pytest's collection as that process
  // made it; null for tiers without one, or when it sent none. spawn_workers then uses that
  // process.
  virtual Result<std::shared_ptr<const PytestCollection>, EngineError> import_project(
      const std::filesystem::path& modules_file) {
    (void)modules_file;
    return std::shared_ptr<const PytestCollection>();
  }
  // The node ids of every item the lanes will run, before any worker starts (see
  // ExchangeContext::run_items).
  virtual void set_run_items(std::shared_ptr<const RunItems> ids) { (void)ids; }
  // Starts workers for `count` lanes; returns how many can be claimed (at most `count`). Notes
  // appended here are shown after a successful run.
  virtual Result<unsigned, EngineError> spawn_workers(unsigned count,
                                                      const std::filesystem::path& modules_file,
                                                      std::vector<std::string>& notes) = 0;
  // The factory of lane `lane`; called for lanes 0, 1, ... in order.
  virtual Result<WorkerFactory, EngineError> claim_worker(
      unsigned lane, const std::filesystem::path& modules_file) = 0;
  // How a lane gets a fresh worker when its own was lost or retired in the middle of the run;
  // called on lane threads while the executor lives. Empty: the lane stops instead.
  virtual WorkerRefill refill(const std::filesystem::path& modules_file) {
    (void)modules_file;
    return {};
  }
};

class WarmPool;

// The subprocess tier: one interpreter per lane worker, no forking and no warm pool. Its workers
// never see the plan's trusted-pure or must-fork sets; they leave out the files each test touched
// when `touched_files` is false.
class SubprocessExecutor final : public Executor {
 public:
  SubprocessExecutor(WorkerLaunch launch, std::uint64_t deadline_ms, bool touched_files = true,
                     std::shared_ptr<FailureBudget> failures = nullptr)
      : launch_(std::move(launch)),
        deadline_ms_(deadline_ms),
        touched_files_(touched_files),
        failures_(std::move(failures)) {}

  // Runs nothing itself: every item is handed back, in order.
  Result<TierOutcome, EngineError> run_in_tier(std::vector<CollectedItem> items,
                                               std::vector<std::string>& notes) override;
  // Starts the first lane's worker ahead of the others: its collection of the run's files is
  // pytest's, which the run loop needs before it packs units (modules pytest interleaves go
  // together). The worker then serves lane 0.
  Result<std::shared_ptr<const PytestCollection>, EngineError> import_project(
      const std::filesystem::path& modules_file) override;
  // Starts nothing and applies no memory budget: every lane gets its worker.
  Result<unsigned, EngineError> spawn_workers(unsigned count,
                                              const std::filesystem::path& modules_file,
                                              std::vector<std::string>& notes) override;
  // A factory of a SubprocessWorker; never fails.
  Result<WorkerFactory, EngineError> claim_worker(
      unsigned lane, const std::filesystem::path& modules_file) override;
  // A new SubprocessWorker (a worker of this tier restarts its own process, so a lane rarely asks).
  WorkerRefill refill(const std::filesystem::path& modules_file) override;
  void set_run_items(std::shared_ptr<const RunItems> ids) override;

 private:
  WorkerLaunch launch_;
  std::uint64_t deadline_ms_;
  bool touched_files_;
  std::shared_ptr<FailureBudget> failures_;
  std::shared_ptr<const RunItems> run_items_;
  std::unique_ptr<SubprocessWorker> first_;  // started by import_project, until lane 0 claims it
};

// The sub-interpreter tier around `inner`, the fork executor that runs what the tier leaves.
// Defined with SubinterpExecutor (subinterp_executor.cc).
Result<std::unique_ptr<Executor>, EngineError> make_subinterp_executor(
    const WorkerLaunch& launch, const RunConfig& config, std::unique_ptr<Executor> inner);

// The executor of `strategy` for one run. The exchange context is taken over; `borrowed_pool`
// (may be null) is lent to a fork executor and stays the caller's. `memory` (may be null: /proc)
// is what a fork executor's memory budget reads.
Result<std::unique_ptr<Executor>, EngineError> select_executor(
    Strategy strategy, const WorkerLaunch& launch, const RunConfig& config,
    ExchangeContext exchange, WarmPool* borrowed_pool, const MemoryReader* memory = nullptr);

}  // namespace varnoset::core
