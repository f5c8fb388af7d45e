/*
 * Runs every collected test for the daemon's full run and folds what it learns back into the state
 * file. It starts a state run, then builds a run plan from the persisted records: trusted-pure
 * ids, must-fork ids and recorded durations. When a parseable -k expression is given without
 * strict markers, the keyword prefilter settles some candidates from their records and replays
 * their skips. The remaining items go either straight to run_items or, with the sub-interpreter
 * setting, through a module safety probe that splits them between the sub-interpreter batch and
 * run_items. The merge lambda is applied at save time, and the outcome lists replayed results
 * before fresh ones.
 */
#include "engine/daemon_lib/pipeline/full_run.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "engine/core/base/phase_timer.h"
#include "engine/core/base/text.h"
#include "engine/core/collect/keyword_expr.h"
#include "engine/core/workers/safety_probe.h"
#include "engine/daemon_lib/pipeline/plan.h"
#include "engine/daemon_lib/pipeline/run_items.h"
#include "engine/daemon_lib/pipeline/state_run.h"
#include "engine/daemon_lib/state/change_view.h"
#include "engine/daemon_lib/state/file_snapshot.h"
#include "engine/daemon_lib/state/keyword_prefilter.h"
#include "engine/daemon_lib/state/state_merge.h"

namespace varnoset::daemon {
namespace {

// Records that may run without a fork: pure, and none of their dependencies changed.
std::unordered_set<std::string> trusted_pure_set(const PersistedState& state,
                                                 const std::set<std::string>& changed) {
  // An id is kept only when its record is pure and none of its deps is in `changed`; with deps
  // {a.py, b.py} and b.py changed, the record is left out.
  std::unordered_set<std::string> ids;
  for (const auto& [id, record] : state.tests) {
    if (record.pure == true &&
        std::none_of(record.deps.begin(), record.deps.end(),
                     [&](const auto& dep) { return changed.contains(dep); })) {
      ids.insert(id);
    }
  }
  return ids;
}

// An absent selection, or one with no keyword, no marker and no strict markers, counts as
// inactive; the merge is told this through selection_active.
bool is_active(const std::optional<core::PoolSelection>& selection) {
  return selection && (selection->keyword || selection->marker || selection->strict_markers);
}

using RunResults = Result<std::vector<core::TestResult>, core::EngineError>;

// Sets ensure_pool on the request and hands over `notes` by pointer, so whatever run_items reports
// lands in the caller's list.
RunResults run_fork_branch(DaemonContext& context, RunEngine& engine,
                           std::vector<core::CollectedItem> items, const core::RunPlan& plan,
                           const std::optional<core::PoolSelection>& selection,
                           std::vector<std::string>& notes) {
  RunItemsRequest request;
  request.notes = &notes;
  request.plan = plan;
  request.selection = selection;
  request.ensure_pool = true;
  request.items = std::move(items);
  return engine.run_items(context, std::move(request));
}

RunResults run_subinterp_branch(DaemonContext& context, RunEngine& engine,
                                SafeModuleMap& safe_modules, std::vector<core::CollectedItem> items,
                                const core::RunPlan& plan,
                                const std::optional<core::PoolSelection>& selection,
                                std::vector<std::string>& notes) {
  // Gathers each item's file part once, sorted by the set, so the probe sees each module a single
  // time.
  std::set<std::string> module_set;
  for (const auto& item : items) {
    module_set.emplace(core::node_id_file_part(item.node_id));
  }
  std::vector<std::string> modules(module_set.begin(), module_set.end());
  // A probe failure ends the whole run before any test starts.
  auto safe = engine.probe_module_safety(safe_modules, context, modules);
  if (!safe) {
    return unexpected(core::EngineError::message(std::move(safe).error()));
  }
  std::vector<core::CollectedItem> safe_items;
  std::vector<core::CollectedItem> other_items;
  for (auto& item : items) {
    // An item whose module is not in the probe's safe set goes to the fork branch; each group
    // keeps its relative order.
    bool is_safe = safe->contains(std::string(core::node_id_file_part(item.node_id)));
    (is_safe ? safe_items : other_items).push_back(std::move(item));
  }
  std::vector<core::TestResult> results;
  if (!safe_items.empty()) {
    // The batch gets the full module list, not only the safe ones; its results come first in the
    // returned list, then the fork branch's.
    auto batch = engine.run_subinterp_batch(context, std::move(safe_items), selection, modules);
    if (!batch) {
      return unexpected(std::move(batch).error());
    }
    // Their tests met a refusal and ran again outside a sub-interpreter: from the next run on
    // they go straight to the fork tier.
    core::mark_modules_unsafe(safe_modules, context.root(), batch->refused_modules);
    results = std::move(batch->results);
  }
  if (!other_items.empty()) {
    auto rest = run_fork_branch(context, engine, std::move(other_items), plan, selection, notes);
    if (!rest) {
      return unexpected(std::move(rest).error());
    }
    results.insert(results.end(), std::make_move_iterator(rest->begin()),
                   std::make_move_iterator(rest->end()));
  }
  return results;
}

}  // namespace

Result<FullRun, core::EngineError> run_full(DaemonContext& context,
                                            const std::optional<core::PoolSelection>& selection,
                                            RunEngine& engine) {
  core::PhaseTimer timer("varnoset-daemon", "run_full");
  auto begun = begin_state_run(context, &timer);
  if (!begun) {
    return unexpected(std::move(begun).error());
  }
  StateRun& run = *begun;
  const std::filesystem::path& root = run.root;
  // Read-only, and let go by the save: what the run needs afterwards is copied out of it.
  const PersistedState& state = *run.state;

  core::RunPlan plan;
  // Any environment change leaves trusted_pure empty, so no record is trusted to skip the fork on
  // this run.
  if (run.environment_changes.empty()) {
    plan.trusted_pure = trusted_pure_set(state, run.changed);
  }
  plan.must_fork = must_fork_set(state);
  plan.durations_us = durations_map(state);
  // What the header says the run learned is what this run planned with, not what it saves: a
  // first run has learned nothing yet.
  const LearnedCounts planned_with = learned_counts(state);
  timer.mark("trusted / must-fork / durations");

  std::vector<std::string> candidates;
  candidates.reserve(run.items.size());
  for (const auto& item : run.items) {
    candidates.push_back(item.node_id);
  }
  timer.mark("collect candidates");

  std::optional<PrefilterOutcome> prefilter;
  // An unparseable keyword expression leaves `prefilter` absent, and then every collected item is
  // run.
  if (selection && !selection->strict_markers && selection->keyword) {
    if (auto expr = core::parse_keyword_expr(*selection->keyword)) {
      ChangeView view(root, state, run.changed, !run.environment_changes.empty());
      prefilter = keyword_prefilter(*expr, candidates, state, view);
      timer.mark(
          format("keyword prefilter: {} of {} candidates decided by the daemon, {} skips replayed",
                 prefilter->decided, candidates.size(), prefilter->replayed.size()));
    }
  }

  std::vector<core::CollectedItem> to_run;
  if (prefilter) {
    // to_run follows collection order, not the order of prefilter->kept.
    std::unordered_set<std::string> kept(prefilter->kept.begin(), prefilter->kept.end());
    for (const auto& item : run.items) {
      if (kept.contains(item.node_id)) {
        to_run.push_back(item);
      }
    }
  } else {
    // run.items is empty after this move, so the later steps read `candidates` and run.collected
    // instead.
    to_run = std::move(run.items);
  }

  const std::vector<std::string> installation = engine.installation_paths(context.python());
  FileSnapshot snapshot = snapshot_files(run, installation);
  // The untouched copy lets apply_safe_module_changes pick out only the verdicts this run changed
  // and apply just those to the state as it is at save time.
  const SafeModuleMap safe_modules_before = state.safe_modules;
  SafeModuleMap safe_modules = state.safe_modules;  // the probe's verdicts land here
  std::vector<core::TestResult> fresh;
  // Nothing left to run means nothing runs: an empty list never stands for "every test" here. A
  // scan that found nothing at all still has the workers' collection run what a conftest's own
  // collector makes.
  if (!to_run.empty() || candidates.empty()) {
    auto ran =
        context.subinterp()
            ? run_subinterp_branch(context, engine, safe_modules, std::move(to_run), plan,
                                   selection, run.notes)
            : run_fork_branch(context, engine, std::move(to_run), plan, selection, run.notes);
    // Returning here skips finish_state_run, so the learned lambda is never applied for a failed
    // run.
    if (!ran) {
      return unexpected(std::move(ran).error());
    }
    fresh = std::move(*ran);
  }
  add_image_installation(context, run, snapshot, installation);
  timer.mark("run");

  // Applied to the state as it is at save time, which may hold another run's records by then.
  auto learned = [&](PersistedState& now) {
    // Built before the merge, so differ_from compares against `now` as it stood before this lambda
    // touched it.
    const MergeSideParts side(now);
    MergeInput merge;
    merge.requested = candidates;
    merge.results = fresh;
    merge.selection_active = is_active(selection);
    merge.collected = &run.collected;
    merge.snapshot = &snapshot;
    bool changed_records = merge_run_into_state(root, now, merge);
    // Probe verdicts are saved with the records; saving them alone spares the next run the probe.
    bool changed_verdicts =
        apply_safe_module_changes(safe_modules_before, safe_modules, now.safe_modules);
    // A true result makes finish_state_run save under SaveWhen::WhenChanged; false leaves the file
    // as it is.
    return changed_records || changed_verdicts || side.differ_from(now);
  };
  finish_state_run(run, learned, SaveWhen::WhenChanged);
  timer.mark("persist");

  FullRun outcome;
  if (prefilter) {
    // The replayed skips go first, and the fresh results are appended after them.
    outcome.results = std::move(prefilter->replayed);
  }
  outcome.results.insert(outcome.results.end(), std::make_move_iterator(fresh.begin()),
                         std::make_move_iterator(fresh.end()));
  // Any note, such as a refused state file or a failed save, leaves `learned` unset.
  if (run.notes.empty()) {
    outcome.learned = planned_with;
  }
  outcome.config = daemon_run_config(context);
  if (context.subinterp()) {
    outcome.config.strategy = core::Strategy::Subinterp;
  }
  // The worker count is capped by the results and kept at least 1: 8 workers with 3 results gives
  // 3, no results gives 1, and 0 workers gives 1.
  const std::size_t n = std::max<std::size_t>(outcome.results.size(), 1);
  outcome.config.workers =
      static_cast<unsigned>(std::min<std::size_t>(std::max(outcome.config.workers, 1U), n));
  outcome.notes = std::move(run.notes);
  return outcome;
}

// Same as the overload above, with python_run_engine() as the engine.
Result<FullRun, core::EngineError> run_full(DaemonContext& context,
                                            const std::optional<core::PoolSelection>& selection) {
  return run_full(context, selection, python_run_engine());
}

}  // namespace varnoset::daemon
