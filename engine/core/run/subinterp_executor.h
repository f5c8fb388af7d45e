// SubinterpExecutor: the sub-interpreter tier as an executor. Its run_in_tier probes the items'
// modules (verdicts kept in the safe-set cache file in the project root), runs the items of the
// safe modules in one sub-interpreter pool batch and hands every other item back; the run loop then
// runs those on the lanes of `inner`, the fork executor this one wraps and owns.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/model/run_config.h"
#include "engine/core/run/executor.h"
#include "engine/core/workers/safety_probe.h"
#include "engine/core/workers/worker_process.h"

namespace varnoset::core {

class SubinterpExecutor final : public Executor {
 public:
  SubinterpExecutor(WorkerLaunch launch, unsigned workers, std::uint64_t timeout_ms,
                    std::unique_ptr<Executor> inner,
                    std::chrono::nanoseconds probe_answer_limit = kProbeAnswerLimit,
                    bool touched_files = true);

  // Probe, save the cache, run the safe items in the pool; the rest is left, in order. A failed
  // probe is Substrate; a cache that cannot be saved is only a note.
  Result<TierOutcome, EngineError> run_in_tier(std::vector<CollectedItem> items,
                                               std::vector<std::string>& notes) override;
  // Both forwarded unchanged to the inner fork executor.
  Result<unsigned, EngineError> spawn_workers(unsigned count,
                                              const std::filesystem::path& modules_file,
                                              std::vector<std::string>& notes) override;
  Result<WorkerFactory, EngineError> claim_worker(
      unsigned lane, const std::filesystem::path& modules_file) override;
  // What the tier leaves runs on the inner executor, which imports and collects for it.
  Result<std::shared_ptr<const PytestCollection>, EngineError> import_project(
      const std::filesystem::path& modules_file) override {
    return inner_->import_project(modules_file);
  }
  void set_run_items(std::shared_ptr<const RunItems> ids) override {
    inner_->set_run_items(std::move(ids));
  }
  WorkerRefill refill(const std::filesystem::path& modules_file) override {
    return inner_->refill(modules_file);
  }

 private:
  WorkerLaunch launch_;
  unsigned workers_;
  std::uint64_t timeout_ms_;
  std::unique_ptr<Executor> inner_;
  std::chrono::nanoseconds probe_answer_limit_;
  bool touched_files_;
};

// The sorted, distinct file parts of the items' node ids.
std::vector<std::string> item_modules(const std::vector<CollectedItem>& items);

// The tier around `inner` with the launch settings, `workers` and `timeout_ms` of the run; never
// fails.
Result<std::unique_ptr<Executor>, EngineError> make_subinterp_executor(
    const WorkerLaunch& launch, const RunConfig& config, std::unique_ptr<Executor> inner);

}  // namespace varnoset::core
