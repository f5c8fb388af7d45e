// run_items: the daemon's entry of the run loop. It fixes the daemon's run configuration, picks the
// items, keeps the context's warm pool alive across runs (reused while the tree fingerprint is
// unchanged), hands the -k / -m selection on, and runs the run loop's core.
#pragma once

#include <vector>

#include "engine/core/base/result.h"
#include "engine/core/model/test_result.h"
#include "engine/core/model/worker_error.h"
#include "engine/daemon_lib/pipeline/daemon_context.h"
#include "engine/daemon_lib/pipeline/run_engine.h"

namespace varnoset::daemon {

// The configuration every daemon run goes by, whatever the client was given: a worker per CPU,
// the memory budget from the environment, 60 s per test, the fork tier.
core::RunConfig daemon_run_config(const DaemonContext& context);

Result<std::vector<core::TestResult>, core::EngineError> run_items(DaemonContext& context,
                                                                   RunItemsRequest request);

}  // namespace varnoset::daemon
