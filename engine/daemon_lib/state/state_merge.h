// Folds a run's fresh results into the state: durations, forced fork, one record per result,
// deselected records for requested tests nothing answered, removal of records the run proved stale,
// and the rebuild of the files map from the hashes taken when the run was planned. Replayed and
// cached results are never merged. The caller owns the state and decides whether to save it.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "engine/core/model/test_result.h"
#include "engine/daemon_lib/state/file_snapshot.h"
#include "engine/daemon_lib/state/state_file.h"

namespace varnoset::daemon {

struct MergeInput {
  // The ids the run was asked to run, in their order.
  std::span<const std::string> requested;
  // The run's fresh results, in the order the run loop returned them.
  std::span<const core::TestResult> results;
  // A -k / -m / strict-markers selection restricted the run: unreported ids may merely be
  // unselected, so nothing is deselected or removed and the files map stays as recorded.
  bool selection_active = false;
  // Every collected id of the run's plan. Records under these ids belong to tests of their own and
  // are never taken for stale variants of another id. May be null (then only `requested` counts).
  const std::unordered_set<std::string>* collected = nullptr;
  // The file hashes taken when the run was planned; the files map is rebuilt from them so an edit
  // saved while the run went on is seen by the next plan.
  const FileSnapshot* snapshot = nullptr;
};

// Records a test's time: its microseconds in durations_us and their whole milliseconds in
// durations, where older readers look. True when the test had no time in microseconds before (timed
// for the first time, or last timed by an older writer).
bool record_duration(PersistedState& state, const std::string& node_id, std::uint64_t us);

// True when a record changed (created, replaced or removed; a record written again exactly as it
// was does not count); durations, forced fork and the files map do not count.
bool merge_run_into_state(const std::filesystem::path& root, PersistedState& state,
                          const MergeInput& input);

// The record a requested id that produced no result gets: outcome deselected, deps its file part
// and the present configuration files.
TestRecord deselected_record(std::string_view node_id, std::span<const std::string> config_files);

// A failed or error result that names no touched file: a placeholder for a test that never ran
// to an answer (a lost worker, a time-out, a pool without an answer), or a failure that did not
// say what it read. Its record keeps no deps, so the next plan runs the test instead of replaying
// an outcome nothing ties to the files.
bool has_unknown_deps(const core::TestResult& result);

// `key` continues `id` with "[" or "::": a parametrised or child id reported for `id`.
bool continues_node_id(std::string_view key, std::string_view id);

// `key` is a variant of `id`: it continues `id`, is no test of its own (`is_test`), and no test
// of its own lies between them (a class collected beside its methods does not own the methods'
// parameters).
bool is_variant_of(std::string_view key, std::string_view id,
                   const std::function<bool(std::string_view)>& is_test);

}  // namespace varnoset::daemon
