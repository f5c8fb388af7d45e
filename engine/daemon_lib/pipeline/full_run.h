// The daemon's full run (`run --all`, the `run_full` request, the watch loop's re-run): every
// collected test runs through the run loop with the warm pool, except what the -k prefilter
// decides from settled records; with VARNOSET_SUBINTERP the safe modules go to the sub-interpreter
// pool. The fresh results are merged into the state, which is saved when a record changed (see
// StateRun).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/core/base/result.h"
#include "engine/core/model/run_config.h"
#include "engine/core/model/test_result.h"
#include "engine/core/model/worker_error.h"
#include "engine/daemon_lib/pipeline/daemon_context.h"
#include "engine/daemon_lib/pipeline/run_engine.h"
#include "engine/daemon_lib/state/state_file.h"

namespace varnoset::daemon {

struct FullRun {
  // The replayed skips first, then the run's own results.
  std::vector<core::TestResult> results;
  // For the user (a refused state file, a skipped or failed save), each once; the program prints
  // each as "varnoset: {}".
  std::vector<std::string> notes;
  // The state file's counts for the run header once the results were saved; absent when the run
  // left notes (a refused state file, a failed save): the client then reads the file and shows
  // its own warnings.
  std::optional<LearnedCounts> learned;
  // The settings the run went by, for the client's run header: the daemon's own, with the
  // sub-interpreter strategy when it ran that tier and its workers capped by the results.
  core::RunConfig config;
};

// `selection` absent (run --all) is not the same as an empty selection: see RunItemsRequest.
Result<FullRun, core::EngineError> run_full(DaemonContext& context,
                                            const std::optional<core::PoolSelection>& selection,
                                            RunEngine& engine);
// With the Python engine.
Result<FullRun, core::EngineError> run_full(DaemonContext& context,
                                            const std::optional<core::PoolSelection>& selection);

}  // namespace varnoset::daemon
