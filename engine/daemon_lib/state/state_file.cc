#include "engine/daemon_lib/state/state_file.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "engine/core/base/text.h"
#include "engine/core/json/json_budget.h"
#include "engine/core/json/json_record.h"
#include "engine/core/json/json_scanner.h"
#include "engine/core/model/test_result.h"
#include "engine/core/sys/atomic_file.h"
#include "engine/core/sys/file_lock.h"
#include "engine/core/sys/regular_file.h"
#include "engine/daemon_lib/state/json_writer.h"
#include "engine/daemon_lib/state/state_memo.h"

namespace varnoset::daemon {
namespace {

void append_record(std::string& out, const TestRecord& record) {
  out += '{';
  append_json_key(out, "outcome", true);
  append_json_string_lossy(out, to_text(record.outcome));
  append_json_key(out, "detail");
  append_json_string_lossy(out, record.detail);
  append_json_key(out, "deps");
  append_json_string_array(out, record.deps);
  append_json_key(out, "pure");
  out += !record.pure ? "null" : (*record.pure ? "true" : "false");
  append_json_key(out, "must_fork");
  out += record.must_fork ? "true" : "false";
  if (!record.keywords.empty()) {
    append_json_key(out, "keywords");
    append_json_string_array(out, record.keywords);
  }
  if (record.skip_origin) {
    append_json_key(out, "skip_origin");
    append_json_string_lossy(out, *record.skip_origin);
  }
  if (record.teardown_error) {
    append_json_key(out, "teardown_error");
    append_json_string_lossy(out, *record.teardown_error);
  }
  out += '}';
}

using core::JsonError;
using core::JsonValue;

constexpr core::JsonField kStateFields[] = {
    {"files", true},        {"tests", true},  {"safe_modules", false}, {"durations", false},
    {"forced_fork", false}, {"known", false}, {"durations_us", false}};
constexpr core::JsonField kKnownFields[] = {{"hash", true}, {"ids", true}};
constexpr core::JsonField kRecordFields[] = {
    {"outcome", true},    {"detail", true},    {"deps", true},         {"pure", false},
    {"must_fork", false}, {"keywords", false}, {"skip_origin", false}, {"teardown_error", false}};

// `V` is JsonValue when the caller is done with the value: its texts are taken, not copied.
template <typename V>
Result<TestRecord, JsonError> read_record(V& value) {
  TestRecord record;
  auto read = core::read_json_record(value, {"TestRecord", kRecordFields},
                                     [&](std::size_t index, V& field) -> Result<void, JsonError> {
                                       switch (index) {
                                         case 0: {
                                           auto name = core::json_string_of(field);
                                           VARNOSET_TRY(name);
                                           record.outcome = recorded_outcome_from_str(*name);
                                           break;
                                         }
                                         case 1: {
                                           auto detail = core::json_string_of(field);
                                           VARNOSET_TRY(detail);
                                           record.detail = std::move(*detail);
                                           break;
                                         }
                                         case 2: {
                                           auto deps = core::json_string_list_of(field);
                                           VARNOSET_TRY(deps);
                                           record.deps = std::move(*deps);
                                           break;
                                         }
                                         case 3: {
                                           if (field.is_null()) {
                                             record.pure.reset();
                                             break;
                                           }
                                           auto pure = core::json_bool(field);
                                           VARNOSET_TRY(pure);
                                           record.pure = *pure;
                                           break;
                                         }
                                         case 4: {
                                           auto must_fork = core::json_bool(field);
                                           VARNOSET_TRY(must_fork);
                                           record.must_fork = *must_fork;
                                           break;
                                         }
                                         case 5: {
                                           auto keywords = core::json_string_list_of(field);
                                           VARNOSET_TRY(keywords);
                                           record.keywords = std::move(*keywords);
                                           break;
                                         }
                                         case 6: {
                                           if (field.is_null()) {
                                             record.skip_origin.reset();
                                             break;
                                           }
                                           auto origin = core::json_string_of(field);
                                           VARNOSET_TRY(origin);
                                           record.skip_origin = std::move(*origin);
                                           break;
                                         }
                                         default: {
                                           if (field.is_null()) {
                                             record.teardown_error.reset();
                                             break;
                                           }
                                           auto text = core::json_string_of(field);
                                           VARNOSET_TRY(text);
                                           record.teardown_error = std::move(*text);
                                           break;
                                         }
                                       }
                                       return {};
                                     });
  VARNOSET_TRY(read);
  return record;
}

Result<KnownTests, JsonError> read_known(const JsonValue& value) {
  KnownTests known;
  auto read = core::read_json_record(
      value, {"KnownTests", kKnownFields},
      [&](std::size_t index, const JsonValue& field) -> Result<void, JsonError> {
        if (index == 0) {
          auto hash = core::json_string(field);
          VARNOSET_TRY(hash);
          known.hash = std::move(*hash);
        } else {
          auto ids = core::json_string_list(field);
          VARNOSET_TRY(ids);
          known.ids = std::move(*ids);
        }
        return {};
      });
  VARNOSET_TRY(read);
  return known;
}

Result<void, JsonError> read_state_field(PersistedState& state, std::size_t index,
                                         const JsonValue& field) {
  switch (index) {
    case 0: {
      auto files = core::json_map<std::string>(field, core::json_string);
      VARNOSET_TRY(files);
      state.files = std::move(*files);
      break;
    }
    case 1: {
      auto tests = core::json_map<TestRecord>(field, read_record<const JsonValue>);
      VARNOSET_TRY(tests);
      state.tests = std::move(*tests);
      break;
    }
    case 2: {
      auto modules = core::visit_safe_module_map(field);
      VARNOSET_TRY(modules);
      state.safe_modules = std::move(*modules);
      break;
    }
    case 3:
    case 6: {
      auto durations = core::json_map<std::uint64_t>(field, core::json_u64);
      VARNOSET_TRY(durations);
      (index == 3 ? state.durations : state.durations_us) = std::move(*durations);
      break;
    }
    case 4: {
      auto ids = core::json_string_list(field);
      VARNOSET_TRY(ids);
      state.forced_fork = std::set<std::string>(ids->begin(), ids->end());
      break;
    }
    default: {
      auto known = core::json_map<KnownTests>(field, read_known);
      VARNOSET_TRY(known);
      state.known = std::move(*known);
      break;
    }
  }
  return {};
}

Result<PersistedState, JsonError> read_state(const JsonValue& value) {
  PersistedState state;
  auto read = core::read_json_record(
      value, {"PersistedState", kStateFields},
      [&](std::size_t index, const JsonValue& field) -> Result<void, JsonError> {
        return read_state_field(state, index, field);
      });
  VARNOSET_TRY(read);
  return state;
}

// The "tests" object, each record decoded as soon as it is read so that no tree of the whole
// file is ever held. Same result as json_map<TestRecord>: a node id given twice keeps its last
// record.
bool scan_tests(core::JsonScanner& in, std::map<std::string, TestRecord>& tests, bool outline) {
  if (!in.consume('{')) {
    return false;
  }
  if (in.consume('}')) {
    return true;
  }
  do {
    std::string node_id;
    JsonValue value;
    if (!in.read_string(node_id) || !in.consume(':') || !in.read_value(value, 2)) {
      return false;
    }
    auto record = read_record(value);
    if (!record) {
      return false;
    }
    if (outline) {
      // The skipped texts came back as empty strings.
      record->deps.clear();
    }
    // Node ids come sorted, so the end is the right place to insert.
    tests.insert_or_assign(tests.end(), std::move(node_id), std::move(*record));
  } while (in.consume(','));
  return in.consume('}');
}

// The state the way this program writes it, read in one pass: object form, known fields once
// each. Anything else (an unusual form, a wrong type, malformed text) gives nullopt, and the
// caller reads the text through the full tree, which also words the failure.
std::optional<PersistedState> scan_state(std::string_view text, bool outline) {
  core::JsonScanner in(text);
  if (outline) {
    in.skip_texts_under("deps");
  }
  PersistedState state;
  bool seen[std::size(kStateFields)] = {};
  if (!in.consume('{')) {
    return std::nullopt;
  }
  if (!in.consume('}')) {
    do {
      std::string key;
      if (!in.read_string(key) || !in.consume(':')) {
        return std::nullopt;
      }
      std::size_t index = 0;
      while (index < std::size(kStateFields) && kStateFields[index].name != key) {
        ++index;
      }
      if (index == std::size(kStateFields) || seen[index]) {
        return std::nullopt;
      }
      seen[index] = true;
      if (index == 1) {
        if (!scan_tests(in, state.tests, outline)) {
          return std::nullopt;
        }
        continue;
      }
      JsonValue field;
      if (!in.read_value(field, 1) || !read_state_field(state, index, field)) {
        return std::nullopt;
      }
    } while (in.consume(','));
    if (!in.consume('}')) {
      return std::nullopt;
    }
  }
  if (!in.at_end() || !seen[0] || !seen[1]) {
    return std::nullopt;
  }
  return state;
}

// About the length of the state's text (a little more unless strings need escapes), so that the
// text of a large state is built in one buffer instead of being copied each time it outgrows one.
std::size_t serialized_size_hint(const PersistedState& state) {
  constexpr std::size_t kQuoted = 3;  // quotation marks and a separator
  auto list = [](const std::vector<std::string>& items) {
    std::size_t size = 2;
    for (const auto& item : items) {
      size += item.size() + kQuoted;
    }
    return size;
  };
  std::size_t size = 64;
  for (const auto& [path, hash] : state.files) {
    size += path.size() + hash.size() + 2 * kQuoted;
  }
  for (const auto& [node_id, record] : state.tests) {
    // Keys, punctuation and the fixed-width values of a record come to under 128 bytes.
    size += node_id.size() + record.detail.size() + list(record.deps) + list(record.keywords) +
            (record.skip_origin ? record.skip_origin->size() : 0) +
            (record.teardown_error ? record.teardown_error->size() + 20 : 0) + 128;
  }
  for (const auto& [module, verdict] : state.safe_modules) {
    size += module.size() + verdict.hash.size() + 32;
  }
  for (const auto& [node_id, ms] : state.durations) {
    size += node_id.size() + kQuoted + 21;
  }
  for (const auto& [node_id, us] : state.durations_us) {
    size += node_id.size() + kQuoted + 21;
  }
  for (const auto& node_id : state.forced_fork) {
    size += node_id.size() + kQuoted;
  }
  for (const auto& [path, known] : state.known) {
    size += path.size() + known.hash.size() + list(known.ids) + 32;
  }
  return size;
}

}  // namespace

std::string_view to_text(RecordedOutcome outcome) {
  switch (outcome) {
    case RecordedOutcome::Deselected:
      return "deselected";
    case RecordedOutcome::Passed:
      return "passed";
    case RecordedOutcome::Failed:
      return "failed";
    case RecordedOutcome::Skipped:
      return "skipped";
    case RecordedOutcome::XFail:
      return "xfail";
    case RecordedOutcome::XPass:
      return "xpass";
    case RecordedOutcome::Error:
      return "error";
  }
  return "error";
}

RecordedOutcome to_recorded(core::Outcome outcome) {
  switch (outcome) {
    case core::Outcome::Passed:
      return RecordedOutcome::Passed;
    case core::Outcome::Failed:
      return RecordedOutcome::Failed;
    case core::Outcome::Skipped:
      return RecordedOutcome::Skipped;
    case core::Outcome::XFail:
      return RecordedOutcome::XFail;
    case core::Outcome::XPass:
      return RecordedOutcome::XPass;
    case core::Outcome::Error:
      return RecordedOutcome::Error;
  }
  return RecordedOutcome::Error;
}

RecordedOutcome recorded_outcome_from_str(std::string_view name) {
  if (name == "deselected") {
    return RecordedOutcome::Deselected;
  }
  return to_recorded(core::outcome_from_str(name));
}

std::map<std::string, std::uint64_t> recorded_durations_us(const PersistedState& state) {
  std::map<std::string, std::uint64_t> out = state.durations_us;
  for (const auto& [node_id, ms] : state.durations) {
    out.try_emplace(node_id, core::us_from_ms(ms));
  }
  return out;
}

LearnedCounts learned_counts(const PersistedState& state) {
  LearnedCounts counts;
  counts.must_fork = state.forced_fork.size();
  for (const auto& [node_id, record] : state.tests) {
    if (record.must_fork && !state.forced_fork.contains(node_id)) {
      ++counts.must_fork;
    }
  }
  counts.durations = state.durations_us.size();
  for (const auto& [node_id, ms] : state.durations) {
    if (!state.durations_us.contains(node_id)) {
      ++counts.durations;
    }
  }
  return counts;
}

std::filesystem::path state_file_path(const std::filesystem::path& root) {
  return root / kStateFileName;
}

std::string serialize_state(const PersistedState& state) {
  std::string out;
  out.reserve(serialized_size_hint(state));
  out += '{';
  append_json_key(out, "files", true);
  out += '{';
  bool first = true;
  for (const auto& [path, hash] : state.files) {
    append_json_key(out, path, first);
    first = false;
    append_json_string_lossy(out, hash);
  }
  out += '}';
  append_json_key(out, "tests");
  out += '{';
  first = true;
  for (const auto& [node_id, record] : state.tests) {
    append_json_key(out, node_id, first);
    first = false;
    append_record(out, record);
  }
  out += '}';
  append_json_key(out, "safe_modules");
  append_safe_module_map(out, state.safe_modules);
  // "durations" (milliseconds) and "durations_us", each only when it has an entry.
  for (const auto& [key, durations] :
       {std::pair{"durations", &state.durations}, {"durations_us", &state.durations_us}}) {
    if (durations->empty()) {
      continue;
    }
    append_json_key(out, key);
    out += '{';
    first = true;
    for (const auto& [node_id, value] : *durations) {
      append_json_key(out, node_id, first);
      first = false;
      out += std::to_string(value);
    }
    out += '}';
  }
  if (!state.forced_fork.empty()) {
    append_json_key(out, "forced_fork");
    append_list(out, state.forced_fork, ",",
                [&](const std::string& node_id) { append_json_string_lossy(out, node_id); });
  }
  if (!state.known.empty()) {
    append_json_key(out, "known");
    out += '{';
    first = true;
    for (const auto& [path, known] : state.known) {
      append_json_key(out, path, first);
      first = false;
      out += '{';
      append_json_key(out, "hash", true);
      append_json_string_lossy(out, known.hash);
      append_json_key(out, "ids");
      append_json_string_array(out, known.ids);
      out += '}';
    }
    out += '}';
  }
  out += '}';
  return out;
}

namespace {

Result<PersistedState, std::string> parse_state(std::string_view text, bool outline) {
  try {
    if (auto state = scan_state(text, outline)) {
      return std::move(*state);
    }
  } catch (const std::bad_alloc&) {
    // Read again below, which reports it.
  }
  // Only a text not in the form this program writes gets here, and it is read as a whole tree.
  if (auto cost = core::json_tree_over_budget(text)) {
    return unexpected(core::json_over_budget_reason(*cost));
  }
  auto state = core::decode_json_text(text, read_state);
  if (state && outline) {
    for (auto& [node_id, record] : state->tests) {
      record.deps.clear();
    }
  }
  return state;
}

}  // namespace

Result<PersistedState, std::string> parse_persisted_state(std::string_view text) {
  return parse_state(text, /*outline=*/false);
}

void add_note_once(std::vector<std::string>& notes, std::string note) {
  if (std::find(notes.begin(), notes.end(), note) == notes.end()) {
    notes.push_back(std::move(note));
  }
}

namespace {

// The state at `path`, and whether the file is there but could not be read at all.
struct LoadedState {
  PersistedState state;
  bool unreadable = false;
};

LoadedState load_state(const std::filesystem::path& path, std::vector<std::string>& notes,
                       bool outline = false) {
  auto text = core::read_regular_file(path, kStateFileMaxBytes);
  if (!text) {
    if (auto note = core::refusal_note(path, text.error())) {
      add_note_once(notes, std::move(*note));
    }
    return {{}, text.error().kind == core::ReadRefusal::Kind::Unreadable};
  }
  // Judged before anything is built: a file of many tiny values (planted, or damaged) would cost
  // many times its size in memory.
  if (auto cost = core::json_cost_over_budget(*text, kStateBytesPerValue)) {
    add_note_once(notes, format("warning: ignoring {} — {}", path.native(),
                                core::json_over_budget_reason(*cost)));
    return {};
  }
  auto parsed = parse_state(*text, outline);
  if (!parsed) {
    return {};
  }
  return {std::move(parsed).value(), false};
}

}  // namespace

PersistedState load_persisted_state(const std::filesystem::path& path,
                                    std::vector<std::string>& notes) {
  return load_state(path, notes).state;
}

PersistedState load_state_outline(const std::filesystem::path& path,
                                  std::vector<std::string>& notes) {
  return load_state(path, notes, /*outline=*/true).state;
}

PersistedState load_persisted_state(const std::filesystem::path& path) {
  std::vector<std::string> dropped;
  return load_persisted_state(path, dropped);
}

Result<void, core::WriteError> write_state_file(const PersistedState& state,
                                                const std::filesystem::path& path) {
  return core::write_file_atomically(path.parent_path(), path, serialize_state(state));
}

std::string save_failure_note(const std::filesystem::path& path, const core::WriteError& error) {
  if (auto refused = core::refused_write_note(path, error)) {
    return std::move(*refused);
  }
  if (error.kind == core::WriteError::Kind::Busy) {
    return format(
        "warning: state not saved to {}: another process held {} for {}s — the next run repeats "
        "what this one learned",
        path.native(), state_lock_path(path).filename().native(),
        std::chrono::duration_cast<std::chrono::seconds>(kStateLockWait).count());
  }
  return format("warning: state not saved to {}: {} — the next run repeats what this one learned",
                path.native(), error.display());
}

std::filesystem::path state_lock_path(const std::filesystem::path& path) {
  auto lock = path;
  lock += ".lock";
  return lock;
}

Result<bool, core::WriteError> update_state_file(const std::filesystem::path& path,
                                                 const StateChange& change, SaveWhen when,
                                                 std::vector<std::string>& notes,
                                                 std::chrono::milliseconds lock_wait,
                                                 StateMemo* memo) {
  // A state file that is not ours to write is left alone, and so is the place for a lock beside it.
  if (!core::write_target_within(path.parent_path(), path)) {
    return unexpected(core::WriteError::leaves_root());
  }
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
    return unexpected(core::WriteError::is_link());
  }
  // Without the lock file (a read-only project, a lock file that is not a regular file) the save
  // still goes ahead: it is then as safe as it was before runs took turns, and its own failure, if
  // any, is returned below. A lock another process keeps is different: waiting on is unbounded.
  const std::filesystem::path lock_path = state_lock_path(path);
  auto lock = core::FileLock::acquire_within(lock_path, lock_wait);
  if (!lock && lock.error().code == EWOULDBLOCK) {
    return unexpected(core::WriteError::busy());
  }
  if (lock) {
    // Every writer takes this lock: what a writer killed mid-write left beside the file is litter.
    (void)core::remove_left_temp_files(path);
  }
  // The memo's copy is changed in place: copying a large state costs as much as reading it.
  if (PersistedState* kept = memo != nullptr ? memo->current(path) : nullptr) {
    if (!change(*kept) && when == SaveWhen::WhenChanged) {
      return false;
    }
    auto written = write_state_file(*kept, path);
    if (!written) {
      memo->forget();
      return unexpected(std::move(written).error());
    }
    memo->remember_written_in_place(path);
    return true;
  }
  LoadedState loaded = load_state(path, notes);
  if (loaded.unreadable) {
    // Someone else's file (another user's, mode 0600): replacing it would destroy what we cannot
    // even see.
    return unexpected(core::WriteError::unreadable());
  }
  bool changed = change(loaded.state);
  if (when == SaveWhen::WhenChanged && !changed) {
    return false;
  }
  auto written = write_state_file(loaded.state, path);
  if (!written) {
    if (memo != nullptr) {
      memo->forget();
    }
    return unexpected(std::move(written).error());
  }
  if (!lock) {
    // Saved, but not under the lock: a run saving at the same moment may lose what it learned.
    // (When the save itself fails, its own note says so and this one would add nothing.)
    add_note_once(notes, format("warning: {} could not be locked: {} — the state was saved without "
                                "waiting for other runs",
                                lock_path.native(), lock.error().display()));
  }
  if (memo != nullptr) {
    // Still under the lock (when it could be taken): the file is exactly what was just written.
    memo->remember_written(path, std::move(loaded.state));
  }
  return true;
}

}  // namespace varnoset::daemon
