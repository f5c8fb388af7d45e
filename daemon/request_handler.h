// handle_request: executes one RpcRequest on the daemon's context and returns the reply to send;
// every failure of a pipeline becomes an `error` reply, so it never fails itself. It owns the
// context's run worker: one persistent worker serving `run` and `recycle`, started on first use
// and kept until `recycle` or the end of the process. Main thread only.
#pragma once

#include <string>
#include <vector>

#include "engine/core/base/result.h"
#include "engine/core/model/worker_error.h"
#include "engine/daemon_lib/pipeline/daemon_context.h"
#include "engine/daemon_lib/pipeline/run_engine.h"
#include "engine/daemon_lib/rpc/rpc_types.h"

namespace varnoset::daemon {

// The full run goes through `engine` (tests hand in a fake); everything else is real.
RpcResponse handle_request(DaemonContext& context, RpcRequest request, RunEngine& engine);
// With the Python engine.
RpcResponse handle_request(DaemonContext& context, RpcRequest request);

// Runs the collected items whose node id is in `node_ids` (every item when it is empty), in
// collection order, over the run worker, starting it when absent.
Result<std::vector<RpcResult>, core::EngineError> run_by_node_ids(
    DaemonContext& context, const std::vector<std::string>& node_ids);

// Closes the run worker, when present, waiting for its process; the slot is left empty.
void drop_run_worker(DaemonContext& context);

}  // namespace varnoset::daemon
