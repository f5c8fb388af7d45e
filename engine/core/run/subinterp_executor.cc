/*
 * Runs the sub-interpreter tier: run_in_tier finds the distinct modules of the items, has the
 * safety probe judge them against the verdicts in the safe-set cache, and saves that cache. It
 * then runs the items of safe modules in one pool batch and hands every other item back as left,
 * in its original order. Modules the pool refused are marked unsafe and the cache is saved a
 * second time. Worker spawning, claiming, importing and refills pass straight through to the owned
 * inner executor.
 */
#include "engine/core/run/subinterp_executor.h"

#include <algorithm>
#include <set>
#include <utility>

#include "engine/core/base/text.h"
#include "engine/core/workers/safe_set_cache.h"
#include "engine/core/workers/safety_probe.h"
#include "engine/core/workers/subinterp_pool.h"

namespace varnoset::core {

SubinterpExecutor::SubinterpExecutor(WorkerLaunch launch, unsigned workers,
                                     std::uint64_t timeout_ms, std::unique_ptr<Executor> inner,
                                     std::chrono::nanoseconds probe_answer_limit,
                                     bool touched_files)
    : launch_(std::move(launch)),
      workers_(workers),
      timeout_ms_(timeout_ms),
      inner_(std::move(inner)),
      probe_answer_limit_(probe_answer_limit),
      touched_files_(touched_files) {}

// A std::set drops repeated file parts and keeps them sorted, so items whose ids share a file part
// yield one entry.
std::vector<std::string> item_modules(const std::vector<CollectedItem>& items) {
  std::set<std::string> modules;
  for (const auto& item : items) {
    modules.emplace(node_id_file_part(item.node_id));
  }
  return {modules.begin(), modules.end()};
}

Result<TierOutcome, EngineError> SubinterpExecutor::run_in_tier(std::vector<CollectedItem> items,
                                                                std::vector<std::string>& notes) {
  const std::filesystem::path root(launch_.root);
  const std::vector<std::string> modules = item_modules(items);
  // The cache is loaded afresh on each call, and load problems only add notes.
  SafeSetCache cache = load_safe_set_cache(root, notes);
  auto safe = probe_module_safety(cache.entries, launch_, modules, probe_answer_limit_);
  // A failed probe returns before the cache is saved, so nothing is written on that path.
  if (!safe) {
    return unexpected(EngineError(WorkerError::substrate(std::move(safe).error())));
  }
  // Rewritten after every probe, also when nothing changed.
  auto save = [&] {
    if (auto saved = save_safe_set_cache(root, cache); !saved) {
      // refused_write_note words the LeavesRoot, IsLink and Unreadable refusals; for Io and Busy
      // it gives nothing, so the generic warning below is used.
      auto refused = refused_write_note(safe_set_cache_path(root), saved.error());
      notes.push_back(refused
                          ? std::move(*refused)
                          : format("warning: sub-interpreter verdicts not saved to {}: {}",
                                   safe_set_cache_path(root).string(), saved.error().display()));
    }
  };
  save();

  TierOutcome outcome;
  std::vector<CollectedItem> safe_items;
  for (auto& item : items) {
    // Membership is decided per file part, so all tests of one module go the same way; the moved
    // items keep their relative order in both lists.
    if (safe->contains(std::string(node_id_file_part(item.node_id)))) {
      safe_items.push_back(std::move(item));
    } else {
      outcome.left.push_back(std::move(item));
    }
  }
  // With no safe items no pool is started, and every item comes back as left.
  if (safe_items.empty()) {
    return outcome;
  }
  SubInterpWorker pool;
  // Sized by the tests the pool will run: an id collected twice runs once.
  pool.pool_size =
      std::min<std::size_t>(std::max(workers_, 1U), distinct_batch_items(safe_items).size());
  pool.target = launch_;
  pool.deadline_ms = timeout_ms_;
  pool.touched_files = touched_files_;
  // The pool is given every probed module, not only the safe ones.
  pool.run_modules = modules;
  auto batch = run_subinterp_batch(pool, safe_items);
  // The cache was already saved above, so a failed batch does not lose the probe's verdicts.
  if (!batch) {
    return unexpected(EngineError(std::move(batch).error()));
  }
  if (!batch->refused_modules.empty()) {
    // Their tests ran again outside a sub-interpreter this time; from the next run on they go
    // straight to the fork tier.
    mark_modules_unsafe(cache.entries, root, batch->refused_modules);
    save();
  }
  // Results cover only the safe items; the left items were filled in before the batch ran.
  outcome.results = std::move(batch->results);
  return outcome;
}

Result<unsigned, EngineError> SubinterpExecutor::spawn_workers(
    unsigned count, const std::filesystem::path& modules_file, std::vector<std::string>& notes) {
  return inner_->spawn_workers(count, modules_file, notes);
}

Result<WorkerFactory, EngineError> SubinterpExecutor::claim_worker(
    unsigned lane, const std::filesystem::path& modules_file) {
  return inner_->claim_worker(lane, modules_file);
}

Result<std::unique_ptr<Executor>, EngineError> make_subinterp_executor(
    const WorkerLaunch& launch, const RunConfig& config, std::unique_ptr<Executor> inner) {
  return std::unique_ptr<Executor>(std::make_unique<SubinterpExecutor>(
      launch, config.workers, config.timeout_ms, std::move(inner), kProbeAnswerLimit,
      config.touched_files));
}

}  // namespace varnoset::core
