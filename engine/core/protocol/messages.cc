/*
 * Converts between the engine's messages and the worker's JSON frames. It builds spawn and exec
 * requests, reads the ready, progress and collection frames a worker sends, and decodes exec
 * answers into TestResult lists. The decoders are templates over the value's constness: a const
 * JsonValue is read by copying, and a non-const one lets coverage_map move map keys out.
 * read_exec_response with an ItemProgress receives frames in a loop. Plan, progress and
 * teardown_of frames update the progress record, and the first other frame is decoded as the
 * answer. exec_response_to_results then flattens that answer, with earlier teardown errors first,
 * into the results the engine records.
 */
#include "engine/core/protocol/messages.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "engine/core/base/text.h"
#include "engine/core/protocol/worker_version.h"

namespace varnoset::core {

namespace {

using FieldResult = Result<void, JsonError>;

// Shared by spawn_request_text and write_spawn_request, so both carry the same keys: "connect",
// "selection" and "spawn" are always present, and "keyword" and "marker" appear inside the
// selection only when set.
nlohmann::json spawn_request_json(const std::string& connect,
                                  const std::optional<PoolSelection>& selection, unsigned spawn) {
  nlohmann::json request = nlohmann::json::object();
  request["connect"] = connect;
  if (selection) {
    nlohmann::json sel = nlohmann::json::object();
    if (selection->keyword) {
      sel["keyword"] = *selection->keyword;
    }
    if (selection->marker) {
      sel["marker"] = *selection->marker;
    }
    sel["strict_markers"] = selection->strict_markers;
    request["selection"] = std::move(sel);
  } else {
    // An absent selection is still written as an explicit null, so the key is present in every
    // request.
    request["selection"] = nullptr;
  }
  request["spawn"] = spawn;
  return request;
}

// Assigns what `read` decodes from `value` to `out`.
template <typename T, typename V, typename F>
FieldResult assign(T& out, V& value, F&& read) {
  // On a failed read the error is returned and `out` keeps its previous value; only a successful
  // decode is moved into it.
  auto decoded = read(value);
  if (!decoded) {
    return unexpected(std::move(decoded).error());
  }
  out = std::move(*decoded);
  return {};
}

// The optional member `key` of an answer's object form as a u64; absent (or the array form) is
// nullopt, any other value than a u64 fails like a bad record field.
FieldResult optional_member_u64(std::optional<std::uint64_t>& out, const JsonValue& value,
                                std::string_view key) {
  // The array form and a missing key both return success without touching `out`, so it stays at
  // whatever the caller initialised it to (nullopt for the duration fields).
  if (!value.is_object()) {
    return {};
  }
  const JsonValue* member = value.find(key);
  if (member == nullptr) {
    return {};
  }
  return assign(out, *member, json_u64);
}

// "pure": a boolean, or null for "not known".
Result<std::optional<bool>, JsonError> optional_bool(const JsonValue& value) {
  if (value.is_null()) {
    // Null decodes to an empty optional, so "not known" stays distinct from false.
    return std::optional<bool>();
  }
  auto b = json_bool(value);
  if (!b) {
    return unexpected(std::move(b).error());
  }
  return std::optional<bool>(*b);
}

// "skip_origin": a string; null and the empty string both mean none.
Result<std::optional<std::string>, JsonError> optional_nonempty_string(const JsonValue& value) {
  if (value.is_null()) {
    return std::optional<std::string>();
  }
  auto s = json_string(value);
  if (!s) {
    return unexpected(std::move(s).error());
  }
  // "" is folded into none, so callers never see an empty skip origin.
  if (s->empty()) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(*s));
}

// As json_map would read it (a key given twice keeps its last lines), but from a value the caller
// is done with the keys are moved, not copied: an answer names a few hundred files.
template <typename V>
Result<CoverageMap, JsonError> coverage_map(V& value) {
  // Each member's value must be a list of u32 line numbers; the first bad list fails the whole
  // map. Duplicate keys go through insert_or_assign, so {"a.py":[1,2],"a.py":[3]} ends as a.py ->
  // [3].
  if (!value.is_object()) {
    return unexpected(json_invalid_type(value, "a map"));
  }
  CoverageMap out;
  for (auto& member : value.members) {
    auto lines = json_list<std::uint32_t>(member.value, json_u32);
    if (!lines) {
      return unexpected(std::move(lines).error());
    }
    // A const value cannot give up its keys, so they are copied; the non-const branch moves each
    // key string into the map.
    if constexpr (std::is_const_v<V>) {
      out.insert_or_assign(member.key, std::move(*lines));
    } else {
      out.insert_or_assign(std::move(member.key), std::move(*lines));
    }
  }
  return out;
}

template <typename V>
Result<std::string, JsonError> string_of(V& value) {
  return json_string_of(value);
}

template <typename V>
Result<std::vector<std::string>, JsonError> string_list_of(V& value) {
  return json_string_list_of(value);
}

// Declared ahead because variant_list below calls it before its definition.
template <typename V>
Result<VariantResult, JsonError> variant_result_of(V& value);

// "teardown_error" of an answer or variant in object form: a text that is not empty, else nothing
// (another type is ignored, as an unknown key is).
std::optional<std::string> teardown_error_of(const JsonValue& value) {
  const JsonValue* text = value.is_object() ? value.find("teardown_error") : nullptr;
  // A non-string or empty "teardown_error" counts as none, so only a real message later produces
  // an extra Error result.
  if (text == nullptr || !text->is_string() || text->string.empty()) {
    return std::nullopt;
  }
  return text->string;
}

// "earlier_teardown_errors" of an answer in object form; what is not a list of objects with a
// non-empty "node_id" text and a "detail" text is skipped, as an unknown key is.
std::vector<EarlierTeardown> earlier_teardowns_of(const JsonValue& value) {
  std::vector<EarlierTeardown> out;
  const JsonValue* list = value.is_object() ? value.find("earlier_teardown_errors") : nullptr;
  if (list == nullptr || !list->is_array()) {
    return out;
  }
  for (const JsonValue& entry : list->items) {
    const JsonValue* id = entry.is_object() ? entry.find("node_id") : nullptr;
    const JsonValue* detail = entry.is_object() ? entry.find("detail") : nullptr;
    // An entry needs a non-empty node_id, but an empty detail is kept; exec_response_to_results
    // replaces it with "error".
    if (id == nullptr || !id->is_string() || id->string.empty() || detail == nullptr ||
        !detail->is_string()) {
      continue;
    }
    out.push_back(EarlierTeardown{id->string, detail->string});
  }
  return out;
}

template <typename V>
Result<std::vector<VariantResult>, JsonError> variant_list(V& value) {
  // Items keep their order, and the first variant that fails to decode fails the whole list.
  if (!value.is_array()) {
    return unexpected(json_invalid_type(value, "a sequence"));
  }
  std::vector<VariantResult> out;
  out.reserve(value.items.size());
  for (auto& item : value.items) {
    auto variant = variant_result_of(item);
    if (!variant) {
      return unexpected(std::move(variant).error());
    }
    out.push_back(std::move(*variant));
  }
  return out;
}

// The switch in exec_response_of uses positions in this table as its case numbers, and its default
// case handles the last entry ("expanded"). Reordering or inserting a field needs the switch
// changed to match.
constexpr JsonField kExecResponseFields[] = {
    {"node_id", true},   {"outcome", true},   {"detail", false},    {"coverage", false},
    {"pure", false},     {"variants", false}, {"must_fork", false}, {"skip_origin", false},
    {"keywords", false}, {"expanded", false},
};
constexpr JsonRecordShape kExecResponse{"ExecResponse", kExecResponseFields};

// Positions match the cases in variant_result_of, with "must_fork" (index 7) handled by its
// default case.
constexpr JsonField kVariantResultFields[] = {
    {"node_id", true},   {"outcome", true}, {"detail", false},   {"duration_ms", false},
    {"coverage", false}, {"pure", false},   {"keywords", false}, {"must_fork", false},
};
constexpr JsonRecordShape kVariantResult{"VariantResult", kVariantResultFields};

template <typename V>
Result<VariantResult, JsonError> variant_result_of(V& value) {
  VariantResult v;
  // Fields outside the table ("duration_us", "teardown_error") are read from the object form after
  // the record succeeds.
  auto read = read_json_record(value, kVariantResult, [&v](std::size_t field, V& f) -> FieldResult {
    switch (field) {
      case 0:
        return assign(v.node_id, f, string_of<V>);
      case 1:
        return assign(v.outcome, f, decode_outcome);
      case 2:
        return assign(v.detail, f, string_of<V>);
      case 3:
        return assign(v.duration_ms, f, json_u64);
      case 4:
        return assign(v.coverage, f, coverage_map<V>);
      case 5:
        return assign(v.pure, f, optional_bool);
      case 6:
        return assign(v.keywords, f, string_list_of<V>);
      default:
        return assign(v.must_fork, f, json_bool);
    }
  });
  if (!read) {
    return unexpected(std::move(read).error());
  }
  // Only the object form can carry duration_us; a present value that is not a u64 fails the whole
  // variant.
  auto us = optional_member_u64(v.duration_us, value, "duration_us");
  if (!us) {
    return unexpected(std::move(us).error());
  }
  v.teardown_error = teardown_error_of(value);
  return v;
}

template <typename V>
Result<ExecResponse, JsonError> exec_response_of(V& value) {
  ExecResponse r;
  auto read = read_json_record(value, kExecResponse, [&r](std::size_t field, V& f) -> FieldResult {
    switch (field) {
      case 0:
        return assign(r.node_id, f, string_of<V>);
      case 1:
        return assign(r.outcome, f, decode_outcome);
      case 2:
        return assign(r.detail, f, string_of<V>);
      case 3:
        return assign(r.coverage, f, coverage_map<V>);
      case 4:
        return assign(r.pure, f, optional_bool);
      case 5:
        return assign(r.variants, f, variant_list<V>);
      case 6:
        return assign(r.must_fork, f, json_bool);
      case 7:
        return assign(r.skip_origin, f, optional_nonempty_string);
      case 8:
        return assign(r.keywords, f, string_list_of<V>);
      default:
        return assign(r.expanded, f, json_bool);
    }
  });
  if (!read) {
    return unexpected(std::move(read).error());
  }
  // Only a literal boolean true sets retire; any other type counts as false, and the array form
  // leaves the default.
  if (value.is_object()) {
    const JsonValue* retire = value.find("retire");
    r.retire = retire != nullptr && retire->type == JsonType::Boolean && retire->boolean;
  }
  r.teardown_error = teardown_error_of(value);
  r.earlier_teardowns = earlier_teardowns_of(value);
  // Both durations come from optional members, each a u64 when present; the first malformed one
  // fails the answer.
  for (auto [out, key] :
       {std::pair{&r.duration_ms, "duration_ms"}, {&r.duration_us, "duration_us"}}) {
    auto read_duration = optional_member_u64(*out, value, key);
    if (!read_duration) {
      return unexpected(std::move(read_duration).error());
    }
  }
  return r;
}

}  // namespace

Result<void, WorkerError> write_json_frame(int fd, const nlohmann::json& value) {
  std::string body;
  try {
    // dump() throws on strings that are not valid UTF-8, so that failure becomes a Protocol error
    // instead of escaping as an exception.
    body = value.dump();
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.type_error.316] " tag; the rest is the reason.
    auto close = what.find("] ");
    // When the message has no "] " tag the whole text is kept as the reason. The error carries no
    // position.
    if (close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    return unexpected(worker_error_from_json(JsonError{std::string(what), {}}));
  }
  return write_frame(fd, body);
}

std::string spawn_request_text(const std::string& connect,
                               const std::optional<PoolSelection>& selection, unsigned spawn) {
  // Compact output, non-ASCII left unescaped, and invalid UTF-8 replaced rather than thrown. The
  // text form cannot fail, while write_spawn_request uses the default handler and can return
  // Protocol.
  return spawn_request_json(connect, selection, spawn)
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<void, WorkerError> write_spawn_request(int fd, const std::string& connect,
                                              const std::optional<PoolSelection>& selection,
                                              unsigned spawn) {
  return write_json_frame(fd, spawn_request_json(connect, selection, spawn));
}

Result<std::optional<std::uint32_t>, WorkerError> parse_ready_frame(const JsonValue& frame) {
  const JsonValue* ready = frame.is_object() ? frame.find("ready") : nullptr;
  // Anything but an object with "ready": true is a warm error carrying the frame itself as compact
  // JSON.
  if (ready == nullptr || ready->type != JsonType::Boolean || !ready->boolean) {
    return unexpected(WorkerError::warm(to_compact_json(frame)));
  }
  // A version mismatch is refused only when "version" is a string that differs; an absent or
  // non-string version is accepted.
  if (const JsonValue* version = frame.find("version");
      version != nullptr && version->is_string() && version->string != kWorkerVersion) {
    return unexpected(WorkerError::warm(format(
        "the worker script is version {} but this varnoset needs {} \u2014 install ./py-shim into "
        "this interpreter again, or point VARNOSET_SHIM at py-shim/shim.py",
        version->string, kWorkerVersion)));
  }
  const JsonValue* pid = frame.find("pid");
  // A pid that is missing, signed or above the u32 range gives an empty optional, not an error.
  if (pid != nullptr && pid->type == JsonType::Unsigned &&
      pid->unsigned_integer <= std::numeric_limits<std::uint32_t>::max()) {
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(pid->unsigned_integer));
  }
  return std::optional<std::uint32_t>();
}

std::optional<std::string> parse_progress_frame(const JsonValue& frame) {
  // A frame with a "ready" key is never a progress frame, even if it also carries "progress".
  if (!frame.is_object() || frame.find("ready") != nullptr) {
    return std::nullopt;
  }
  const JsonValue* progress = frame.find("progress");
  if (progress == nullptr || progress->type != JsonType::String) {
    return std::nullopt;
  }
  return progress->string;
}

std::vector<ImageInput> parse_ready_inputs(const JsonValue& frame) {
  std::vector<ImageInput> inputs;
  const JsonValue* listed = frame.is_object() ? frame.find("inputs") : nullptr;
  if (listed == nullptr || !listed->is_object()) {
    return inputs;
  }
  for (const auto& member : listed->members) {
    ImageInput input;
    input.path = member.key;
    const JsonValue& stamp = member.value;
    // Each file maps to [mtime_ns, size] with size unsigned, or to null for a missing file
    // (present stays false). {"a.py":[1700,42]} gives present, mtime 1700, size 42; any other
    // shape skips the file.
    if (stamp.type == JsonType::Array && stamp.items.size() == 2 &&
        stamp.items[1].type == JsonType::Unsigned) {
      const JsonValue& mtime = stamp.items[0];
      // An unsigned mtime above the int64 range is not Integer either, so it reaches the else
      // branch and the file is skipped.
      if (mtime.type == JsonType::Unsigned &&
          mtime.unsigned_integer <= std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
        input.mtime_ns = static_cast<std::int64_t>(mtime.unsigned_integer);
      } else if (mtime.type == JsonType::Integer) {
        input.mtime_ns = mtime.integer;
      } else {
        continue;
      }
      input.present = true;
      input.size = stamp.items[1].unsigned_integer;
    } else if (stamp.type != JsonType::Null) {
      continue;
    }
    inputs.push_back(std::move(input));
  }
  return inputs;
}

std::optional<PytestCollection> parse_pytest_collection(const JsonValue& frame) {
  const JsonValue* listed = frame.is_object() ? frame.find("collection") : nullptr;
  const JsonValue* order =
      listed != nullptr && listed->is_object() ? listed->find("order") : nullptr;
  // The collection exists only with a valid "order" list of strings; "clean" and "foreign" are
  // optional, and a malformed one is ignored rather than failing.
  if (order == nullptr) {
    return std::nullopt;
  }
  auto ids = json_string_list(*order);
  if (!ids) {
    return std::nullopt;
  }
  PytestCollection collection;
  collection.order = std::move(ids).value();
  if (const JsonValue* clean = listed->find("clean"); clean != nullptr) {
    if (auto files = json_string_list(*clean)) {
      collection.clean.insert(files->begin(), files->end());
    }
  }
  if (const JsonValue* foreign = listed->find("foreign"); foreign != nullptr) {
    if (auto files = json_string_list(*foreign)) {
      collection.foreign = std::move(files).value();
    }
  }
  // Called once order is filled, so the file index sees the final list.
  collection.index_by_file();
  return collection;
}

// Built by hand in a fixed key order. The flags appear only when true, touched_files only when
// false, and next_node_id only when non-empty. For example, deadline 500 with must_fork gives
// {"node_id":…,"style":…,"deadline_ms":500,"must_fork":true}.
std::string write_exec_request(const ExecRequest& request) {
  std::string out;
  out.reserve(128);
  out += "{\"node_id\":";
  append_json_string(out, request.node_id);
  out += ",\"style\":";
  append_json_string(out, style_wire_name(request.style));
  out += ",\"deadline_ms\":";
  out += std::to_string(request.deadline_ms);
  if (request.force_no_fork) {
    out += ",\"force_no_fork\":true";
  }
  if (request.must_fork) {
    out += ",\"must_fork\":true";
  }
  if (request.trusted_pure) {
    out += ",\"trusted_pure\":true";
  }
  if (request.progress) {
    out += ",\"progress\":true";
  }
  if (!request.next_node_id.empty()) {
    out += ",\"next_node_id\":";
    append_json_string(out, request.next_node_id);
  }
  if (!request.touched_files) {
    out += ",\"touched_files\":false";
  }
  out += '}';
  return out;
}

Result<Outcome, JsonError> decode_outcome(const JsonValue& value) {
  // Accepts a bare string or an object with exactly one key whose value is null; that key is read
  // by outcome_from_str like the string form.
  if (value.is_string()) {
    return outcome_from_str(value.string);
  }
  if (value.is_object()) {
    if (value.members.size() != 1) {
      return unexpected(json_invalid_value(value, "map with a single key"));
    }
    const JsonMember& member = value.members.front();
    if (!member.value.is_null()) {
      return unexpected(json_invalid_type(member.value, "unit variant"));
    }
    return outcome_from_str(member.key);
  }
  return unexpected(json_invalid_type(value, "string or map"));
}

Result<VariantResult, JsonError> decode_variant_result(const JsonValue& value) {
  return variant_result_of(value);
}

Result<ExecResponse, JsonError> decode_exec_response(const JsonValue& value) {
  return exec_response_of(value);
}

Result<ExecResponse, WorkerError> exec_response_from_value(const JsonValue& value) {
  // The const overload reads through exec_response_of<const JsonValue>, so map keys are copied.
  auto r = exec_response_of(value);
  if (!r) {
    return unexpected(worker_error_from_json(r.error()));
  }
  return std::move(*r);
}

Result<ExecResponse, WorkerError> exec_response_from_value(JsonValue&& value) {
  // `value` is a named non-const reference here, so exec_response_of is instantiated for JsonValue
  // and coverage keys are moved out of the frame.
  auto r = exec_response_of(value);
  if (!r) {
    return unexpected(worker_error_from_json(r.error()));
  }
  return std::move(*r);
}

Result<std::optional<ExecResponse>, WorkerError> read_exec_response(
    FrameReader& reader, std::optional<std::chrono::nanoseconds> budget) {
  // Without a progress record, the first frame received is taken as the answer whatever its keys.
  auto value = recv_json_frame(reader, budget);
  if (!value) {
    return unexpected(std::move(value).error());
  }
  if (!*value) {
    return std::optional<ExecResponse>();
  }
  auto response = exec_response_from_value(std::move(**value));
  if (!response) {
    return unexpected(std::move(response).error());
  }
  return std::optional<ExecResponse>(std::move(*response));
}

Result<std::optional<ExecResponse>, WorkerError> read_exec_response(
    FrameReader& reader, std::optional<std::chrono::nanoseconds> budget, ItemProgress& progress) {
  for (;;) {
    // Each pass gets the full budget again, so a stream of progress frames can extend the total
    // wait well past one budget.
    auto body = recv_frame_within_budget(reader, budget);
    if (!body) {
      return unexpected(std::move(body).error());
    }
    if (!*body) {
      return std::optional<ExecResponse>();
    }
    // The time is taken before parsing, so `answered` reflects arrival rather than decode cost.
    const auto received = std::chrono::steady_clock::now();
    auto value = parse_frame_body(**body);
    if (!value) {
      return unexpected(std::move(value).error());
    }
    JsonValue& frame = *value;
    const JsonValue* plan = frame.is_object() ? frame.find("plan") : nullptr;
    const JsonValue* done = frame.is_object() ? frame.find("progress") : nullptr;
    const JsonValue* teardown = frame.is_object() ? frame.find("teardown_of") : nullptr;
    // teardown_of is checked first, then plan, then progress. A frame with several of these keys
    // is handled by the first match only. A non-string teardown_of clears the current teardown.
    if (teardown != nullptr) {
      if (teardown->type == JsonType::String) {
        progress.tearing_down = teardown->string;
      } else {
        progress.tearing_down.reset();
      }
      continue;
    }
    if (plan != nullptr) {
      auto ids = json_string_list(*plan);
      if (!ids) {
        return unexpected(worker_error_from_json(ids.error()));
      }
      progress.plan = std::move(*ids);
      continue;
    }
    if (done != nullptr) {
      auto variant = decode_variant_result(*done);
      if (!variant) {
        return unexpected(worker_error_from_json(variant.error()));
      }
      progress.done.push_back(std::move(*variant));
      continue;
    }
    // Only the final answer frame sets `answered`; intermediate frames leave it unchanged.
    progress.answered = received;
    auto response = exec_response_from_value(std::move(frame));
    if (!response) {
      return unexpected(std::move(response).error());
    }
    return std::optional<ExecResponse>(std::move(*response));
  }
}

Result<std::optional<ExecResponse>, WorkerError> read_exec_response(WorkerPipe& pipe) {
  // Uses the pipe's own budget and no progress record, so any first frame is the answer.
  return read_exec_response(pipe.reader, pipe.budget);
}

std::optional<SessionEnd> session_end_from(ExecResponse&& response) {
  // A passing answer, or one without a node id, does not end the session.
  if (response.outcome == Outcome::Passed || response.node_id.empty()) {
    return std::nullopt;
  }
  return SessionEnd{std::move(response.node_id), std::move(response.detail)};
}

std::uint64_t VariantResult::microseconds() const {
  // A reported microsecond value wins; otherwise the millisecond value is converted.
  return duration_us ? *duration_us : us_from_ms(duration_ms);
}

namespace {

// The error a failed teardown adds right after the test's own result: the same test and time.
TestResult teardown_error_result(const TestResult& test, std::string detail) {
  // The copy keeps the test's id, time, expanded flag and keywords, sets Error, and leaves
  // coverage, purity and fork flags at their defaults.
  TestResult r;
  r.node_id = test.node_id;
  r.outcome = Outcome::Error;
  r.duration_us = test.duration_us;
  r.detail = std::move(detail);
  r.expanded = test.expanded;
  r.keywords = test.keywords;
  return r;
}

}  // namespace

std::vector<TestResult> exec_response_to_results(ExecResponse&& response,
                                                 std::string_view requested,
                                                 std::chrono::nanoseconds measured) {
  std::vector<TestResult> results;
  // Errors from earlier tests' teardowns come first, so they are recorded before this test's own
  // results.
  for (EarlierTeardown& earlier : response.earlier_teardowns) {
    TestResult r;
    r.node_id = std::move(earlier.node_id);
    r.outcome = Outcome::Error;
    r.detail = earlier.detail.empty() ? std::string("error") : std::move(earlier.detail);
    results.push_back(std::move(r));
  }
  // The single-result path is taken only when the answer is neither expanded nor carries variants.
  // An expanded answer with an empty list yields just the earlier teardown errors.
  if (!response.expanded && response.variants.empty()) {
    TestResult r;
    // The requested id names the result; the answer's own id is not trusted for it.
    r.node_id = std::string(requested);
    r.outcome = response.outcome;
    // The engine's own measurement wins when positive, then the worker's microseconds, then its
    // milliseconds. With none of these, duration_us keeps its default.
    if (measured.count() > 0) {
      r.duration_us = whole_us(measured);
    } else if (response.duration_us) {
      r.duration_us = *response.duration_us;
    } else if (response.duration_ms) {
      r.duration_us = us_from_ms(*response.duration_ms);
    }
    r.detail = std::move(response.detail);
    r.touched_files = coverage_files(std::move(response.coverage));
    r.pure = response.pure;
    r.must_fork = response.must_fork;
    r.skip_origin = std::move(response.skip_origin);
    r.expanded = false;
    r.keywords = std::move(response.keywords);
    results.push_back(std::move(r));
    if (response.teardown_error) {
      // results.back() is the result just pushed, so the teardown error repeats its id and time
      // right after it.
      results.push_back(teardown_error_result(results.back(), std::move(*response.teardown_error)));
    }
    return results;
  }
  results.reserve(results.size() + response.variants.size());
  // Each variant becomes its own expanded result, with its own id and time from microseconds(),
  // and its teardown error, if any, directly after it.
  for (auto& variant : response.variants) {
    TestResult r;
    r.node_id = std::move(variant.node_id);
    r.outcome = variant.outcome;
    r.duration_us = variant.microseconds();
    r.detail = std::move(variant.detail);
    r.touched_files = coverage_files(std::move(variant.coverage));
    r.pure = variant.pure;
    r.must_fork = variant.must_fork;
    r.expanded = true;
    r.keywords = std::move(variant.keywords);
    results.push_back(std::move(r));
    if (variant.teardown_error) {
      results.push_back(teardown_error_result(results.back(), std::move(*variant.teardown_error)));
    }
  }
  return results;
}

}  // namespace varnoset::core
