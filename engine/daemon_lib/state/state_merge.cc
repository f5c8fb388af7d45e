#include "engine/daemon_lib/state/state_merge.h"

#include <algorithm>
#include <set>
#include <vector>

#include "engine/core/base/text.h"
#include "engine/core/model/node_id.h"
#include "engine/daemon_lib/state/files_map.h"

namespace varnoset::daemon {
namespace {

// The result ids of the run, sorted, so the results answering one requested id are one range.
class ResultIndex {
 public:
  explicit ResultIndex(std::span<const core::TestResult> results) {
    for (const auto& result : results) {
      ids_.insert(result.node_id);
    }
  }

  bool contains(const std::string& id) const { return ids_.contains(id); }

  // Calls `f(result_id)` for every result id equal to `id` or continuing it.
  template <typename F>
  void for_each_at(const std::string& id, F&& f) const {
    for (auto it = ids_.lower_bound(id); it != ids_.end() && starts_with(*it, id); ++it) {
      if (*it == id || continues_node_id(*it, id)) {
        f(*it);
      }
    }
  }

 private:
  std::set<std::string> ids_;
};

// A requested id is answered by a result under exactly its id, or by one continuing it that no
// more specific requested id reports: a whole-file item does not take the parameter sets of a test
// requested beside it.
bool is_answered(const ResultIndex& index, const std::string& id,
                 const std::unordered_set<std::string>& requested) {
  auto is_requested = [&](std::string_view k) { return requested.contains(std::string(k)); };
  bool answered = false;
  index.for_each_at(id, [&](const std::string& result_id) {
    if (result_id == id || is_variant_of(result_id, id, is_requested)) {
      answered = true;
    }
  });
  return answered;
}

// A test of its own: a requested or collected id, or a variant of one that continues `id`.
bool is_own_test(std::string_view key, std::string_view id,
                 const std::unordered_set<std::string>& requested,
                 const std::unordered_set<std::string>* collected) {
  auto is_test = [&](std::string_view k) {
    std::string text(k);
    return requested.contains(text) || (collected != nullptr && collected->contains(text));
  };
  return is_test(key) || !is_variant_of(key, id, is_test);
}

// Removes the records an answered id leaves behind: the exact record when only variants answered
// (unless `keep_exact`: an unreported id's record is replaced right after), and every variant
// record of the id this run did not report, so a vanished parameter is not replayed for ever.
bool remove_stale_records(PersistedState& state, const std::string& id, const ResultIndex& index,
                          const std::unordered_set<std::string>& requested,
                          const std::unordered_set<std::string>* collected,
                          bool keep_exact = false) {
  bool changed = false;
  if (!keep_exact && !index.contains(id)) {
    changed |= state.tests.erase(id) > 0;
  }
  for (auto it = state.tests.lower_bound(id);
       it != state.tests.end() && starts_with(it->first, id);) {
    const std::string& key = it->first;
    if (continues_node_id(key, id) && !is_own_test(key, id, requested, collected) &&
        !index.contains(key)) {
      it = state.tests.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  return changed;
}

TestRecord merged_record(const core::TestResult& result, const TestRecord* old) {
  TestRecord record;
  record.outcome = to_recorded(result.outcome);
  record.detail = result.detail;
  if (has_unknown_deps(result)) {
    // Nothing ties this outcome to files: with no deps the next plan runs the test again.
  } else if (!result.touched_files.empty()) {
    record.deps = result.touched_files;
  } else if (old != nullptr && !old->deps.empty()) {
    record.deps = old->deps;
  } else if (result.skip_origin) {
    record.deps = {*result.skip_origin};
  }
  if (result.pure) {
    record.pure = result.pure;
  } else if (old != nullptr) {
    record.pure = old->pure;
  }
  record.must_fork = result.must_fork || (old != nullptr && old->must_fork);
  if (!result.keywords.empty()) {
    record.keywords = result.keywords;
  } else if (old != nullptr) {
    record.keywords = old->keywords;
  }
  record.skip_origin = result.skip_origin;
  return record;
}

}  // namespace

bool continues_node_id(std::string_view key, std::string_view id) {
  if (key.size() <= id.size() || !starts_with(key, id)) {
    return false;
  }
  auto rest = key.substr(id.size());
  return rest.front() == '[' || starts_with(rest, "::");
}

bool is_variant_of(std::string_view key, std::string_view id,
                   const std::function<bool(std::string_view)>& is_test) {
  if (!continues_node_id(key, id) || is_test(key)) {
    return false;
  }
  // A class collected beside its methods: "C::m[1]" belongs to "C::m", not to "C".
  for (std::size_t pos = id.size() + 1; pos < key.size(); ++pos) {
    bool boundary = key[pos] == '[' || (key[pos] == ':' && key.substr(pos, 2) == "::");
    if (boundary && is_test(key.substr(0, pos))) {
      return false;
    }
  }
  return true;
}

bool has_unknown_deps(const core::TestResult& result) {
  bool failing = result.outcome == core::Outcome::Failed || result.outcome == core::Outcome::Error;
  return failing && result.touched_files.empty();
}

TestRecord deselected_record(std::string_view node_id, std::span<const std::string> config_files) {
  TestRecord record;
  record.outcome = RecordedOutcome::Deselected;
  record.deps.emplace_back(core::node_id_file_part(node_id));
  record.deps.insert(record.deps.end(), config_files.begin(), config_files.end());
  return record;
}

bool record_duration(PersistedState& state, const std::string& node_id, std::uint64_t us) {
  state.durations.insert_or_assign(node_id, us / 1000);
  return state.durations_us.insert_or_assign(node_id, us).second;
}

bool merge_run_into_state(const std::filesystem::path& root, PersistedState& state,
                          const MergeInput& input) {
  bool changed = false;
  for (const auto& result : input.results) {
    record_duration(state, result.node_id, result.duration_us);
    if (result.must_fork) {
      state.forced_fork.insert(result.node_id);
    }
  }
  auto config = present_config_files(root);

  if (!input.selection_active) {
    std::unordered_set<std::string> requested(input.requested.begin(), input.requested.end());
    ResultIndex index(input.results);
    std::vector<const std::string*> unreported;
    for (const auto& id : input.requested) {
      if (!is_answered(index, id, requested)) {
        // Nothing it reported before is there any more (a whole-file item whose unscanned tests
        // are gone): its variant records go, or they would be grouped with it for ever.
        changed |= remove_stale_records(state, id, index, requested, input.collected, true);
        unreported.push_back(&id);
        continue;
      }
      auto it = state.tests.find(id);
      if (it != state.tests.end() && it->second.outcome == RecordedOutcome::Deselected) {
        state.tests.erase(it);
        changed = true;
      }
      changed |= remove_stale_records(state, id, index, requested, input.collected);
    }
    for (const auto* id : unreported) {
      // The same silence as last time (a whole-file item whose tests all report under ids of
      // their own does so on every run) changes nothing, so a run like the last one saves nothing.
      TestRecord record = deselected_record(*id, config);
      auto it = state.tests.find(*id);
      if (it != state.tests.end() && it->second == record) {
        continue;
      }
      state.tests.insert_or_assign(*id, std::move(record));
      changed = true;
    }
  }

  const auto& results = input.results;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const core::TestResult& result = results[i];
    // A test whose teardown failed after its outcome answers twice in a row, its outcome and then
    // the teardown's error: the first stands for the test in its record, which keeps the
    // teardown's text beside it.
    if (i > 0 && results[i - 1].node_id == result.node_id) {
      continue;
    }
    auto it = state.tests.find(result.node_id);
    const TestRecord* old = it == state.tests.end() ? nullptr : &it->second;
    TestRecord record = merged_record(result, old);
    if (i + 1 < results.size() && results[i + 1].node_id == result.node_id &&
        results[i + 1].outcome == core::Outcome::Error) {
      record.teardown_error = results[i + 1].detail;
    }
    if (old != nullptr && *old == record) {
      continue;
    }
    state.tests.insert_or_assign(result.node_id, std::move(record));
    changed = true;
  }

  if (!input.selection_active) {
    if (input.snapshot != nullptr) {
      rebuild_files_map(root, state, *input.snapshot);
    } else {
      update_files_map(root, state);
    }
  }
  return changed;
}

}  // namespace varnoset::daemon
