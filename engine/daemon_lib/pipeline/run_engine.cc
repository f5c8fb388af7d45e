/*
 * Implements RunEngine with real Python workers. Each call forwards to the core or daemon function
 * that does the job, and builds its worker launch from the context's interpreter, shim and root.
 * One instance serves the whole process through python_run_engine, so its per-interpreter cache of
 * installation paths lasts across runs.
 */
#include "engine/daemon_lib/pipeline/run_engine.h"

#include <map>

#include "engine/core/run/memory_budget.h"
#include "engine/core/workers/python_version.h"
#include "engine/core/workers/safety_probe.h"
#include "engine/core/workers/subinterp_pool.h"
#include "engine/core/workers/worker_process.h"
#include "engine/daemon_lib/pipeline/run_items.h"

namespace varnoset::daemon {
namespace {

// Deadline in milliseconds that every sub-interpreter batch is given.
constexpr std::uint64_t kDaemonDeadlineMs = 60000;

class PythonRunEngine final : public RunEngine {
 public:
  Result<std::vector<core::TestResult>, core::EngineError> run_items(
      DaemonContext& context, RunItemsRequest request) override {
    return daemon::run_items(context, std::move(request));
  }

  std::string python_version(const std::string& python) override {
    return core::python_version_word(python);
  }

  // Asked once per interpreter in a process: a daemon serving run after run starts it once.
  std::vector<std::string> installation_paths(const std::string& python) override {
    // The interpreter string is the key. On a miss the paths are computed once and stored, and
    // later calls for the same string return the stored list.
    auto known = installations_.find(python);
    if (known == installations_.end()) {
      known = installations_.emplace(python, core::python_installation_paths(python)).first;
    }
    return known->second;
  }

  Result<std::set<std::string>, std::string> probe_module_safety(
      SafeModuleMap& map, const DaemonContext& context,
      const std::vector<std::string>& modules) override {
    return core::probe_module_safety(map, launch_of(context), modules);
  }

  Result<core::SubinterpBatch, core::EngineError> run_subinterp_batch(
      const DaemonContext& context, std::vector<core::CollectedItem> items,
      const std::optional<core::PoolSelection>& selection,
      const std::vector<std::string>& run_modules) override {
    // Each batch gets a new pool description: one worker per available CPU, the run's selection,
    // and the modules every sub-interpreter imports first.
    core::SubInterpWorker pool;
    pool.pool_size = core::available_parallelism();
    pool.target = launch_of(context);
    pool.deadline_ms = kDaemonDeadlineMs;
    pool.selection = selection;
    pool.run_modules = run_modules;
    auto results = core::run_subinterp_batch(pool, items);
    // The batch's error is wrapped into an EngineError, so callers get the same error type as from
    // run_items.
    if (!results) {
      return unexpected(core::EngineError(std::move(results).error()));
    }
    return std::move(*results);
  }

 private:
  static core::WorkerLaunch launch_of(const DaemonContext& context) {
    return core::worker_launch_new(context.python(), context.shim(), context.root());
  }

  std::map<std::string, std::vector<std::string>> installations_;
};

}  // namespace

RunEngine& python_run_engine() {
  // A function-local static, built on the first call and shared by every later caller.
  static PythonRunEngine engine;
  return engine;
}

}  // namespace varnoset::daemon
