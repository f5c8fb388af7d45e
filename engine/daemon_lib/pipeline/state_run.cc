/*
 * Frames a run that is backed by the persisted state. begin_state_run collects items, loads the
 * state through the context's memo and hashes the known files to find the changed ones.
 * snapshot_files and add_image_installation then build the file snapshot the merge records.
 * finish_state_run saves the change under the lock and reports failure as a note.
 * apply_safe_module_changes carries one probe's verdict differences over to another map.
 */
#include "engine/daemon_lib/pipeline/state_run.h"

#include <utility>

#include "engine/daemon_lib/pipeline/collection_cache.h"
#include "engine/daemon_lib/state/dependency.h"
#include "engine/daemon_lib/state/files_map.h"

namespace varnoset::daemon {

Result<StateRun, core::EngineError> begin_state_run(DaemonContext& context,
                                                    core::PhaseTimer* timer) {
  StateRun run;
  run.root = std::filesystem::path(context.root());
  auto items = collect_items_cached(context);
  if (!items) {
    return unexpected(std::move(items).error());
  }
  run.items = std::move(*items);
  for (const auto& item : run.items) {
    run.collected.insert(item.node_id);
  }
  run.state_path = state_file_path(run.root);
  // The memo is the context's own, so the save in finish_state_run refreshes the same copy that
  // the next run loads through.
  run.memo = &context.state_memo;
  run.state = run.memo->load(run.state_path, run.notes);
  if (timer != nullptr) {
    timer->mark("load state");
  }
  // The files are hashed against the loaded state, and environment_changes then looks only at the
  // files that differ.
  run.now = current_file_hashes(run.root, *run.state);
  run.changed = changed_files(*run.state, run.now);
  run.environment_changes = environment_changes(*run.state, run.changed);
  if (!run.environment_changes.empty()) {
    add_note_once(run.notes, environment_note(run.environment_changes));
  }
  if (timer != nullptr) {
    timer->mark("hash known files");
  }
  return run;
}

FileSnapshot snapshot_files(StateRun& run, const std::vector<std::string>& installation) {
  // run.now is moved out here, so it is empty afterwards and the snapshot can be taken only once
  // per run.
  return take_file_snapshot(run.root, std::move(run.now), installation);
}

void add_image_installation(const DaemonContext& context, const StateRun& run,
                            FileSnapshot& snapshot, const std::vector<std::string>& installation) {
  const auto below = [&](const std::string& path) {
    for (const auto& dir : installation) {
      // The path must be strictly longer than the directory and continue with '/'. So "/usr/lib"
      // matches "/usr/lib/x.py", but not "/usr/lib2/x.py" and not "/usr/lib" itself.
      if (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/') {
        return true;
      }
    }
    return false;
  };
  const auto add = [&](const std::string& path) {
    // Environment keys are the path with a leading "@". A key that is already present is skipped,
    // so a file added from the image is not read again in the state pass.
    std::string key = "@" + path;
    if (snapshot.environment.contains(key)) {
      return;
    }
    auto text = dependency_text(context.root(), key);
    // A file whose text is missing or whose hash is kMissingHash is left out, so a library file
    // that was removed drops from the environment.
    if (text && *text != kMissingHash) {
      snapshot.environment.emplace(std::move(key), std::move(*text));
    }
  };
  if (context.warm_pool) {
    for (const auto& input : context.warm_pool->inputs()) {
      if (!input.path.empty() && input.path.front() == '/' && below(input.path)) {
        add(input.path);
      }
    }
  }
  if (run.state) {
    for (const auto& [key, text] : run.state->files) {
      // The "@" is stripped before the directory test and before adding.
      if (dependency_kind(key) == DependencyKind::Installation && below(key.substr(1))) {
        add(key.substr(1));
      }
    }
  }
}

bool finish_state_run(StateRun& run, const StateChange& change, SaveWhen when) {
  run.state.reset();
  auto saved = update_state_file(run.state_path, change, when, run.notes, kStateLockWait, run.memo);
  if (!saved) {
    // A failed save becomes a note and is reported as not saved, not as an error.
    add_note_once(run.notes, save_failure_note(run.state_path, saved.error()));
    return false;
  }
  return *saved;
}

bool apply_safe_module_changes(const SafeModuleMap& before, const SafeModuleMap& after,
                               SafeModuleMap& target) {
  bool changed = false;
  for (const auto& [module, verdict] : after) {
    auto old = before.find(module);
    // A module whose verdict this probe left unchanged is not touched, so whatever target holds
    // for it stays as it is.
    if (old != before.end() && old->second == verdict) {
      continue;
    }
    // Another run may have saved the same verdict first: that is no change to save again.
    auto [held, added] = target.try_emplace(module, verdict);
    if (added || held->second != verdict) {
      held->second = verdict;
      changed = true;
    }
  }
  for (const auto& [module, verdict] : before) {
    if (!after.contains(module)) {
      // The erase comes first in the expression, so it runs even when changed is already true.
      changed = target.erase(module) > 0 || changed;
    }
  }
  return changed;
}

}  // namespace varnoset::daemon
