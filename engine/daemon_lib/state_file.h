// The state file ".varnoset-state.json" in the project root: what the system remembers between runs
// (file hashes, one TestRecord per test, module-safety verdicts, durations, tests that must fork).
// PersistedState is its in-memory form; both programs read it with load_persisted_state and write
// it with save_state / write_state_file, as compact JSON with every map sorted bytewise.
#pragma once

#include "engine/core/base/io_error.h"
#include "engine/core/base/result.h"
#include "engine/core/model/outcome.h"
#include "engine/core/workers/safe_set_cache.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace varnoset::daemon {

inline constexpr std::string_view kStateFileName = ".varnoset-state.json";

// A test's last recorded outcome: an Outcome, or Deselected for a test that was requested but not
// selected.
enum class RecordedOutcome { Deselected, Passed, Failed, Skipped, XFail, XPass, Error };

// "deselected", "passed", "failed", "skipped", "xfail", "xpass", "error".
std::string_view to_text(RecordedOutcome outcome);
// Exactly "deselected" is Deselected; anything else reads as an Outcome name (unknown names:
// Error).
RecordedOutcome recorded_outcome_from_str(std::string_view name);
RecordedOutcome to_recorded(core::Outcome outcome);

struct TestRecord {
  RecordedOutcome outcome = RecordedOutcome::Error;
  std::string detail;
  std::vector<std::string> deps;  // recorded order; relative paths are relative to the root
  std::optional<bool> pure;       // unset: no verdict
  bool must_fork = false;
  std::vector<std::string> keywords;
  std::optional<std::string> skip_origin;

  bool operator==(const TestRecord&) const = default;
};

// The module-safety verdicts share their record and codec with the safe-set cache file.
using core::SafeModule;
using core::SafeModuleMap;

struct PersistedState {
  std::map<std::string, std::string> files;  // path or config file name -> hash text or "missing"
  std::map<std::string, TestRecord> tests;   // node id -> record
  SafeModuleMap safe_modules;
  std::map<std::string, std::uint64_t> durations;  // node id -> milliseconds
  std::set<std::string> forced_fork;

  bool operator==(const PersistedState&) const = default;
};

// root / ".varnoset-state.json".
std::filesystem::path state_file_path(const std::filesystem::path& root);

// The compact JSON text of the state, keys in declared order, "durations" and "forced_fork" only
// when not empty. The empty state is {"files":{},"tests":{},"safe_modules":{}}.
std::string serialize_state(const PersistedState& state);

// A safe-module map as a JSON object: {"module":{"hash":"...","safe":true},...}.
using core::append_safe_module_map;

// Parses a state file's text. Any problem anywhere rejects the whole text, with the reader's
// message.
Result<PersistedState, std::string> parse_persisted_state(std::string_view text);

// Reads a safe-module map from one JSON value's text (as the safe-set cache and the state file hold
// it): an object of module -> {"hash","safe"} or [hash, safe].
using core::parse_safe_module_map;

// Never fails: a missing, unreadable or damaged file is the empty state.
PersistedState load_persisted_state(const std::filesystem::path& path);

// Writes the state to a temporary file beside `path` and renames it over `path`, so a reader sees
// either the old file or the new one whole, and a failed write leaves the old file in place.
Result<void, IoError> write_state_file(const PersistedState& state,
                                       const std::filesystem::path& path);

// write_state_file; a failure prints "varnoset: warning: state not saved to {}: {} — ..." on stderr
// and is otherwise swallowed: the caller's run goes on.
void save_state(const PersistedState& state, const std::filesystem::path& path);

}  // namespace varnoset::daemon
