#include "engine/daemon_lib/pipeline/run_items.h"

#include <cstdio>
#include <unordered_set>
#include <utility>

#include "engine/core/base/phase_timer.h"
#include "engine/core/base/text.h"
#include "engine/core/collect/pytest_invocation.h"
#include "engine/core/run/memory_budget.h"
#include "engine/core/run/run_loop.h"
#include "engine/core/workers/env_guard.h"
#include "engine/core/workers/worker_process.h"
#include "engine/daemon_lib/pipeline/collection_cache.h"
#include "engine/daemon_lib/state/tree_fingerprint.h"

namespace varnoset::daemon {
namespace {

constexpr std::uint64_t kDaemonTimeoutMs = 60000;

}  // namespace

core::RunConfig daemon_run_config(const DaemonContext& context) {
  core::RunConfig config;
  config.workers_auto = true;
  config.workers = core::available_parallelism();
  config.memory_limit_mb = core::memory_limit_from_env();
  config.timeout_ms = kDaemonTimeoutMs;
  config.optimistic = context.optimistic();
  config.shared_import = true;
  config.scheduler = core::SchedulerKind::Locality;
  config.shard_modules = false;
  config.strategy = core::Strategy::Fork;
  // The project's own -x or --maxfail: no new test starts after that many failures.
  config.max_failures = core::read_pytest_invocation(context.root()).max_failures;
  return config;
}

namespace {

// Takes the context's pool out for this run: kept when it was started for this very tree and its
// parent still runs, else shut down; a new one is started when none is left and `ensure` asks.
Result<std::unique_ptr<core::WarmPool>, core::EngineError> take_warm_pool(
    DaemonContext& context, const core::WorkerLaunch& launch, bool ensure,
    core::PhaseTimer& timer) {
  auto fingerprint = tree_fingerprint(context.root());
  std::unique_ptr<core::WarmPool> pool = std::move(context.warm_pool);
  if (pool) {
    timer.mark("tree fingerprint");
    // The tree fingerprint sees the project's sources and configuration. What else the image came
    // from is checked against what the parent saw: a data file the project read while it was
    // imported (parametrisation from a JSON file), and every module file the walk does not see (a
    // sibling package on PYTHONPATH, an editable install the user is changing). One stat each.
    bool reusable = context.warm_pool_fingerprint == fingerprint && !pool->parent_exit() &&
                    pool->parent_running() && !pool->inputs_changed(context.root());
    timer.mark(format("image inputs checked ({} files)", pool->inputs().size()));
    if (!reusable) {
      pool.reset();  // shuts the pool down and waits for its parent
    }
  }
  if (!pool && ensure) {
    auto started = core::WarmPool::start(launch, std::nullopt);
    if (!started) {
      return unexpected(core::EngineError(std::move(started).error()));
    }
    pool = std::move(*started);
    context.warm_pool_fingerprint = fingerprint;
  }
  return pool;
}

bool is_empty_selection(const core::PoolSelection& selection) {
  return !selection.keyword && !selection.marker && !selection.strict_markers;
}

}  // namespace

Result<std::vector<core::TestResult>, core::EngineError> run_items(DaemonContext& context,
                                                                   RunItemsRequest request) {
  core::PhaseTimer timer("varnoset-daemon", "run_items");
  core::RunConfig config = daemon_run_config(context);

  std::vector<core::CollectedItem> items;
  if (request.items) {
    items = std::move(*request.items);
  } else {
    auto collected = collect_items_cached(context);
    if (!collected) {
      return unexpected(std::move(collected).error());
    }
    items = std::move(*collected);
  }
  timer.mark("collect items");
  if (request.node_ids) {
    // An empty list selects nothing: "every test" is said by leaving the list out.
    std::unordered_set<std::string> wanted(request.node_ids->begin(), request.node_ids->end());
    std::erase_if(items,
                  [&](const core::CollectedItem& item) { return !wanted.contains(item.node_id); });
    // Chosen tests only: what a conftest collects elsewhere is not among them.
    request.plan.run_foreign_files = false;
  }

  auto launch = core::worker_launch_new(context.python(), context.shim(), context.root());
  launch.import_deadline_ms = config.timeout_ms;
  std::unique_ptr<core::WarmPool> pool;
  if (config.optimistic) {
    auto taken = take_warm_pool(context, launch, request.ensure_pool, timer);
    if (!taken) {
      return unexpected(std::move(taken).error());
    }
    pool = std::move(*taken);
  }
  timer.mark("warm pool");

  core::EnvGuard env;
  Result<core::RunOutcome, core::EngineError> outcome = core::RunOutcome{};
  if (pool) {
    bool none = !request.selection || is_empty_selection(*request.selection);
    pool->set_selection(none ? std::nullopt : request.selection);
  } else if (request.selection) {
    auto set = core::set_selection_env(env, *request.selection);
    if (!set) {
      outcome = unexpected(core::EngineError(std::move(set).error()));
    }
  }
  // No item at all still runs what a conftest's own collector makes, unless chosen tests were
  // asked.
  if (outcome && (!items.empty() || request.plan.run_foreign_files)) {
    outcome = core::run_core(core::Strategy::Fork, launch, std::move(items), config, request.plan,
                             pool.get());
  }
  context.warm_pool = std::move(pool);
  env.restore();
  timer.mark("run_parallel");

  if (!outcome) {
    return unexpected(std::move(outcome).error());
  }
  if (request.notes != nullptr) {
    request.notes->insert(request.notes->end(), std::make_move_iterator(outcome->notes.begin()),
                          std::make_move_iterator(outcome->notes.end()));
  }
  return std::move(outcome->results);
}

}  // namespace varnoset::daemon
