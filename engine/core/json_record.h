// A strict JSON reader for the system's records: parse_json turns text into a light JsonValue tree
// that keeps every object member in order (duplicates included) and where each value sits in the
// text, so decoders can refuse duplicate fields, report missing ones and say where a value was
// wrong. Records are read in object form (unknown keys skipped) or array form (declared order).
// The tree owns its data; nothing in it refers back to the text it was parsed from.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/result.h"

namespace varnoset::core {

// Where a value was found: the 1-based line and the number of bytes read on that line when the
// reader had taken it in. line 0 means "not known" (a value built in memory).
struct JsonPosition {
  std::size_t line = 0;
  std::size_t column = 0;
  bool known() const { return line != 0; }
  bool operator==(const JsonPosition&) const = default;
};

// A reading or decoding failure: what was wrong and, when known, where.
struct JsonError {
  std::string description;
  JsonPosition position;

  // The description, followed by " at line {} column {}" when the position is known.
  std::string text() const;
};

enum class JsonType { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };

struct JsonMember;

// One JSON value. Non-negative integers that fit are Unsigned, negative ones that fit are Integer,
// every other number is Float (its source text kept in `string` for messages).
struct JsonValue {
  JsonType type = JsonType::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double number = 0;
  std::string string;                // String: the text; Float: the number as written
  std::vector<JsonValue> items;      // Array
  std::vector<JsonMember> members;   // Object, in text order, duplicates kept
  JsonPosition position;             // scalars: where they end; containers: the opening bracket
  JsonPosition end;                  // containers: the closing bracket; scalars: same as position

  bool is_null() const { return type == JsonType::Null; }
  bool is_object() const { return type == JsonType::Object; }
  bool is_array() const { return type == JsonType::Array; }
  bool is_string() const { return type == JsonType::String; }
  // The value of the first member named `key`, or nullptr.
  const JsonValue* find(std::string_view key) const;

  static JsonValue null_value();
  static JsonValue from_bool(bool b);
  static JsonValue from_unsigned(std::uint64_t u);
  static JsonValue from_string(std::string s);
};

struct JsonMember {
  std::string key;
  JsonPosition key_position;  // where the key's closing quote was read
  JsonValue value;
};

// Containers may nest this deep; deeper input fails ("recursion limit exceeded") instead of
// exhausting the stack of the decoders that walk the tree.
inline constexpr std::size_t kJsonMaxDepth = 128;

// Parses exactly one JSON value; whitespace may surround it, anything else after it is an error.
Result<JsonValue, JsonError> parse_json(std::string_view text);

// Compact JSON text of `value`, object keys in ascending bytewise order (a later duplicate wins).
std::string to_compact_json(const JsonValue& value);

// Appends `text` as a JSON string literal (quotes and escapes included).
void append_json_string(std::string& out, std::string_view text);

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

Result<bool, JsonError> json_bool(const JsonValue& value);                  // "a boolean"
Result<std::string, JsonError> json_string(const JsonValue& value);         // "a string"
Result<std::uint64_t, JsonError> json_u64(const JsonValue& value);          // "u64"
Result<std::uint32_t, JsonError> json_u32(const JsonValue& value);          // "u32"
Result<std::int64_t, JsonError> json_i64(const JsonValue& value);           // "i64"
Result<double, JsonError> json_f64(const JsonValue& value);                 // "f64"
Result<std::vector<std::string>, JsonError> json_string_list(const JsonValue& value);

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

}  // namespace varnoset::core
