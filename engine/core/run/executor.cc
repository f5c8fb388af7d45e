/*
 * Holds the subprocess tier and the choice of executor for each strategy. SubprocessExecutor runs
 * nothing itself and starts no workers up front, except that import_project starts lane 0's worker
 * early to get its pytest collection. That worker is kept in first_ until claim_worker hands it to
 * lane 0. Every other lane, and every refill, gets a new worker factory built from the same
 * launch, deadline, touched-files flag, failure budget and run items.
 */
#include "engine/core/run/executor.h"

#include <utility>

#include "engine/core/run/fork_executor.h"
#include "engine/core/workers/pipe_worker.h"

namespace varnoset::core {

Result<TierOutcome, EngineError> SubprocessExecutor::run_in_tier(std::vector<CollectedItem> items,
                                                                 std::vector<std::string>& notes) {
  (void)notes;
  // Nothing runs in this tier: every item goes back to the lanes in its incoming order.
  return TierOutcome{{}, std::move(items)};
}

Result<unsigned, EngineError> SubprocessExecutor::spawn_workers(
    unsigned count, const std::filesystem::path& modules_file, std::vector<std::string>& notes) {
  (void)modules_file;
  (void)notes;
  // No memory cap applies here, so every lane can be claimed: a count of 4 returns 4.
  return count;
}

Result<std::shared_ptr<const PytestCollection>, EngineError> SubprocessExecutor::import_project(
    const std::filesystem::path& modules_file) {
  auto first = std::make_unique<SubprocessWorker>(
      SubprocessWorker::Target{launch_, modules_file.string(), nullptr}, deadline_ms_,
      touched_files_, failures_);
  // On a failed start the error is returned and first_ stays empty, so lane 0 later gets an
  // ordinary factory.
  if (auto started = first->start(); !started) {
    return unexpected(EngineError(std::move(started).error()));
  }
  // The collection is read before the move below, after which `first` is empty.
  std::shared_ptr<const PytestCollection> collection = first->collection();
  first_ = std::move(first);
  return collection;
}

void SubprocessExecutor::set_run_items(std::shared_ptr<const RunItems> ids) {
  run_items_ = std::move(ids);
  // The early worker was made before the run items were known, so it is given them here; later
  // factories capture run_items_ itself.
  if (first_) {
    first_->set_run_items(run_items_);
  }
}

Result<WorkerFactory, EngineError> SubprocessExecutor::claim_worker(
    unsigned lane, const std::filesystem::path& modules_file) {
  if (lane == 0 && first_) {
    // The factory takes ownership of the early worker and leaves first_ empty, so only the first
    // claim of lane 0 gets it.
    return WorkerFactory([first = std::move(first_)]() mutable -> WorkerFactory::Made {
      return std::unique_ptr<Worker>(std::move(first));
    });
  }
  return subprocess_worker_factory(launch_, modules_file.string(), deadline_ms_, touched_files_,
                                   failures_, run_items_);
}

WorkerRefill SubprocessExecutor::refill(const std::filesystem::path& modules_file) {
  // Everything is captured by value because lanes call this from their own threads; each call
  // builds a factory and invokes it at once.
  return [launch = launch_, modules = modules_file.string(), deadline_ms = deadline_ms_,
          touched_files = touched_files_, failures = failures_,
          run_items = run_items_](const NoteSink& /*note*/) {
    return subprocess_worker_factory(launch, modules, deadline_ms, touched_files, failures,
                                     run_items)();
  };
}

Result<std::unique_ptr<Executor>, EngineError> select_executor(
    Strategy strategy, const WorkerLaunch& launch, const RunConfig& config,
    ExchangeContext exchange, WarmPool* borrowed_pool, const MemoryReader* memory) {
  switch (strategy) {
    case Strategy::Fork:
      return std::unique_ptr<Executor>(std::make_unique<ForkExecutor>(
          launch, config, std::move(exchange), borrowed_pool, memory));
    case Strategy::Subinterp: {
      // The tier's leftovers run on a fork executor of their own, never on a lent pool.
      auto inner =
          std::make_unique<ForkExecutor>(launch, config, std::move(exchange), nullptr, memory);
      return make_subinterp_executor(launch, config, std::move(inner));
    }
    case Strategy::Subprocess:
      // The sets are dropped here: subprocess workers never see them.
      return std::unique_ptr<Executor>(std::make_unique<SubprocessExecutor>(
          launch, exchange.deadline_ms, exchange.touched_files, exchange.failures));
  }
  // Reached only for a strategy value outside the three cases above.
  return unexpected(EngineError::message("unknown strategy"));
}

}  // namespace varnoset::core
