#include "engine/daemon_lib/state/keyword_prefilter.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/core/model/node_id.h"

namespace varnoset::daemon {
namespace {

using Group = std::vector<std::pair<const std::string*, const TestRecord*>>;

core::TestResult replayed_skip(const std::string& key, const TestRecord& record,
                               const std::string& candidate) {
  core::TestResult result;
  result.node_id = key;
  result.outcome = core::Outcome::Skipped;
  result.detail = record.detail;
  result.skip_origin = record.skip_origin;
  result.expanded = key != candidate;
  return result;
}

// Every record of a test in the file of whole-file item `candidate` is settled (a candidate that
// is not a whole-file item has nothing more to check).
bool file_tests_settled(const std::string& candidate, const PersistedState& state,
                        ChangeView& view) {
  if (!core::is_file_item_id(candidate)) {
    return true;
  }
  std::string prefix = candidate + "::";
  for (auto it = state.tests.lower_bound(prefix);
       it != state.tests.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    if (!view.settled(it->first, it->second)) {
      return false;
    }
  }
  return true;
}

}  // namespace

PrefilterOutcome keyword_prefilter(const core::KeywordExpr& expr,
                                   const std::vector<std::string>& candidates,
                                   const PersistedState& state, ChangeView& view) {
  std::unordered_set<std::string> candidate_set(candidates.begin(), candidates.end());
  std::unordered_map<std::string, Group> groups;
  for (const auto& [key, record] : state.tests) {
    if (auto candidate = core::attach_to_candidate(key, candidate_set)) {
      groups[*candidate].emplace_back(&key, &record);
    }
  }

  PrefilterOutcome outcome;
  for (const auto& candidate : candidates) {
    auto found = groups.find(candidate);
    if (found == groups.end() || found->second.empty() || state.files.empty()) {
      outcome.kept.push_back(candidate);
      continue;
    }
    const Group& group = found->second;
    bool settled = std::all_of(group.begin(), group.end(), [&](const auto& entry) {
      return view.settled(*entry.first, *entry.second);
    });
    if (!settled) {
      outcome.kept.push_back(candidate);
      continue;
    }
    // A test that gave nothing when it ran unselected gives nothing under a selection either (a
    // whole-file item whose file holds no test the scan missed), while nothing its file's tests
    // depend on changed: its own record names only its file, and a helper that file imports may
    // start generating a test.
    bool all_deselected = std::all_of(group.begin(), group.end(), [](const auto& entry) {
      return entry.second->outcome == RecordedOutcome::Deselected;
    });
    if (all_deselected && !file_tests_settled(candidate, state, view)) {
      outcome.kept.push_back(candidate);
      continue;
    }
    if (all_deselected) {
      ++outcome.decided;
      continue;
    }
    bool all_keyworded = std::all_of(group.begin(), group.end(), [](const auto& entry) {
      return !entry.second->keywords.empty();
    });
    if (all_keyworded) {
      bool matched = std::any_of(group.begin(), group.end(), [&](const auto& entry) {
        return core::expr_matches(expr, entry.second->keywords);
      });
      if (matched) {
        outcome.kept.push_back(candidate);
      } else {
        ++outcome.decided;
      }
      continue;
    }
    bool all_skips = std::all_of(group.begin(), group.end(), [](const auto& entry) {
      return entry.second->outcome == RecordedOutcome::Skipped &&
             entry.second->skip_origin.has_value() && !entry.second->teardown_error;
    });
    if (all_skips) {
      for (const auto& [key, record] : group) {
        outcome.replayed.push_back(replayed_skip(*key, *record, candidate));
      }
      ++outcome.decided;
      continue;
    }
    outcome.kept.push_back(candidate);
  }
  return outcome;
}

}  // namespace varnoset::daemon
