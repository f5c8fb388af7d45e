// StateRun: the frame both daemon run pipelines (`plan_and_run`, `run_full`) share. It collects
// through the context's cache, loads the state, hashes the known files and finds the changed ones;
// after the run it folds what the run learned into the state file as the file is then, under the
// state lock, so a run that overlaps this one (another daemon request, a client running in
// process) keeps what it saved. What happens in between (replay, outcome cache, prefilter, tiers)
// belongs to each pipeline. Notes go back to the caller; the programs print them.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/core/base/phase_timer.h"
#include "engine/core/base/result.h"
#include "engine/core/model/node_id.h"
#include "engine/core/model/worker_error.h"
#include "engine/daemon_lib/pipeline/daemon_context.h"
#include "engine/daemon_lib/state/file_snapshot.h"
#include "engine/daemon_lib/state/state_file.h"

namespace varnoset::daemon {

struct StateRun {
  std::filesystem::path root;
  std::filesystem::path state_path;
  std::vector<core::CollectedItem> items;     // collection order
  std::unordered_set<std::string> collected;  // their node ids
  // As loaded at the start, shared with the memo and never changed; let go before the save so that
  // the save can change the memo's copy in place.
  std::shared_ptr<const PersistedState> state;
  std::map<std::string, std::string> now;  // the known files' hash texts at the start
  std::set<std::string> changed;           // known files whose hash differs from the state's
  // Why no recorded outcome holds in this environment (environment_changes); empty when they do.
  std::vector<std::string> environment_changes;
  std::vector<std::string> notes;  // for the user, in order, each once
  StateMemo* memo = nullptr;       // the context's, read and refreshed by the save
};

// Collects (a failure is returned and nothing else happens), then loads the state (through the
// context's memo, which reads the file only when it changed since), hashes the known files and
// compares the environment (a change adds its note).
// Marks "load state" and "hash known files" on `timer` when given.
Result<StateRun, core::EngineError> begin_state_run(DaemonContext& context,
                                                    core::PhaseTimer* timer = nullptr);

// What the files looked like when the run was planned, and the environment the run's tests run in
// (`installation`: the interpreter and its directories); takes the hashes out of `run.now`.
FileSnapshot snapshot_files(StateRun& run, const std::vector<std::string>& installation);

// After the run: the files below `installation` that the context's warm image loaded its modules
// from join the snapshot's environment, each by its size and time, and so do those the state
// already holds that are still there (a run without a warm image keeps what an earlier one
// learned). The installation's listing does not change when a library is patched in place (a
// module edited in site-packages); the recorded outcomes must not outlive such an edit.
void add_image_installation(const DaemonContext& context, const StateRun& run,
                            FileSnapshot& snapshot, const std::vector<std::string>& installation);

// What a merge changes without counting it as a changed record: the files map and the forced-fork
// set. Taken before the merge and compared after it, it tells a save that it has something to keep
// although no record changed (an edit that left every outcome as it was: without the new hashes
// the next plan would take the file for changed again). Durations alone are no reason to save.
class MergeSideParts {
 public:
  explicit MergeSideParts(const PersistedState& state)
      : files_(state.files), forced_fork_(state.forced_fork.size()) {}

  // True when `state` (the one taken, after the merge) differs in either part.
  bool differ_from(const PersistedState& state) const {
    return state.forced_fork.size() != forced_fork_ || state.files != files_;
  }

 private:
  std::map<std::string, std::string> files_;
  std::size_t forced_fork_;
};

// Applies `change` to the state file as it is now, under its lock, and saves it (always, or when
// `change` reports a changed record); notes land in `run.notes`. Returns whether it saved.
bool finish_state_run(StateRun& run, const StateChange& change, SaveWhen when);

// Carries a probe's verdict changes (`before` -> `after`: added, replaced, removed modules) over
// to `target`; true when `target` changed.
bool apply_safe_module_changes(const SafeModuleMap& before, const SafeModuleMap& after,
                               SafeModuleMap& target);

}  // namespace varnoset::daemon
