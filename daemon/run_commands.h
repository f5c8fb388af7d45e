// The one-shot run commands: `run` (the incremental plan) and `run --all` (the full run without a
// selection). Each prints its summary, returns 1 when a test failed or errored or the run failed,
// else 0. Also the conversion of results into the protocol's summaries.
#pragma once

#include <string>
#include <vector>

#include "engine/core/model/test_result.h"
#include "engine/daemon_lib/pipeline/daemon_context.h"
#include "engine/daemon_lib/pipeline/run_engine.h"
#include "engine/daemon_lib/rpc/rpc_types.h"

namespace varnoset::daemon {

// stderr: "{ran} ran, {cached} cached, {total} total, {failing} failing".
int run_command(DaemonContext& context, RunEngine& engine);
int run_command(DaemonContext& context);

// stdout: one "{OUTCOME}\t{node id}" line per result; stderr: "{n} tests, {f} failing (parallel
// pool)".
int run_all_command(DaemonContext& context, RunEngine& engine);
int run_all_command(DaemonContext& context);

// One summary per result, in order: node id, outcome and duration.
std::vector<RpcResult> summarize_results(std::vector<core::TestResult> results);

// Each note on stderr as "varnoset: {}".
void print_notes(const std::vector<std::string>& notes);

// Failed and error results fail a run; passed, skipped, xfail and xpass do not.
bool is_failing(core::Outcome outcome);

}  // namespace varnoset::daemon
