// JsonValue: a light JSON tree that keeps every object member in order (duplicates included)
// and where each value sits in the text it was parsed from, so decoders can refuse duplicate
// fields, report missing ones and say where a value was wrong. parse_json builds it in one pass
// (JsonScanner) and reads any text that pass gives up on again with the JSON library's event
// interface, whose failures it reports; the tree owns its data and refers to nothing in the text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/base/result.h"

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
  std::string string;               // String: the text; Float: the number as written
  std::vector<JsonValue> items;     // Array
  std::vector<JsonMember> members;  // Object, in text order, duplicates kept
  JsonPosition position;            // scalars: where they end; containers: the opening bracket
  JsonPosition end;                 // containers: the closing bracket; scalars: same as position

  bool is_null() const { return type == JsonType::Null; }
  bool is_object() const { return type == JsonType::Object; }
  bool is_array() const { return type == JsonType::Array; }
  bool is_string() const { return type == JsonType::String; }
  // The value of the first member named `key`, or nullptr.
  const JsonValue* find(std::string_view key) const;

  static JsonValue null_value();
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
// The same without the fast pass: the JSON library reads the whole text. parse_json falls back to
// it, and it is the reference the fast pass is held to.
Result<JsonValue, JsonError> parse_json_with_library(std::string_view text);

// Compact JSON text of `value`, object keys in ascending bytewise order (a later duplicate wins).
std::string to_compact_json(const JsonValue& value);

// Appends `text` as a JSON string literal (quotes and escapes included): quotation mark and
// backslash escaped, \b \f \n \r \t for those control characters, every other byte below 0x20 as
// \u00XX (lowercase hex), everything else as it is. `text` must be UTF-8 for readers to take it.
void append_json_string(std::string& out, std::string_view text);
// The same for text that need not be UTF-8 (file names, paths): each maximal ill-formed sequence
// is written as U+FFFD, so what is written can always be read back (the readers refuse ill-formed
// UTF-8, and a file they refuse loses every record in it).
void append_json_string_lossy(std::string& out, std::string_view text);

}  // namespace varnoset::core
