// The daemon's incremental run (`varnoset-daemon run`): collect, decide from the state which tests
// a change can have affected, replay every other test's recorded outcome, answer affected tests
// from the outcome cache where it can, run the rest, merge the fresh results into the state and
// save it (see StateRun). Also the run hints both daemon pipelines hand the run loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/core/base/result.h"
#include "engine/core/model/test_result.h"
#include "engine/core/model/worker_error.h"
#include "engine/daemon_lib/pipeline/daemon_context.h"
#include "engine/daemon_lib/pipeline/run_engine.h"
#include "engine/daemon_lib/state/state_file.h"

namespace varnoset::daemon {

struct PlannedRun {
  // Replayed results (plan order), then outcome-cache hits (lookup order), then fresh results.
  std::vector<core::TestResult> results;
  // Tests run: each test the run loop reported, once (the replayed ones are not among them).
  std::uint64_t ran = 0;
  std::uint64_t cached = 0;  // replayed results plus cache hits
  // For the user (a refused state file or cache entry, a skipped or failed save), each once; the
  // program prints each as "varnoset: {}".
  std::vector<std::string> notes;
};

Result<PlannedRun, core::EngineError> plan_and_run(DaemonContext& context, RunEngine& engine);
// With the Python engine.
Result<PlannedRun, core::EngineError> plan_and_run(DaemonContext& context);

// The next key of `state.tests` at or after `cursor` that continues `id` with "[" or "::" and is
// not itself a collected id; nothing at the first key that does not begin with `id`. Start with
// cursor = state.tests.lower_bound(id).
std::optional<std::string> next_variant_key(
    const PersistedState& state, const std::string& id,
    std::map<std::string, TestRecord>::const_iterator& cursor,
    const std::unordered_set<std::string>& collected);

// The results replayed for a recorded test: its outcome, then the error of its teardown when that
// failed after it; nothing for a deselected record.
std::vector<core::TestResult> replayed_results(const std::string& key, const TestRecord& record);

// Keys of every record whose must_fork is true.
std::unordered_set<std::string> must_fork_set(const PersistedState& state);
// The recorded durations in microseconds (see recorded_durations_us).
std::unordered_map<std::string, std::uint64_t> durations_map(const PersistedState& state);

}  // namespace varnoset::daemon
