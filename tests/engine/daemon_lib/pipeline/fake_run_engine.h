// FakeRunEngine: a RunEngine that runs no Python. It answers each item it is handed from a script
// (node id -> results) or, by default, with a pass (nothing for a whole-file item) that touched the
// item's own file plus the dependencies set for it, and records every call so pipeline tests can
// see what ran.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/core/model/test_result.h"
#include "engine/daemon_lib/pipeline/collection_cache.h"
#include "engine/daemon_lib/pipeline/run_engine.h"

namespace varnoset::daemon::testing {

inline core::TestResult passed(std::string id, std::vector<std::string> touched,
                               std::vector<std::string> keywords = {}) {
  core::TestResult r;
  r.node_id = std::move(id);
  r.outcome = core::Outcome::Passed;
  r.touched_files = std::move(touched);
  r.pure = true;
  r.keywords = std::move(keywords);
  return r;
}

class FakeRunEngine final : public RunEngine {
 public:
  // Results for one id; an id without a script passes, touching its file and `deps[id]`.
  std::map<std::string, std::vector<core::TestResult>> script;
  std::map<std::string, std::vector<std::string>> deps;
  // Runs after the items are chosen and before the results are returned (a mid-run edit).
  std::function<void()> during_run;
  std::optional<core::EngineError> fail_with;

  // What each run_items call was handed.
  std::vector<std::vector<std::string>> runs;
  std::vector<RunItemsRequest> requests;
  int version_calls = 0;
  int probe_calls = 0;
  std::set<std::string> safe_modules;
  std::vector<std::vector<std::string>> subinterp_runs;
  // The run modules each sub-interpreter batch was given, and what every batch says was refused.
  std::vector<std::vector<std::string>> subinterp_run_modules;
  std::vector<std::string> refused_modules;

  Result<std::vector<core::TestResult>, core::EngineError> run_items(
      DaemonContext& context, RunItemsRequest request) override {
    std::vector<core::CollectedItem> items;
    if (request.items) {
      items = *request.items;
    } else {
      auto collected = collect_items_cached(context);
      if (!collected) {
        return unexpected(std::move(collected).error());
      }
      items = std::move(*collected);
    }
    if (request.node_ids) {
      std::set<std::string> wanted(request.node_ids->begin(), request.node_ids->end());
      std::erase_if(
          items, [&](const core::CollectedItem& item) { return !wanted.contains(item.node_id); });
    }
    std::vector<std::string> ids;
    for (const auto& item : items) {
      ids.push_back(item.node_id);
    }
    runs.push_back(ids);
    requests.push_back(request);
    if (during_run) {
      during_run();
    }
    if (fail_with) {
      return unexpected(*fail_with);
    }
    return answer(items);
  }

  std::string python_version(const std::string&) override {
    ++version_calls;
    return "3.11.2";
  }

  Result<std::set<std::string>, std::string> probe_module_safety(
      SafeModuleMap& map, const DaemonContext&, const std::vector<std::string>& modules) override {
    ++probe_calls;
    std::set<std::string> safe;
    for (const auto& module : modules) {
      bool is_safe = safe_modules.contains(module);
      map[module] = SafeModule{"probed#2", is_safe};
      if (is_safe) {
        safe.insert(module);
      }
    }
    return safe;
  }

  Result<core::SubinterpBatch, core::EngineError> run_subinterp_batch(
      const DaemonContext&, std::vector<core::CollectedItem> items,
      const std::optional<core::PoolSelection>&,
      const std::vector<std::string>& run_modules) override {
    std::vector<std::string> ids;
    for (const auto& item : items) {
      ids.push_back(item.node_id);
    }
    subinterp_runs.push_back(ids);
    subinterp_run_modules.push_back(run_modules);
    return core::SubinterpBatch{answer(items), refused_modules};
  }

  std::vector<std::string> all_run_ids() const {
    std::vector<std::string> all;
    for (const auto& run : runs) {
      all.insert(all.end(), run.begin(), run.end());
    }
    return all;
  }

 private:
  std::vector<core::TestResult> answer(const std::vector<core::CollectedItem>& items) {
    std::vector<core::TestResult> results;
    for (const auto& item : items) {
      if (auto scripted = script.find(item.node_id); scripted != script.end()) {
        results.insert(results.end(), scripted->second.begin(), scripted->second.end());
        continue;
      }
      if (core::is_file_item_id(item.node_id)) {
        continue;  // as a worker answers a file whose every test the scan saw: with no variant
      }
      std::vector<std::string> touched = {item.path};
      auto extra = deps.find(item.node_id);
      if (extra != deps.end()) {
        touched.insert(touched.end(), extra->second.begin(), extra->second.end());
      }
      std::sort(touched.begin(), touched.end());
      auto last = item.node_id.rfind("::");
      results.push_back(passed(item.node_id, touched, {item.node_id.substr(last + 2)}));
    }
    return results;
  }
};

}  // namespace varnoset::daemon::testing
