#include "engine/daemon_lib/pipeline/plan.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "engine/core/base/text.h"
#include "engine/core/model/node_id.h"
#include "engine/daemon_lib/pipeline/state_run.h"
#include "engine/daemon_lib/state/change_view.h"
#include "engine/daemon_lib/state/dependency.h"
#include "engine/daemon_lib/state/file_snapshot.h"
#include "engine/daemon_lib/state/outcome_cache.h"
#include "engine/daemon_lib/state/state_merge.h"

namespace varnoset::daemon {
namespace {

struct Decision {
  std::vector<std::string> affected;    // collected ids, collection order
  std::vector<std::string> unaffected;  // state keys to replay, plan order
};

Decision decide(const std::vector<core::CollectedItem>& items,
                const std::unordered_set<std::string>& collected, const PersistedState& state,
                ChangeView& view) {
  Decision decision;
  for (const auto& item : items) {
    const std::string& id = item.node_id;
    if (auto exact = state.tests.find(id); exact != state.tests.end()) {
      if (view.settled(id, exact->second)) {
        decision.unaffected.push_back(id);
      } else {
        decision.affected.push_back(id);
      }
      continue;
    }
    // A class collected beside its own methods, or a file's whole-file item beside the file's
    // scanned tests, sees their records among its keys; only the ones it reports itself are its
    // variants, replayed by it and deciding whether it must run.
    auto is_collected = [&](std::string_view k) { return collected.contains(std::string(k)); };
    std::vector<std::string> variants;
    bool settled = true;
    auto cursor = state.tests.lower_bound(id);
    while (auto key = next_variant_key(state, id, cursor, collected)) {
      if (!is_variant_of(*key, id, is_collected)) {
        continue;
      }
      settled = settled && view.settled(*key, state.tests.at(*key));
      variants.push_back(std::move(*key));
    }
    if (variants.empty() || !settled) {
      decision.affected.push_back(id);
      continue;
    }
    for (auto& key : variants) {
      decision.unaffected.push_back(std::move(key));
    }
  }
  return decision;
}

// The records of files the scan does not know as test files (what a conftest's own collector made
// of a YAML file, or of a module python_files does not name), by file: pytest collects them, so a
// run answers for them as for any other test. A file whose records all still hold replays them;
// any other goes into the run as its whole-file item, whose tests pytest's collection then names.
// A file that is gone is collected by nobody, and neither.
void decide_foreign_files(const std::filesystem::path& root,
                          const std::unordered_set<std::string>& scanned_files,
                          const PersistedState& state, ChangeView& view, Decision& decision,
                          std::vector<core::CollectedItem>& foreign_items) {
  struct ForeignFile {
    std::vector<const std::string*> keys;
    bool settled = true;
  };
  std::map<std::string_view, ForeignFile> files;
  // A file's keys mostly come one after the other: its verdict is looked up once per run of them.
  std::string_view last_file;
  bool last_scanned = false;
  for (const auto& [key, record] : state.tests) {
    std::string_view file = core::node_id_file_part(key);
    if (last_file.empty() || file != last_file) {
      last_file = file;
      last_scanned = scanned_files.contains(std::string(file));
    }
    if (last_scanned) {
      continue;
    }
    ForeignFile& foreign = files[file];
    foreign.keys.push_back(&key);
    foreign.settled = foreign.settled && view.settled(key, record);
  }
  for (const auto& [file, foreign] : files) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(root / std::string(file), ec)) {
      continue;
    }
    if (!foreign.settled) {
      decision.affected.emplace_back(file);
      foreign_items.push_back(core::CollectedItem{std::string(file), std::string(file),
                                                  std::nullopt, core::Style::Function});
      continue;
    }
    for (const std::string* key : foreign.keys) {
      decision.unaffected.push_back(*key);
    }
  }
}

// A test of a file the scan does not know depends on the folders from its file's up to the root
// too: a file added there may be one more that the conftest's collector collects, and the scan
// cannot tell, so the tests of that collector run again and pytest's collection finds it. A
// result whose inputs are unknown stays so (it is never settled).
void add_foreign_folders(std::vector<core::TestResult>& fresh,
                         const std::unordered_set<std::string>& scanned_files) {
  for (auto& result : fresh) {
    std::string_view file = core::node_id_file_part(result.node_id);
    if (result.touched_files.empty() || scanned_files.contains(std::string(file))) {
      continue;
    }
    std::string folder(file);
    while (true) {
      auto slash = folder.rfind('/', folder.empty() ? 0 : folder.size() - 2);
      folder = slash == std::string::npos ? std::string("./") : folder.substr(0, slash + 1);
      if (std::find(result.touched_files.begin(), result.touched_files.end(), folder) ==
          result.touched_files.end()) {
        result.touched_files.push_back(folder);
      }
      if (folder == "./") {
        break;
      }
    }
  }
}

// The tests that ran: every test the run answered for (a scanned id, a variant, a test a whole-file
// item or a conftest's collector reported), once each. A test answered twice in a row (its failure,
// then its teardown's error) ran once; a scanned id that reported nothing (a hook deselected it, a
// failure limit stopped the run before it) did not run.
std::uint64_t ran_count(const std::vector<core::TestResult>& fresh) {
  std::uint64_t ran = 0;
  const std::string* previous = nullptr;
  for (const auto& result : fresh) {
    if (previous == nullptr || *previous != result.node_id) {
      ++ran;
    }
    previous = &result.node_id;
  }
  return ran;
}

core::TestResult cache_hit_result(const std::string& id, const CachedOutcome& entry) {
  core::TestResult result;
  result.node_id = id;
  result.outcome = entry.outcome;
  result.detail = entry.detail;
  return result;
}

using CacheHits = std::vector<std::pair<std::string, CachedOutcome>>;

// The affected tests the outcome cache answers, and the ones left to run.
struct CacheSplit {
  std::vector<std::string> run_list;  // decision order
  CacheHits hits;                     // lookup order
};

// Without an outcome cache every affected test runs.
CacheSplit answer_from_cache(const DaemonContext& context, StateRun& run,
                             const std::vector<std::string>& affected, const std::string& version) {
  CacheSplit split;
  if (!context.cache_dir()) {
    split.run_list = affected;
    return split;
  }
  const std::filesystem::path cache_dir(*context.cache_dir());
  for (const auto& id : affected) {
    auto record = run.state->tests.find(id);
    std::optional<CachedOutcome> hit;
    // A deselected record has no outcome of its own to stand for (a whole-file item whose tests
    // all report under their own ids): the cache never answers for it, as the replay does not.
    // Nor for a test whose teardown failed too: an entry holds one answer, and pytest gave two.
    if (record != run.state->tests.end() && record->second.outcome != RecordedOutcome::Deselected &&
        !record->second.teardown_error) {
      hit = lookup_cached_outcome(run.root, cache_dir, version, id, record->second, run.notes);
    }
    if (hit) {
      split.hits.emplace_back(id, std::move(*hit));
    } else {
      split.run_list.push_back(id);
    }
  }
  return split;
}

// Runs the tests of `run_list` (their collected items move out of `run.items`) and stores what
// they gave in the outcome cache.
Result<std::vector<core::TestResult>, core::EngineError> run_left_over(
    DaemonContext& context, RunEngine& engine, StateRun& run,
    const std::vector<std::string>& run_list, const std::string& version, FileSnapshot& snapshot,
    std::unordered_set<std::string> answered) {
  if (run_list.empty()) {
    return std::vector<core::TestResult>();
  }
  std::unordered_set<std::string> wanted(run_list.begin(), run_list.end());
  std::vector<core::CollectedItem> to_run;
  for (auto& item : run.items) {
    if (wanted.contains(item.node_id)) {
      to_run.push_back(std::move(item));
    }
  }
  RunItemsRequest request;
  request.plan.must_fork = must_fork_set(*run.state);
  request.plan.durations_us = durations_map(*run.state);
  request.plan.answered = std::move(answered);
  request.items = std::move(to_run);
  request.notes = &run.notes;
  auto ran = engine.run_items(context, std::move(request));
  if (!ran) {
    return unexpected(std::move(ran).error());
  }
  if (context.cache_dir()) {
    store_cached_outcomes(run.root, *context.cache_dir(), version, *ran, &snapshot);
  }
  return ran;
}

// Folds the cache hits and the fresh results into the state as it is at save time, which may hold
// another run's records by then.
// True when the state now holds something the next run reads that it did not hold before: a run
// like the last one teaches nothing, and then the file is left as it is.
bool learn_from_run(PersistedState& now, const StateRun& run, const CacheSplit& split,
                    const std::vector<core::TestResult>& fresh, const FileSnapshot& snapshot) {
  const MergeSideParts side(now);
  bool changed = false;
  for (const auto& [id, entry] : split.hits) {
    auto record = now.tests.find(id);
    if (record == now.tests.end()) {
      continue;
    }
    TestRecord hit = record->second;
    hit.outcome = to_recorded(entry.outcome);
    hit.detail = entry.detail;
    hit.pure = true;
    hit.keywords.clear();
    hit.skip_origin.reset();
    hit.teardown_error.reset();
    if (hit != record->second) {
      record->second = std::move(hit);
      changed = true;
    }
  }
  if (split.run_list.empty()) {
    rebuild_files_map(run.root, now, snapshot);
    return changed || side.differ_from(now);
  }
  MergeInput merge;
  merge.requested = split.run_list;
  merge.results = fresh;
  merge.collected = &run.collected;
  merge.snapshot = &snapshot;
  changed |= merge_run_into_state(run.root, now, merge);
  return changed || side.differ_from(now);
}

}  // namespace

std::optional<std::string> next_variant_key(
    const PersistedState& state, const std::string& id,
    std::map<std::string, TestRecord>::const_iterator& cursor,
    const std::unordered_set<std::string>& collected) {
  for (; cursor != state.tests.end() && starts_with(cursor->first, id); ++cursor) {
    const std::string& key = cursor->first;
    if (continues_node_id(key, id) && !collected.contains(key)) {
      ++cursor;
      return key;
    }
  }
  return std::nullopt;
}

std::vector<core::TestResult> replayed_results(const std::string& key, const TestRecord& record) {
  std::vector<core::TestResult> results;
  if (record.outcome == RecordedOutcome::Deselected) {
    return results;
  }
  core::TestResult result;
  result.node_id = key;
  result.outcome = static_cast<core::Outcome>(static_cast<int>(record.outcome) - 1);
  result.detail = record.detail;
  results.push_back(std::move(result));
  if (record.teardown_error) {
    core::TestResult teardown;
    teardown.node_id = key;
    teardown.outcome = core::Outcome::Error;
    teardown.detail = *record.teardown_error;
    results.push_back(std::move(teardown));
  }
  return results;
}

std::unordered_set<std::string> must_fork_set(const PersistedState& state) {
  std::unordered_set<std::string> ids;
  for (const auto& [id, record] : state.tests) {
    if (record.must_fork) {
      ids.insert(id);
    }
  }
  return ids;
}

std::unordered_map<std::string, std::uint64_t> durations_map(const PersistedState& state) {
  auto us = recorded_durations_us(state);
  return {us.begin(), us.end()};
}

Result<PlannedRun, core::EngineError> plan_and_run(DaemonContext& context, RunEngine& engine) {
  auto begun = begin_state_run(context);
  if (!begun) {
    return unexpected(std::move(begun).error());
  }
  StateRun& run = *begun;
  ChangeView view(run.root, *run.state, run.changed, !run.environment_changes.empty());
  Decision decision = decide(run.items, run.collected, *run.state, view);
  std::unordered_set<std::string> scanned_files;
  for (const auto& item : run.items) {
    scanned_files.emplace(core::node_id_file_part(item.node_id));
  }
  std::vector<core::CollectedItem> foreign_items;
  decide_foreign_files(run.root, scanned_files, *run.state, view, decision, foreign_items);
  for (auto& item : foreign_items) {
    run.items.push_back(std::move(item));
  }

  PlannedRun planned;
  for (const auto& key : decision.unaffected) {
    for (auto& result : replayed_results(key, run.state->tests.at(key))) {
      planned.results.push_back(std::move(result));
    }
  }
  planned.cached = planned.results.size();
  if (decision.affected.empty()) {
    // Nothing can have changed an outcome: no process starts and the state file is left alone.
    planned.notes = std::move(run.notes);
    return planned;
  }

  const std::vector<std::string> installation = engine.installation_paths(context.python());
  // The cache's entries are named with the installation as it is now, beside the interpreter's
  // version: an outcome taken before a library was patched in place is not answered after it.
  const std::string version =
      engine.python_version(context.python()) + " " + installation_digest(*run.state, installation);
  CacheSplit split = answer_from_cache(context, run, decision.affected, version);
  for (const auto& [id, entry] : split.hits) {
    planned.results.push_back(cache_hit_result(id, entry));
  }
  planned.cached += split.hits.size();

  // A whole-file item runs every test of its file that no item of this run names, and so does a
  // conftest's own collector: the tests answered above are not run again where the run knows them
  // in time, and where it does not, their answer stands and the fresh copy is dropped, so that each
  // test is reported once and the file item settles again.
  std::unordered_set<std::string> answered;
  answered.reserve(planned.results.size());
  for (const auto& result : planned.results) {
    answered.insert(result.node_id);
  }
  FileSnapshot snapshot = snapshot_files(run, installation);
  auto ran = run_left_over(context, engine, run, split.run_list, version, snapshot, answered);
  if (!ran) {
    return unexpected(std::move(ran).error());
  }
  std::vector<core::TestResult> fresh = std::move(ran).value();
  add_image_installation(context, run, snapshot, installation);
  std::erase_if(fresh, [&](const core::TestResult& r) { return answered.contains(r.node_id); });
  add_foreign_folders(fresh, scanned_files);
  // Applied to the state as it is at save time, which may hold another run's records by then.
  finish_state_run(
      run, [&](PersistedState& now) { return learn_from_run(now, run, split, fresh, snapshot); },
      SaveWhen::WhenChanged);

  planned.ran = ran_count(fresh);  // before the results move out of `fresh`
  planned.results.insert(planned.results.end(), std::make_move_iterator(fresh.begin()),
                         std::make_move_iterator(fresh.end()));
  planned.notes = std::move(run.notes);
  return planned;
}

Result<PlannedRun, core::EngineError> plan_and_run(DaemonContext& context) {
  return plan_and_run(context, python_run_engine());
}

}  // namespace varnoset::daemon
