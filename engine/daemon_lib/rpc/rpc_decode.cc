// Readers of the daemon protocol: requests (the daemon's side, whose messages must name the
// offending method or field) and replies (the client's side, lenient about form, strict about
// types).
// Over 600 lines: a full reply's two readers (the whole tree and the fast scanner) stay together so
// that they read the same keys the same way.
#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <span>

#include "engine/core/base/text.h"
#include "engine/core/json/json_budget.h"
#include "engine/core/json/json_record.h"
#include "engine/core/json/json_scanner.h"
#include "engine/daemon_lib/rpc/rpc_types.h"

namespace varnoset::daemon {
namespace {

using core::JsonError;
using core::JsonPosition;
using core::JsonValue;

// The position of each name is the variant index that read_request_params switches on: 0 discover,
// 1 run, 2 run_full, 3 recycle, 4 health, 5 shutdown. Reordering this array without the switches
// would map wire names to the wrong requests.
constexpr std::string_view kRequestNames[] = {"discover", "run",    "run_full",
                                              "recycle",  "health", "shutdown"};
// Indexed in the same order as kRequestNames, and used only to name a unit variant in the error
// for params that are not null.
constexpr std::string_view kRequestVariantNames[] = {"Discover", "Run",    "RunFull",
                                                     "Recycle",  "Health", "Shutdown"};
// The index order is what read_response_data switches on: 0 discovered, 1 ran, 2 ran_full, 3
// healthy, 4 shutting_down, and 5 error, which its default branch takes.
constexpr std::string_view kResponseNames[] = {"discovered", "ran",           "ran_full",
                                               "healthy",    "shutting_down", "error"};

// The expectation text that type and length errors quote when the top-level value is neither a
// usable object nor a usable array.
constexpr std::string_view kRequestExpectation = "adjacently tagged enum RpcRequest";
constexpr std::string_view kResponseExpectation = "adjacently tagged enum RpcResponse";

// Joins every name in backquotes after "one of ", so an unknown-tag error lists all accepted
// names. For {"a", "b"} it yields "one of `a`, `b`".
template <std::size_t N>
std::string one_of(const std::string_view (&names)[N]) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// A variant tag: a wire name as a string, or an object with exactly one entry whose key is a wire
// name and whose value is null. Returns the variant's index.
template <std::size_t N>
Result<std::size_t, JsonError> read_tag(const JsonValue& value,
                                        const std::string_view (&names)[N]) {
  // The match is exact and case-sensitive, and the first equal name gives the index. A miss
  // reports the given name and the full list at the position of the string or key that carried it.
  auto lookup = [&](const std::string& name, JsonPosition at) -> Result<std::size_t, JsonError> {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == name) {
        return i;
      }
    }
    return unexpected(
        JsonError{format("unknown variant `{}`, expected {}", name, one_of(names)), at});
  };
  // String form: "run" read against kRequestNames gives index 1.
  if (value.is_string()) {
    return lookup(value.string, value.position);
  }
  // Object form: {"run": null} also gives 1. The name is checked before the value, so {"nope": 5}
  // reports the unknown variant, while {"run": {}} reports an invalid type against "unit". An
  // object with zero or several members falls through to "expected value".
  if (value.is_object() && value.members.size() == 1) {
    const auto& member = value.members.front();
    auto index = lookup(member.key, member.key_position);
    VARNOSET_TRY(index);
    if (!member.value.is_null()) {
      return unexpected(core::json_invalid_type(member.value, "unit"));
    }
    return index;
  }
  return unexpected(JsonError{"expected value", value.position});
}

// The members of a variant's data object; `on_field` gets the declared index of each.
Result<void, JsonError> read_object_fields(
    const JsonValue& value, std::string_view expected, std::span<const core::JsonField> fields,
    const std::function<Result<void, JsonError>(std::size_t, const JsonValue&)>& on_field) {
  // Checking the type here, rather than inside the record reader, makes the error name the
  // expected struct variant (such as "struct variant RpcRequest::Run") for a params or data value
  // that is not an object.
  if (!value.is_object()) {
    return unexpected(core::json_invalid_type(value, expected));
  }
  return core::read_json_record(value, {expected, fields}, on_field);
}

// Null maps to an empty optional. Any other value must be a JSON string, and anything else fails
// with json_string's error.
Result<std::optional<std::string>, JsonError> optional_string(const JsonValue& value) {
  if (value.is_null()) {
    return std::optional<std::string>();
  }
  auto text = core::json_string(value);
  VARNOSET_TRY(text);
  return std::optional<std::string>(std::move(*text));
}

// The callback index is the position in these tables; for RunFull that is 0 keyword, 1 marker, 2
// strict_markers, 3 touched_files.
constexpr core::JsonField kRunFields[] = {{"node_ids", true}};
constexpr core::JsonField kRunFullFields[] = {
    {"keyword", false}, {"marker", false}, {"strict_markers", false}, {"touched_files", false}};

// `params` is null when it was absent or null.
Result<RpcRequest, JsonError> read_request_params(std::size_t variant, const JsonValue* params,
                                                  JsonPosition end) {
  // Only run and run_full carry data, so they are handled first and require params. An absent
  // params is a missing field reported at the end of the request object. A params that is present
  // but null reaches read_object_fields and fails as not an object.
  switch (variant) {
    case 1: {
      if (params == nullptr) {
        return unexpected(core::json_missing_field("params", end));
      }
      RpcRequest::Run run;
      auto read =
          read_object_fields(*params, "struct variant RpcRequest::Run", kRunFields,
                             [&](std::size_t, const JsonValue& field) -> Result<void, JsonError> {
                               auto ids = core::json_string_list(field);
                               VARNOSET_TRY(ids);
                               run.node_ids = std::move(*ids);
                               return {};
                             });
      VARNOSET_TRY(read);
      return RpcRequest{std::move(run)};
    }
    case 2: {
      if (params == nullptr) {
        return unexpected(core::json_missing_field("params", end));
      }
      RpcRequest::RunFull full;
      auto read = read_object_fields(
          *params, "struct variant RpcRequest::RunFull", kRunFullFields,
          [&](std::size_t index, const JsonValue& field) -> Result<void, JsonError> {
            // Indices 2 and 3 are plain booleans, so null is refused for them. Indices 0 and 1 go
            // through optional_string, so null leaves keyword or marker empty.
            if (index >= 2) {
              auto flag = core::json_bool(field);
              VARNOSET_TRY(flag);
              (index == 2 ? full.strict_markers : full.touched_files) = *flag;
              return {};
            }
            auto text = optional_string(field);
            VARNOSET_TRY(text);
            (index == 0 ? full.keyword : full.marker) = std::move(*text);
            return {};
          });
      VARNOSET_TRY(read);
      return RpcRequest{std::move(full)};
    }
    default:
      break;
  }
  // Every remaining variant is a unit, so params may be absent or null and anything else is
  // refused with the variant named. For example, {"method":"health","params":{}} reports "unit
  // variant RpcRequest::Health".
  if (params != nullptr && !params->is_null()) {
    return unexpected(core::json_invalid_type(
        *params, format("unit variant RpcRequest::{}", kRequestVariantNames[variant])));
  }
  // Variants 1 and 2 have already returned above, so the default here is index 5, shutdown.
  switch (variant) {
    case 0:
      return RpcRequest{RpcRequest::Discover{}};
    case 3:
      return RpcRequest{RpcRequest::Recycle{}};
    case 4:
      return RpcRequest{RpcRequest::Health{}};
    default:
      return RpcRequest{RpcRequest::Shutdown{}};
  }
}

// Walks an adjacently tagged object: the tag under `tag_key`, the content under `content_key`, any
// other key skipped, each of the two at most once. Errors come in text order.
struct Tagged {
  // Index into the names array that the tag was read with.
  std::size_t variant = 0;
  // Points into the walked value, so it is valid only while that value lives. It is null when the
  // content key never appeared.
  const JsonValue* content = nullptr;
};

// A duplicate is reported at the second occurrence's key. The tag is decoded as soon as it is met,
// so a bad tag that comes before a duplicate content key is the error returned. A missing content
// key is not an error here; the data reader decides whether its variant needs one.
template <std::size_t N>
Result<Tagged, JsonError> read_tagged_object(const JsonValue& value, std::string_view tag_key,
                                             std::string_view content_key,
                                             const std::string_view (&names)[N]) {
  std::optional<std::size_t> variant;
  const JsonValue* content = nullptr;
  for (const auto& member : value.members) {
    if (member.key == tag_key) {
      if (variant) {
        return unexpected(core::json_duplicate_field(tag_key, member.key_position));
      }
      auto index = read_tag(member.value, names);
      VARNOSET_TRY(index);
      variant = *index;
    } else if (member.key == content_key) {
      if (content != nullptr) {
        return unexpected(core::json_duplicate_field(content_key, member.key_position));
      }
      content = &member.value;
    }
  }
  // Checked only after every member has been walked, so an earlier duplicate content key is
  // reported instead of a missing tag. The position given is the object's end.
  if (!variant) {
    return unexpected(core::json_missing_field(tag_key, value.end));
  }
  return Tagged{*variant, content};
}

// Two forms are accepted: an object with "method" and "params", or an array [method, params].
Result<RpcRequest, JsonError> read_request(const JsonValue& value) {
  if (value.is_object()) {
    auto tagged = read_tagged_object(value, "method", "params", kRequestNames);
    VARNOSET_TRY(tagged);
    return read_request_params(tagged->variant, tagged->content, value.end);
  }
  // In array form params is never absent, because the second item is passed as a present value. A
  // unit request must therefore be written ["health", null], and ["health"] fails with length 1.
  // The tag is checked before the length, so ["bogus"] reports the unknown variant rather than the
  // length.
  if (value.is_array()) {
    if (value.items.empty()) {
      return unexpected(core::json_invalid_length(0, kRequestExpectation, value.end));
    }
    auto variant = read_tag(value.items[0], kRequestNames);
    VARNOSET_TRY(variant);
    if (value.items.size() < 2) {
      return unexpected(core::json_invalid_length(1, kRequestExpectation, value.end));
    }
    auto request = read_request_params(*variant, &value.items[1], value.end);
    VARNOSET_TRY(request);
    // Extra items are reported only after the params have decoded, at the position of the third
    // item.
    if (value.items.size() > 2) {
      return unexpected(JsonError{"trailing characters", value.items[2].position});
    }
    return request;
  }
  return unexpected(core::json_invalid_type(value, kRequestExpectation));
}

// ---- Replies ----

Result<core::Outcome, JsonError> read_outcome(const JsonValue& value) {
  // outcome_from_str decides which names are outcomes. This function accepts the name either bare
  // or as the single key of an object whose value is null.
  if (value.is_string()) {
    return core::outcome_from_str(value.string);
  }
  // An object whose one value is not null, or that has other than one member, is refused as not an
  // Outcome.
  if (value.is_object() && value.members.size() == 1 && value.members.front().value.is_null()) {
    return core::outcome_from_str(value.members.front().key);
  }
  return unexpected(core::json_invalid_type(value, "enum Outcome"));
}

// Works like optional_string but for unsigned 64-bit numbers: null gives an empty optional.
Result<std::optional<std::uint64_t>, JsonError> optional_u64(const JsonValue& value) {
  if (value.is_null()) {
    return std::optional<std::uint64_t>();
  }
  auto number = core::json_u64(value);
  VARNOSET_TRY(number);
  return std::optional<std::uint64_t>(*number);
}

// "duration_us" of a result's object form, when there is one. It is read outside the record's
// fields so that the array forms keep their lengths; a peer that sends none leaves `out` alone.
Result<void, JsonError> read_duration_us(const JsonValue& value,
                                         std::optional<std::uint64_t>& out) {
  // Array forms have no keys, so they never set it.
  if (!value.is_object()) {
    return {};
  }
  // Looked up directly rather than through a record field, so "duration_us" stays out of
  // kRpcResultFields and kTestResultFields, whose positions the array forms count.
  const JsonValue* member = value.find("duration_us");
  if (member == nullptr) {
    return {};
  }
  auto us = core::json_u64(*member);
  VARNOSET_TRY(us);
  out = *us;
  return {};
}

constexpr core::JsonField kRpcResultFields[] = {
    {"node_id", true}, {"outcome", true}, {"duration_ms", true}};

// The record reader fills node_id, outcome and duration_ms by table index. duration_us is then
// read from the same value on its own, and a wrong type there fails the whole result.
Result<RpcResult, JsonError> read_rpc_result(const JsonValue& value) {
  RpcResult result;
  auto read = core::read_json_record(
      value, {"RpcResult", kRpcResultFields},
      [&](std::size_t index, const JsonValue& field) -> Result<void, JsonError> {
        if (index == 0) {
          auto id = core::json_string(field);
          VARNOSET_TRY(id);
          result.node_id = std::move(*id);
        } else if (index == 1) {
          auto outcome = read_outcome(field);
          VARNOSET_TRY(outcome);
          result.outcome = *outcome;
        } else {
          auto ms = core::json_u64(field);
          VARNOSET_TRY(ms);
          result.duration_ms = *ms;
        }
        return {};
      });
  VARNOSET_TRY(read);
  VARNOSET_TRY(read_duration_us(value, result.duration_us));
  return result;
}

// Callback indices follow this table. 0 to 3 are node_id, outcome, duration_ms and detail; 4 to 9
// are touched_files, pure, must_fork, skip_origin, expanded and keywords; 10 to 14 are the
// optional numbers handled by the default case.
constexpr core::JsonField kTestResultFields[] = {
    {"node_id", true},          {"outcome", true},        {"duration_ms", true},
    {"detail", true},           {"touched_files", false}, {"pure", false},
    {"must_fork", false},       {"skip_origin", false},   {"expanded", false},
    {"keywords", false},        {"worker", false},        {"unit", false},
    {"unit_started_ms", false}, {"unit_ended_ms", false}, {"worker_peak_rss_mb", false}};

// `V` is JsonValue when the caller is done with the value: its texts are taken, not copied.
template <typename V>
Result<core::TestResult, JsonError> read_test_result(V& value) {
  // Starts from defaults, so any field the peer omits keeps TestResult's default value.
  core::TestResult r;
  auto read = core::read_json_record(
      value, {"TestResult", kTestResultFields},
      [&](std::size_t index, V& field) -> Result<void, JsonError> {
        switch (index) {
          case 0: {
            auto id = core::json_string_of(field);
            VARNOSET_TRY(id);
            r.node_id = std::move(*id);
            break;
          }
          case 1: {
            auto outcome = read_outcome(field);
            VARNOSET_TRY(outcome);
            r.outcome = *outcome;
            break;
          }
          case 2: {
            // duration_ms is converted to microseconds only as a fallback. A duration_us in object
            // form, read after the record, replaces it.
            auto ms = core::json_u64(field);
            VARNOSET_TRY(ms);
            r.duration_us = core::us_from_ms(*ms);
            break;
          }
          case 3: {
            auto detail = core::json_string_of(field);
            VARNOSET_TRY(detail);
            r.detail = std::move(*detail);
            break;
          }
          case 4:
          // Both lists take their strings through json_string_list_of, so with a mutable V they
          // are moved out of the value.
          case 9: {
            auto list = core::json_string_list_of(field);
            VARNOSET_TRY(list);
            (index == 4 ? r.touched_files : r.keywords) = std::move(*list);
            break;
          }
          case 5: {
            // Unlike must_fork and expanded, pure may be null, which leaves it unknown rather than
            // false.
            if (field.is_null()) {
              r.pure.reset();
              break;
            }
            auto pure = core::json_bool(field);
            VARNOSET_TRY(pure);
            r.pure = *pure;
            break;
          }
          case 6:
          case 8: {
            auto flag = core::json_bool(field);
            VARNOSET_TRY(flag);
            (index == 6 ? r.must_fork : r.expanded) = *flag;
            break;
          }
          case 7: {
            auto origin = optional_string(field);
            VARNOSET_TRY(origin);
            // An empty origin is no origin: the records never hold an empty one.
            r.skip_origin =
                (origin->has_value() && !(*origin)->empty()) ? std::move(*origin) : std::nullopt;
            break;
          }
          // Indices 10 to 14 map in order onto worker, unit, unit_started_ms, unit_ended_ms and
          // worker_peak_rss_mb, so index 12 writes unit_started_ms. The slots array must follow
          // kTestResultFields' order. Null clears the slot.
          default: {
            auto number = optional_u64(field);
            VARNOSET_TRY(number);
            std::optional<std::uint64_t>* slots[] = {&r.worker, &r.unit, &r.unit_started_ms,
                                                     &r.unit_ended_ms, &r.worker_peak_rss_mb};
            *slots[index - 10] = *number;
            break;
          }
        }
        return {};
      });
  VARNOSET_TRY(read);
  // Kept in a local so that r.duration_us, already set from duration_ms, changes only when a
  // duration_us was sent.
  std::optional<std::uint64_t> us;
  VARNOSET_TRY(read_duration_us(value, us));
  if (us) {
    r.duration_us = *us;
  }
  return r;
}

constexpr core::JsonField kNodeIdsFields[] = {{"node_ids", true}};
constexpr core::JsonField kResultsFields[] = {{"results", true}};
// Callback indices for RanFull: 0 results, 1 learned, 2 config, 3 notes.
constexpr core::JsonField kRanFullFields[] = {
    {"results", true}, {"learned", false}, {"config", false}, {"notes", false}};
// Index 0 is must_fork and index 1 is durations, both read as unsigned 64-bit counts.
constexpr core::JsonField kLearnedFields[] = {{"must_fork", true}, {"durations", true}};

Result<LearnedCounts, JsonError> read_learned(const JsonValue& value) {
  LearnedCounts counts;
  auto read =
      read_object_fields(value, "struct LearnedCounts", kLearnedFields,
                         [&](std::size_t index, const JsonValue& field) -> Result<void, JsonError> {
                           auto number = core::json_u64(field);
                           VARNOSET_TRY(number);
                           (index == 0 ? counts.must_fork : counts.durations) = *number;
                           return {};
                         });
  VARNOSET_TRY(read);
  return counts;
}

constexpr core::JsonField kRanWithFields[] = {
    {"strategy", true},   {"scheduler", true},     {"workers", true},      {"timeout_ms", true},
    {"optimistic", true}, {"shared_import", true}, {"shard_modules", true}};

// Strategy and scheduler arrive as names and are parsed here. An unknown name is reported as an
// invalid value at that field, not as a type error.
Result<core::RunConfig, JsonError> read_ran_with(const JsonValue& value) {
  core::RunConfig config;
  auto read =
      read_object_fields(value, "struct RunConfig", kRanWithFields,
                         [&](std::size_t index, const JsonValue& field) -> Result<void, JsonError> {
                           if (index == 0 || index == 1) {
                             auto name = core::json_string(field);
                             VARNOSET_TRY(name);
                             if (index == 0) {
                               auto strategy = core::parse_strategy(*name);
                               if (!strategy) {
                                 return unexpected(core::json_invalid_value(field, "a strategy"));
                               }
                               config.strategy = *strategy;
                             } else {
                               auto kind = core::parse_scheduler_kind(*name);
                               if (!kind) {
                                 return unexpected(core::json_invalid_value(field, "a scheduler"));
                               }
                               config.scheduler = *kind;
                             }
                             return {};
                           }
                           if (index == 2 || index == 3) {
                             auto number = core::json_u64(field);
                             VARNOSET_TRY(number);
                             if (index == 2) {
                               // A workers count beyond unsigned's range is clamped to its maximum
                               // instead of wrapping.
                               config.workers = static_cast<unsigned>(std::min<std::uint64_t>(
                                   *number, std::numeric_limits<unsigned>::max()));
                             } else {
                               config.timeout_ms = *number;
                             }
                             return {};
                           }
                           // Indices 4 to 6 are the booleans optimistic, shared_import and
                           // shard_modules, and none of them accepts null.
                           auto flag = core::json_bool(field);
                           VARNOSET_TRY(flag);
                           (index == 4   ? config.optimistic
                            : index == 5 ? config.shared_import
                                         : config.shard_modules) = *flag;
                           return {};
                         });
  VARNOSET_TRY(read);
  return config;
}

// Index 0 is pid, 1 is warm and 2 is env. env may be null, which leaves it at its default.
constexpr core::JsonField kHealthyFields[] = {{"pid", true}, {"warm", true}, {"env", false}};
constexpr core::JsonField kErrorFields[] = {{"message", true}};

// `data` is null when it was absent.
Result<RpcResponse, JsonError> read_response_data(std::size_t variant, const JsonValue* data,
                                                  JsonPosition end) {
  // shutting_down is the only unit reply: its data may be absent or null, and anything else is
  // refused.
  if (variant == 4) {
    if (data != nullptr && !data->is_null()) {
      return unexpected(core::json_invalid_type(*data, "unit variant RpcResponse::ShuttingDown"));
    }
    return RpcResponse{RpcResponse::ShuttingDown{}};
  }
  // Every other reply needs data, and its absence is reported at the end of the reply object.
  if (data == nullptr) {
    return unexpected(core::json_missing_field("data", end));
  }
  switch (variant) {
    case 0: {
      RpcResponse::Discovered discovered;
      auto read =
          read_object_fields(*data, "struct variant RpcResponse::Discovered", kNodeIdsFields,
                             [&](std::size_t, const JsonValue& field) -> Result<void, JsonError> {
                               auto ids = core::json_string_list(field);
                               VARNOSET_TRY(ids);
                               discovered.node_ids = std::move(*ids);
                               return {};
                             });
      VARNOSET_TRY(read);
      return RpcResponse{std::move(discovered)};
    }
    case 1: {
      RpcResponse::Ran ran;
      auto read =
          read_object_fields(*data, "struct variant RpcResponse::Ran", kResultsFields,
                             [&](std::size_t, const JsonValue& field) -> Result<void, JsonError> {
                               auto results = core::json_list<RpcResult>(field, read_rpc_result);
                               VARNOSET_TRY(results);
                               ran.results = std::move(*results);
                               return {};
                             });
      VARNOSET_TRY(read);
      return RpcResponse{std::move(ran)};
    }
    case 2: {
      RpcResponse::RanFull full;
      auto read = read_object_fields(
          *data, "struct variant RpcResponse::RanFull", kRanFullFields,
          [&](std::size_t index, const JsonValue& field) -> Result<void, JsonError> {
            // Index 0, results, falls through to the end of this callback.
            if (index == 1) {
              auto learned = read_learned(field);
              VARNOSET_TRY(learned);
              full.learned = *learned;
              return {};
            }
            if (index == 2) {
              auto config = read_ran_with(field);
              VARNOSET_TRY(config);
              full.config = *config;
              return {};
            }
            if (index == 3) {
              auto notes = core::json_string_list(field);
              VARNOSET_TRY(notes);
              full.notes = std::move(*notes);
              return {};
            }
            // Uses the const form, which does not take texts out of the tree, since the tree
            // belongs to the whole-reply reader rather than to this callback.
            auto results =
                core::json_list<core::TestResult>(field, read_test_result<const JsonValue>);
            VARNOSET_TRY(results);
            full.results = std::move(*results);
            return {};
          });
      VARNOSET_TRY(read);
      return RpcResponse{std::move(full)};
    }
    case 3: {
      RpcResponse::Healthy healthy;
      auto read = read_object_fields(
          *data, "struct variant RpcResponse::Healthy", kHealthyFields,
          [&](std::size_t index, const JsonValue& field) -> Result<void, JsonError> {
            if (index == 0) {
              auto pid = core::json_u32(field);
              VARNOSET_TRY(pid);
              healthy.pid = *pid;
            } else if (index == 1) {
              auto warm = core::json_bool(field);
              VARNOSET_TRY(warm);
              healthy.warm = *warm;
            } else if (!field.is_null()) {
              auto env = core::json_map<std::string>(field, core::json_string);
              VARNOSET_TRY(env);
              healthy.env = std::move(*env);
            }
            return {};
          });
      VARNOSET_TRY(read);
      return RpcResponse{std::move(healthy)};
    }
    // Index 5, error, is the only variant left.
    default: {
      RpcResponse::Error error;
      auto read =
          read_object_fields(*data, "struct variant RpcResponse::Error", kErrorFields,
                             [&](std::size_t, const JsonValue& field) -> Result<void, JsonError> {
                               auto message = core::json_string(field);
                               VARNOSET_TRY(message);
                               error.message = std::move(*message);
                               return {};
                             });
      VARNOSET_TRY(read);
      return RpcResponse{std::move(error)};
    }
  }
}

Result<RpcResponse, JsonError> read_response(const JsonValue& value) {
  if (value.is_object()) {
    auto tagged = read_tagged_object(value, "status", "data", kResponseNames);
    VARNOSET_TRY(tagged);
    return read_response_data(tagged->variant, tagged->content, value.end);
  }
  if (value.is_array()) {
    // The data element is required in array form, shutting_down included.
    if (value.items.size() != 2) {
      return unexpected(
          core::json_invalid_length(value.items.size(), kResponseExpectation, value.end));
    }
    auto variant = read_tag(value.items[0], kResponseNames);
    VARNOSET_TRY(variant);
    return read_response_data(*variant, &value.items[1], value.end);
  }
  return unexpected(core::json_invalid_type(value, kResponseExpectation));
}

// A ran_full reply the way the daemon writes it ({"status":"ran_full","data":{"results":[...]}}),
// each result decoded as soon as it is read so that no tree of the whole reply (which can hold
// millions of file names) is ever held. nullopt for anything else, malformed or merely unusual;
// the caller then reads the reply through the full tree, which also words any failure.
std::optional<RpcResponse> scan_ran_full(std::string_view body, TouchedFiles touched) {
  // The scanner reads the body in place, so only one result's value exists at any time.
  core::JsonScanner in(body);
  // With Drop, the scanner skips the strings under touched_files instead of building them.
  if (touched == TouchedFiles::Drop) {
    in.skip_texts_under("touched_files");
  }
  // Reads one key and its colon, and succeeds only for the exact expected key.
  auto key = [&](std::string_view expected) {
    std::string text;
    return in.read_string(text) && text == expected && in.consume(':');
  };
  std::string status;
  // Only this exact prefix is accepted: status first with the value ran_full, then data, whose
  // first key must be results. Any other key order, form or status returns nullopt and leaves the
  // reply to the whole-tree reader.
  if (!in.consume('{') || !key("status") || !in.read_string(status) || status != "ran_full" ||
      !in.consume(',') || !key("data") || !in.consume('{') || !key("results") || !in.consume('[')) {
    return std::nullopt;
  }
  RpcResponse::RanFull full;
  // An immediate ']' is an empty results list and skips the loop.
  if (!in.consume(']')) {
    do {
      JsonValue value;
      if (!in.read_value(value, 3)) {
        return std::nullopt;
      }
      // The value is built fresh on each turn and dropped afterwards, so the mutable form takes
      // its texts instead of copying them.
      auto result = read_test_result(value);
      if (!result) {
        return std::nullopt;
      }
      if (touched == TouchedFiles::Drop) {
        // The skipped texts came back as empty strings.
        result->touched_files.clear();
      }
      full.results.push_back(std::move(*result));
    } while (in.consume(','));
    if (!in.consume(']')) {
      return std::nullopt;
    }
  }
  // Then "learned" and "config", each optional, in that order; anything else is left to the
  // reader of the whole tree.
  while (in.consume(',')) {
    std::string name;
    JsonValue value;
    if (!in.read_string(name) || !in.consume(':') || !in.read_value(value, 2)) {
      return std::nullopt;
    }
    if (name == "learned" && !full.learned && !full.config) {
      auto learned = read_learned(value);
      if (!learned) {
        return std::nullopt;
      }
      full.learned = *learned;
    } else if (name == "config" && !full.config) {
      auto config = read_ran_with(value);
      if (!config) {
        return std::nullopt;
      }
      full.config = *config;
    } else {
      return std::nullopt;
    }
  }
  // Closes data and then the reply. Anything after the final brace returns nullopt.
  if (!in.consume('}') || !in.consume('}') || !in.at_end()) {
    return std::nullopt;
  }
  return RpcResponse{std::move(full)};
}

}  // namespace

// The budget check runs on the raw text, so an oversized request is refused without building any
// tree. Its reason is prefixed with "request refused: ".
Result<RpcRequest, std::string> decode_request(std::string_view body) {
  // A request is read as a whole tree; one of many tiny values is refused before it is built.
  if (auto cost = core::json_tree_over_budget(body)) {
    return unexpected(format("request refused: {}", core::json_over_budget_reason(*cost)));
  }
  return core::decode_json_text(body, read_request);
}

// Every reply first tries the ran_full scanner. Only when that returns nullopt, or allocation
// fails during it, is the body parsed again from the start as a whole tree. Only bad_alloc is
// caught; other exceptions pass to the caller.
Result<RpcResponse, std::string> decode_response(std::string_view body, TouchedFiles touched) {
  try {
    if (auto full = scan_ran_full(body, touched)) {
      return std::move(*full);
    }
  } catch (const std::bad_alloc&) {
    // Read again below, which reports it.
  }
  auto decoded = core::decode_json_text(body, read_response);
  // The whole-tree path keeps touched files while decoding, so Drop clears them afterwards. A
  // ran_full reply then ends up with the same empty lists as on the scanner path.
  if (decoded && touched == TouchedFiles::Drop) {
    if (auto* full = std::get_if<RpcResponse::RanFull>(&decoded->value)) {
      for (auto& result : full->results) {
        result.touched_files.clear();
      }
    }
  }
  return decoded;
}

}  // namespace varnoset::daemon
