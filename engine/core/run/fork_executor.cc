#include "engine/core/run/fork_executor.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "engine/core/base/text.h"
#include "engine/core/workers/pipe_worker.h"
#include "engine/core/workers/socket_worker.h"

namespace varnoset::core {

ForkExecutor::ForkExecutor(WorkerLaunch launch, const RunConfig& config, ExchangeContext exchange,
                           WarmPool* borrowed_pool, const MemoryReader* memory)
    : workers_auto_(config.workers_auto),
      memory_limit_mb_(config.memory_limit_mb),
      launch_(std::move(launch)),
      exchange_(std::move(exchange)),
      borrowed_pool_(borrowed_pool),
      shared_import_(config.shared_import),
      memory_(memory) {}

// The pool this executor started goes with it (its parent is waited for); a lent one stays.
ForkExecutor::~ForkExecutor() = default;

WarmPool* ForkExecutor::current_pool() {
  return borrowed_pool_ != nullptr ? borrowed_pool_ : own_pool_.get();
}

Result<TierOutcome, EngineError> ForkExecutor::run_in_tier(std::vector<CollectedItem> items,
                                                           std::vector<std::string>& notes) {
  (void)notes;
  return TierOutcome{{}, std::move(items)};
}

Result<std::shared_ptr<const PytestCollection>, EngineError> ForkExecutor::import_project(
    const std::filesystem::path& modules_file) {
  if (borrowed_pool_ != nullptr) {
    return borrowed_pool_->collection();
  }
  if (!shared_import_) {
    return std::shared_ptr<const PytestCollection>();
  }
  auto started = WarmPool::start(launch_, modules_file.string());
  if (!started.has_value()) {
    return unexpected(EngineError(std::move(started).error()));
  }
  own_pool_ = std::move(started).value();
  pool_imported_ = true;
  return own_pool_->collection();
}

Result<unsigned, EngineError> ForkExecutor::spawn_workers(unsigned count,
                                                          const std::filesystem::path& modules_file,
                                                          std::vector<std::string>& notes) {
  WarmPool* pool = borrowed_pool_;
  if (pool == nullptr && shared_import_ && pool_imported_) {
    pool_imported_ = false;
    pool = own_pool_.get();
  } else if (pool == nullptr && shared_import_) {
    auto started = WarmPool::start(launch_, modules_file.string());
    if (!started.has_value()) {
      return unexpected(EngineError(std::move(started).error()));
    }
    // Only once the new parent is ready does an earlier pool of ours go.
    own_pool_ = std::move(started).value();
    pool = own_pool_.get();
  } else if (pool == nullptr) {
    pool = own_pool_.get();
  }
  if (pool == nullptr) {
    return count;
  }
  if (limits_) {
    pool->set_connect_limits(*limits_);
  }
  const ProcMemoryReader proc;
  const MemoryReader& memory = memory_ != nullptr ? *memory_ : proc;
  MemoryCap cap =
      cap_workers_for_pool(count, workers_auto_, pool->parent_pid(), memory_limit_mb_, memory);
  if (cap.note) {
    notes.push_back(std::move(*cap.note));
  }
  auto spawned = pool->spawn(std::max(cap.workers, 1U));
  if (!spawned.has_value()) {
    return unexpected(EngineError(std::move(spawned).error()));
  }
  if (const auto& refused = pool->refused()) {
    // Workers forked from a parent that holds threads would inherit their locks but not the
    // threads: every lane gets a worker that imports the project itself instead. Each of those
    // holds a whole image of its own, so the memory cap stands.
    notes.push_back(refusal_note(*refused));
  }
  return cap.workers;
}

std::string refusal_note(std::string_view refused) {
  return format(
      "{}, so each worker imports the project itself instead of being forked from one imported "
      "parent",
      refused.empty() ? std::string_view("the project starts threads at import") : refused);
}

std::string pool_spawn_failure_note(const WorkerError& error) {
  return format(
      "the warm pool could not spawn a worker ({}), so fresh workers that import the project "
      "themselves are used instead",
      error.display());
}

WorkerRefill ForkExecutor::refill(const std::filesystem::path& modules_file) {
  // One refill serves one run: however many lanes fall back, the run is told once.
  auto told = std::make_shared<std::atomic<bool>>(false);
  return [pool = current_pool(), launch = launch_, modules = modules_file.string(),
          exchange = exchange_, told](const NoteSink& note) -> WorkerFactory::Made {
    // spawn_one reads the parent's refusal under the pool's lock and then gives no connection
    // (the refusal was noted when the run spawned its workers); other lanes may be spawning at the
    // same moment.
    if (pool != nullptr) {
      auto conn = pool->spawn_one();
      if (conn.has_value() && conn->has_value()) {
        return pending_pool_worker_factory(std::move(**conn), exchange)();
      }
      if (!conn.has_value() && !told->exchange(true)) {
        note(pool_spawn_failure_note(conn.error()));
      }
    }
    return fresh_process_worker_factory(launch, modules, exchange)();
  };
}

Result<WorkerFactory, EngineError> ForkExecutor::claim_worker(
    unsigned lane, const std::filesystem::path& modules_file) {
  (void)lane;
  if (WarmPool* pool = current_pool(); pool != nullptr) {
    if (auto conn = pool->claim_idle()) {
      return pending_pool_worker_factory(std::move(*conn), exchange_);
    }
  }
  return fresh_process_worker_factory(launch_, modules_file.string(), exchange_);
}

}  // namespace varnoset::core
