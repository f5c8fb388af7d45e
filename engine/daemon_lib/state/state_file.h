// The state file ".varnoset-state.json" in the project root: what the system remembers between runs
// (file hashes, one TestRecord per test, module-safety verdicts, durations, tests that must fork).
// PersistedState is its in-memory form; both programs read it with load_persisted_state and save
// it with update_state_file (under the lock beside it), as compact JSON with every map sorted
// bytewise.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/base/io_error.h"
#include "engine/core/base/result.h"
#include "engine/core/model/outcome.h"
#include "engine/core/sys/atomic_file.h"
#include "engine/core/workers/safe_set_cache.h"

namespace varnoset::daemon {

class StateMemo;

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
  // A failed test whose fixture teardown failed too: the teardown's error text, which pytest
  // reports as an error of its own beside the failure (and a replay does too).
  std::optional<std::string> teardown_error;

  bool operator==(const TestRecord&) const = default;
};

// The module-safety verdicts share their record and codec with the safe-set cache file.
using core::SafeModule;
using core::SafeModuleMap;

// The tests a test file's whole-file item ran (those the scan does not see), as pytest named them,
// with the file's hash text when they ran: a later run trusts them only while the file still has
// that hash, and then runs them as items of their own.
struct KnownTests {
  std::string hash;
  std::vector<std::string> ids;  // the order pytest ran them in

  bool operator==(const KnownTests&) const = default;
};

struct PersistedState {
  std::map<std::string, std::string> files;  // path or config file name -> hash text or "missing"
  std::map<std::string, TestRecord> tests;   // node id -> record
  SafeModuleMap safe_modules;
  std::map<std::string, std::uint64_t> durations;  // node id -> milliseconds
  std::set<std::string> forced_fork;
  std::map<std::string, KnownTests> known;  // test file -> the tests only its whole-file item sees
  // node id -> microseconds, beside "durations" (which keeps whole milliseconds for older
  // readers). A test missing here was timed by an older writer: its milliseconds stand for it.
  std::map<std::string, std::uint64_t> durations_us = {};

  bool operator==(const PersistedState&) const = default;
};

// root / ".varnoset-state.json".
std::filesystem::path state_file_path(const std::filesystem::path& root);

// The compact JSON text of the state, keys in declared order except "durations_us", which comes
// right after "durations"; "durations", "durations_us", "forced_fork" and "known" only when not
// empty. The empty state is {"files":{},"tests":{},"safe_modules":{}}.
std::string serialize_state(const PersistedState& state);

// Every recorded duration in microseconds: "durations_us" where it has the test, else the
// test's milliseconds from "durations" times 1000.
std::map<std::string, std::uint64_t> recorded_durations_us(const PersistedState& state);

// What a run's header says the state has learned: the tests it forks (records that must fork and
// the forced_fork set, each id once) and the tests it has a duration for.
struct LearnedCounts {
  std::uint64_t must_fork = 0;
  std::uint64_t durations = 0;
  bool operator==(const LearnedCounts&) const = default;
};
LearnedCounts learned_counts(const PersistedState& state);

// A safe-module map as a JSON object: {"module":{"hash":"...","safe":true},...}.
using core::append_safe_module_map;

// Parses a state file's text. Any problem anywhere rejects the whole text, with the reader's
// message.
Result<PersistedState, std::string> parse_persisted_state(std::string_view text);

// Reads a safe-module map from one JSON value's text (as the safe-set cache and the state file hold
// it): an object of module -> {"hash","safe"} or [hash, safe].
using core::parse_safe_module_map;

// The largest state file read: 1 GiB. A suite of a million tests with long failure details stays
// far below it, while a file planted to exhaust memory (or a link to an endless device) is refused
// before it is read.
inline constexpr std::uint64_t kStateFileMaxBytes = std::uint64_t{1} << 30;

// What the state read from a file holds per JSON value at most, besides the bytes of its texts: a
// text's own 32 bytes, or its share of a record and of the map node that holds it. A file whose
// values would cost more than 10 times its size this way is refused unread (see json_budget.h).
inline constexpr std::uint64_t kStateBytesPerValue = 48;

// Appends `note` unless `notes` already holds it: both loads of one run (its start and its save)
// may meet the same refused file, and a failed save is worded the same each time.
void add_note_once(std::vector<std::string>& notes, std::string note);

// Never fails: a missing, unreadable or damaged file is the empty state. A file that is not a
// regular file or is larger than kStateFileMaxBytes is also the empty state, and adds one warning
// naming it to `notes` (a note already there is not added twice).
PersistedState load_persisted_state(const std::filesystem::path& path,
                                    std::vector<std::string>& notes);
// The same, dropping the warning: for tests and tools that look at a file they wrote themselves.
PersistedState load_persisted_state(const std::filesystem::path& path);

// Reads the file like load_persisted_state (the same files give the empty state, with the same
// notes) but leaves every record's deps empty. For callers that only plan from must-fork flags and
// durations: a learned state's deps are most of its bytes and most of the time it takes to read.
PersistedState load_state_outline(const std::filesystem::path& path,
                                  std::vector<std::string>& notes);

// Writes the state to a temporary file beside `path` and renames it over `path`, so a reader sees
// either the old file or the new one whole, and a failed write leaves the old file in place. The
// directory of `path` is the project root: a symbolic link leading out of it is not written
// through (WriteError::Kind::LeavesRoot).
Result<void, core::WriteError> write_state_file(const PersistedState& state,
                                                const std::filesystem::path& path);

// The note for a failed write of the state file at `path`: "{} not written — {}" for a file that
// is not ours to replace (a symbolic link, a file we cannot read), else "warning: state not saved
// to {}: {} — the next run repeats what this one learned". Programs print notes as "varnoset: {}".
std::string save_failure_note(const std::filesystem::path& path, const core::WriteError& error);

// The lock file beside the state file: path + ".lock" (".varnoset-state.json.lock"). Its content
// means nothing; it exists so that runs can take turns at saving.
std::filesystem::path state_lock_path(const std::filesystem::path& path);

// What a run learned, as a change to apply to the state; returns true when a record changed.
using StateChange = std::function<bool(PersistedState&)>;

enum class SaveWhen { Always, WhenChanged };

// How long a save waits for another process to let go of the state lock. A holder that stays
// longer (a run stopped with ^Z, a hung process) costs this run its save, never its results.
inline constexpr std::chrono::milliseconds kStateLockWait{10000};

// Saves a run's learning without losing another run's: under the lock beside the state file,
// reads the file as it is now (another run may have saved since this one loaded it), applies
// `change` to that, writes the result (always, or only when `change` says a record changed) and
// releases the lock. The lock is held only for this, never during a run; when another process
// keeps it past `lock_wait` nothing is written (Busy). A state file that is a symbolic link, or
// leads out of the project, is never written, and then not even the lock file is created; one that
// exists but cannot be read is never replaced (Unreadable). A read warning is added to `notes`; a
// failed or refused write is returned for the caller to word. True when written. With a `memo`,
// the file is read only when the memo's copy is not current, and what is written is kept in it.
Result<bool, core::WriteError> update_state_file(
    const std::filesystem::path& path, const StateChange& change, SaveWhen when,
    std::vector<std::string>& notes, std::chrono::milliseconds lock_wait = kStateLockWait,
    StateMemo* memo = nullptr);

}  // namespace varnoset::daemon
