// Decoding records from a JsonValue strictly: field readers with a careful reader's failure
// descriptions ("invalid type: null, expected a boolean"), and records read in object form
// (unknown keys skipped, duplicates and missing fields refused) or array form (declared order).
// The message, state file and RPC codecs all decode through these.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/core/base/result.h"
#include "engine/core/json/json_value.h"

namespace varnoset::core {

// ---- Failure descriptions, worded like a careful reader's ----

// What a value is, for "invalid type: {}, expected {}": "null", "boolean `true`", "integer `-1`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const JsonValue& value);
JsonError json_invalid_type(const JsonValue& value, std::string_view expected);
JsonError json_invalid_value(const JsonValue& value, std::string_view expected);
JsonError json_invalid_length(std::size_t length, std::string_view expected, JsonPosition at);
JsonError json_missing_field(std::string_view name, JsonPosition at);
JsonError json_duplicate_field(std::string_view name, JsonPosition at);

// ---- Field readers; each fails with an invalid-type or invalid-value description ----

Result<bool, JsonError> json_bool(const JsonValue& value);           // "a boolean"
Result<std::string, JsonError> json_string(const JsonValue& value);  // "a string"
Result<std::uint64_t, JsonError> json_u64(const JsonValue& value);   // "u64"
Result<std::uint32_t, JsonError> json_u32(const JsonValue& value);   // "u32"
Result<std::int64_t, JsonError> json_i64(const JsonValue& value);    // "i64"
Result<std::vector<std::string>, JsonError> json_string_list(const JsonValue& value);

// The same readers for a value the caller owns and is done with: the texts are moved out of
// `value` instead of copied (what is left of them is unspecified). Worth it for large inputs.
Result<std::string, JsonError> json_take_string(JsonValue& value);
Result<std::vector<std::string>, JsonError> json_take_string_list(JsonValue& value);

// json_string / json_string_list, or their taking forms when `V` is not const.
template <typename V>
Result<std::string, JsonError> json_string_of(V& value) {
  if constexpr (std::is_const_v<V>) {
    return json_string(value);
  } else {
    return json_take_string(value);
  }
}
template <typename V>
Result<std::vector<std::string>, JsonError> json_string_list_of(V& value) {
  if constexpr (std::is_const_v<V>) {
    return json_string_list(value);
  } else {
    return json_take_string_list(value);
  }
}

// A list whose elements `read` decodes ("a sequence" when not an array).
template <typename T, typename F>
Result<std::vector<T>, JsonError> json_list(const JsonValue& value, F&& read) {
  if (!value.is_array()) {
    return unexpected(json_invalid_type(value, "a sequence"));
  }
  std::vector<T> out;
  out.reserve(value.items.size());
  for (const auto& item : value.items) {
    auto element = read(item);
    if (!element) {
      return unexpected(std::move(element).error());
    }
    out.push_back(std::move(*element));
  }
  return out;
}

// An ordered map from member keys to what `read` decodes ("a map" when not an object). A key
// given twice keeps its last value.
template <typename T, typename F>
Result<std::map<std::string, T>, JsonError> json_map(const JsonValue& value, F&& read) {
  if (!value.is_object()) {
    return unexpected(json_invalid_type(value, "a map"));
  }
  std::map<std::string, T> out;
  for (const auto& member : value.members) {
    auto element = read(member.value);
    if (!element) {
      return unexpected(std::move(element).error());
    }
    out.insert_or_assign(member.key, std::move(*element));
  }
  return out;
}

// `text` parsed, then decoded by `decode` (const JsonValue& -> Result<T, JsonError>); either
// failure as its text (JsonError::text), for readers whose callers only show what went wrong.
template <typename Decode>
auto decode_json_text(std::string_view text, Decode&& decode)
    -> Result<typename std::invoke_result_t<Decode, const JsonValue&>::value_type, std::string> {
  auto value = parse_json(text);
  if (!value) {
    return unexpected(value.error().text());
  }
  auto decoded = decode(std::as_const(*value));
  if (!decoded) {
    return unexpected(decoded.error().text());
  }
  return std::move(decoded).value();
}

// ---- Records ----

struct JsonField {
  std::string_view name;
  bool required = false;
};

// A record type as the decoders name it: "struct {name}", "struct {name} with {n} elements".
struct JsonRecordShape {
  std::string_view name;
  std::span<const JsonField> fields;
};

// Walks a record given as an object or an array, calling `on_field(index, value)` for each
// declared field present, in text order. Object form: unknown keys are skipped whatever they hold,
// a field given twice fails ("duplicate field `{}`"), a required field left out fails ("missing
// field `{}`"). Array form: elements are the fields in declared order; too few to reach every
// required field or more than there are fields fail with an invalid length. Any other type fails
// with "invalid type: {}, expected struct {name}". The first failure, in text order, is returned.
Result<void, JsonError> read_json_record(
    const JsonValue& value, const JsonRecordShape& shape,
    const std::function<Result<void, JsonError>(std::size_t, const JsonValue&)>& on_field);

// The same walk over a value the caller owns: `on_field` may take what the fields hold.
Result<void, JsonError> read_json_record(
    JsonValue& value, const JsonRecordShape& shape,
    const std::function<Result<void, JsonError>(std::size_t, JsonValue&)>& on_field);

}  // namespace varnoset::core
