#include "cli/run_hints.h"

#include <algorithm>

#include "engine/daemon_lib/state/known_tests.h"
#include "engine/daemon_lib/state/state_file.h"
#include "engine/daemon_lib/state/state_merge.h"

namespace varnoset::cli {

unsigned capped_workers(unsigned workers, std::size_t n) {
  std::size_t tests = std::max<std::size_t>(n, 1);
  return static_cast<unsigned>(std::min<std::size_t>(std::max(workers, 1U), tests));
}

EffectivePlan load_effective_plan(const core::RunConfig& config, std::size_t n,
                                  const std::filesystem::path& root,
                                  std::vector<std::string>& notes) {
  daemon::PersistedState state = daemon::load_state_outline(daemon::state_file_path(root), notes);
  EffectivePlan effective;
  effective.config = config;
  effective.config.workers = capped_workers(config.workers, n);
  for (const auto& [node_id, record] : state.tests) {
    if (record.must_fork) {
      effective.plan.must_fork.insert(node_id);
    }
  }
  effective.plan.must_fork.insert(state.forced_fork.begin(), state.forced_fork.end());
  for (const auto& [node_id, us] : daemon::recorded_durations_us(state)) {
    effective.plan.durations_us.emplace(node_id, us);
  }
  effective.known = std::move(state.known);
  return effective;
}

Result<void, core::WriteError> record_hints(const std::filesystem::path& root,
                                            std::span<const core::TestResult> results,
                                            std::vector<std::string>& notes,
                                            const std::optional<KnownLearning>& known) {
  // Applied to a fresh read under the lock: a daemon may have saved the file while this run went
  // on. A run that taught nothing new leaves the file as it is.
  auto hints = [&](daemon::PersistedState& state) {
    bool changed = false;
    for (const auto& result : results) {
      // A duration only orders the next run's work, and a loaded machine moves it by any margin
      // from one run to the next: a test timed for the first time is news, a new time is not.
      changed |= daemon::record_duration(state, result.node_id, result.duration_us);
      if (result.must_fork) {
        changed |= state.forced_fork.insert(result.node_id).second;
      }
    }
    if (known && known->keys != nullptr) {
      changed |= daemon::record_known_tests(state, known->scanned, *known->keys, results);
    }
    return changed;
  };
  auto saved = daemon::update_state_file(daemon::state_file_path(root), hints,
                                         daemon::SaveWhen::WhenChanged, notes);
  if (!saved) {
    return unexpected(std::move(saved).error());
  }
  return {};
}

}  // namespace varnoset::cli
