// RunEngine: what the daemon's run pipelines need besides the state and the collection: the run
// loop, the interpreter's version word, the module-safety probe and the sub-interpreter pool. The
// Python engine drives real workers; pipeline tests hand in a fake and so run without Python.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/core/base/result.h"
#include "engine/core/model/node_id.h"
#include "engine/core/model/run_config.h"
#include "engine/core/model/test_result.h"
#include "engine/core/model/worker_error.h"
#include "engine/core/workers/subinterp_pool.h"
#include "engine/daemon_lib/pipeline/daemon_context.h"
#include "engine/daemon_lib/state/state_file.h"

namespace varnoset::daemon {

// One call of the run loop's daemon entry.
struct RunItemsRequest {
  // Which items run: absent runs every item; a list runs only the items whose node id is in it,
  // and an empty list runs nothing.
  std::optional<std::vector<std::string>> node_ids;
  core::RunPlan plan;
  // The run's -k / -m / --strict-markers; absent leaves the selection variables as they are.
  std::optional<core::PoolSelection> selection;
  // Start a warm pool parent when none can be reused.
  bool ensure_pool = false;
  // The items to choose from; absent collects through the context's collection cache.
  std::optional<std::vector<core::CollectedItem>> items;
  // Where the run's notes for the user go (a memory cap, a pool that would not fork); the
  // programs print them. Absent: nobody wants them.
  std::vector<std::string>* notes = nullptr;
};

class RunEngine {
 public:
  virtual ~RunEngine() = default;

  virtual Result<std::vector<core::TestResult>, core::EngineError> run_items(
      DaemonContext& context, RunItemsRequest request) = 0;
  // The last word `python --version` prints, or "unknown".
  virtual std::string python_version(const std::string& python) = 0;
  // The interpreter's file and its installation's directories (python_installation_paths); none
  // by default.
  virtual std::vector<std::string> installation_paths(const std::string& python) {
    (void)python;
    return {};
  }
  // Brings `map` up to date for `modules` and returns the modules found safe, or the probe's
  // error text.
  virtual Result<std::set<std::string>, std::string> probe_module_safety(
      SafeModuleMap& map, const DaemonContext& context,
      const std::vector<std::string>& modules) = 0;
  // Runs `items` in the sub-interpreter pool, with the run's selection in the pool's environment
  // so it selects what the fork tier would; every sub-interpreter imports `run_modules` (the test
  // modules of the whole run) first.
  virtual Result<core::SubinterpBatch, core::EngineError> run_subinterp_batch(
      const DaemonContext& context, std::vector<core::CollectedItem> items,
      const std::optional<core::PoolSelection>& selection,
      const std::vector<std::string>& run_modules) = 0;
};

// The engine that runs Python workers; one per process.
RunEngine& python_run_engine();

}  // namespace varnoset::daemon
