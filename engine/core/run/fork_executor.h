// ForkExecutor is the fork tier: its workers are forked from a warm pool parent that imported the
// project once. The pool is either lent by the caller (the daemon's, kept across runs and never
// released here) or started by the executor for this run and shut down when the executor goes.
// Without a pool (shared import off) every lane gets a fresh persistent worker process instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/model/run_config.h"
#include "engine/core/run/executor.h"
#include "engine/core/run/memory_budget.h"
#include "engine/core/workers/warm_pool.h"
#include "engine/core/workers/worker.h"
#include "engine/core/workers/worker_process.h"

namespace varnoset::core {

// The note of a run whose pool parent refused to fork, from the parent's own reason.
std::string refusal_note(std::string_view refused);
// The note of a run in which the pool failed to spawn a lane's new worker, from its error.
std::string pool_spawn_failure_note(const WorkerError& error);

class ForkExecutor final : public Executor {
 public:
  // `borrowed_pool` (may be null) stays the caller's; `memory` (may be null: /proc) must outlive
  // the executor.
  ForkExecutor(WorkerLaunch launch, const RunConfig& config, ExchangeContext exchange,
               WarmPool* borrowed_pool, const MemoryReader* memory = nullptr);
  ~ForkExecutor() override;

  // Runs nothing itself: every item is handed back, in order.
  Result<TierOutcome, EngineError> run_in_tier(std::vector<CollectedItem> items,
                                               std::vector<std::string>& notes) override;
  // Chooses the pool (lent, else a new one of its own when shared import is on, else one left
  // from an earlier call), caps the count by memory and has the pool fork that many workers.
  // With shared import, starts this run's warm pool parent now (spawn_workers then forks from it);
  // with a lent pool, uses that one. The parent's collection; null without a pool.
  Result<std::shared_ptr<const PytestCollection>, EngineError> import_project(
      const std::filesystem::path& modules_file) override;
  void set_run_items(std::shared_ptr<const RunItems> ids) override {
    exchange_.run_items = std::move(ids);
  }
  // Without any pool, returns `count` at once: every claim then starts a fresh process worker.
  Result<unsigned, EngineError> spawn_workers(unsigned count,
                                              const std::filesystem::path& modules_file,
                                              std::vector<std::string>& notes) override;
  // An idle pool worker (the one that connected last), else a fresh persistent worker. Never fails.
  Result<WorkerFactory, EngineError> claim_worker(
      unsigned lane, const std::filesystem::path& modules_file) override;
  // One more worker forked from the pool parent (which never runs tests, so it holds no test's
  // thread); a fresh persistent worker when there is no pool, the parent refuses to fork or
  // cannot be reached. The first failure of the pool in a run leaves one note.
  WorkerRefill refill(const std::filesystem::path& modules_file) override;

  // The pool this executor started itself, if any.
  WarmPool* own_pool() { return own_pool_.get(); }
  // Limits applied to pools this executor starts (tests shorten them).
  void set_connect_limits(ConnectLimits limits) { limits_ = limits; }

 private:
  WarmPool* current_pool();

  bool workers_auto_;
  std::optional<std::uint64_t> memory_limit_mb_;
  WorkerLaunch launch_;
  std::unique_ptr<WarmPool> own_pool_;
  ExchangeContext exchange_;
  WarmPool* borrowed_pool_;
  bool shared_import_;
  const MemoryReader* memory_;
  std::optional<ConnectLimits> limits_;
  // The pool of our own that import_project started and spawn_workers has not used yet.
  bool pool_imported_ = false;
};

}  // namespace varnoset::core
