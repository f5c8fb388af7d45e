/*
 * Turns JsonValue trees into typed fields and records, with failures that name what was found and
 * what was expected and carry the offending value's position. describe_json_value feeds the
 * json_invalid_* builders, which the field readers and walk_record all use. The take forms move
 * strings out of a mutable value instead of copying. walk_record serves both read_json_record
 * overloads: it matches members or elements to a JsonRecordShape's fields by index and hands each
 * one to the caller's callback.
 */
#include "engine/core/json/json_record.h"

#include <limits>

#include "engine/core/base/text.h"

namespace varnoset::core {

namespace {

// A string the way a careful reader quotes it in messages: double quotes, with quotes,
// backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u{";
      if (c >= 16) {
        out += kHex[c >> 4];
      }
      out += kHex[c & 15];
      out += '}';
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string describe_json_value(const JsonValue& value) {
  switch (value.type) {
    case JsonType::Null:
      return "null";
    case JsonType::Boolean:
      return format("boolean `{}`", value.boolean);
    case JsonType::Integer:
      return format("integer `{}`", value.integer);
    case JsonType::Unsigned:
      return format("integer `{}`", value.unsigned_integer);
    case JsonType::Float:
      // A float shows the text kept in `string` when there is one; otherwise it is rendered back
      // through to_compact_json.
      return format("floating point `{}`",
                    value.string.empty() ? to_compact_json(value) : value.string);
    case JsonType::String:
      return format("string {}", debug_quoted(value.string));
    case JsonType::Array:
      return "sequence";
    case JsonType::Object:
      return "map";
  }
  // Reached only for a type none of the cases above name.
  return "value";
}

JsonError json_invalid_type(const JsonValue& value, std::string_view expected) {
  // The position is the offending value's own, not that of the record holding it.
  return JsonError{format("invalid type: {}, expected {}", describe_json_value(value), expected),
                   value.position};
}

JsonError json_invalid_value(const JsonValue& value, std::string_view expected) {
  return JsonError{format("invalid value: {}, expected {}", describe_json_value(value), expected),
                   value.position};
}

JsonError json_invalid_length(std::size_t length, std::string_view expected, JsonPosition at) {
  return JsonError{format("invalid length {}, expected {}", length, expected), at};
}

JsonError json_missing_field(std::string_view name, JsonPosition at) {
  return JsonError{format("missing field `{}`", name), at};
}

JsonError json_duplicate_field(std::string_view name, JsonPosition at) {
  return JsonError{format("duplicate field `{}`", name), at};
}

Result<bool, JsonError> json_bool(const JsonValue& value) {
  if (value.type != JsonType::Boolean) {
    return unexpected(json_invalid_type(value, "a boolean"));
  }
  return value.boolean;
}

Result<std::string, JsonError> json_string(const JsonValue& value) {
  if (value.type != JsonType::String) {
    return unexpected(json_invalid_type(value, "a string"));
  }
  return value.string;
}

namespace {

// An unsigned integer no larger than `max`, named `expected` in failures.
Result<std::uint64_t, JsonError> bounded_unsigned(const JsonValue& value, std::uint64_t max,
                                                  std::string_view expected) {
  switch (value.type) {
    case JsonType::Unsigned:
      // The right type but too large, so it fails as a value: 4294967296 for u32 gives "invalid
      // value: integer `4294967296`, expected u32".
      if (value.unsigned_integer > max) {
        return unexpected(json_invalid_value(value, expected));
      }
      return value.unsigned_integer;
    case JsonType::Integer:
      // An Integer is also refused as a value rather than a type, e.g. "invalid value: integer
      // `-1`, expected u64".
      return unexpected(json_invalid_value(value, expected));
    default:
      return unexpected(json_invalid_type(value, expected));
  }
}

}  // namespace

Result<std::uint64_t, JsonError> json_u64(const JsonValue& value) {
  return bounded_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<std::uint32_t, JsonError> json_u32(const JsonValue& value) {
  auto v = bounded_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!v) {
    return unexpected(std::move(v).error());
  }
  // The cast cannot truncate, since bounded_unsigned already refused anything above the u32
  // maximum.
  return static_cast<std::uint32_t>(*v);
}

Result<std::int64_t, JsonError> json_i64(const JsonValue& value) {
  switch (value.type) {
    case JsonType::Integer:
      return value.integer;
    case JsonType::Unsigned:
      // 9223372036854775808 and above do not fit and fail as an invalid value.
      if (value.unsigned_integer >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return unexpected(json_invalid_value(value, "i64"));
      }
      return static_cast<std::int64_t>(value.unsigned_integer);
    default:
      return unexpected(json_invalid_type(value, "i64"));
  }
}

Result<std::vector<std::string>, JsonError> json_string_list(const JsonValue& value) {
  return json_list<std::string>(value, json_string);
}

Result<std::string, JsonError> json_take_string(JsonValue& value) {
  if (value.type != JsonType::String) {
    return unexpected(json_invalid_type(value, "a string"));
  }
  // After this the caller must not rely on value.string.
  return std::move(value.string);
}

Result<std::vector<std::string>, JsonError> json_take_string_list(JsonValue& value) {
  if (!value.is_array()) {
    return unexpected(json_invalid_type(value, "a sequence"));
  }
  std::vector<std::string> out;
  // If an element fails, the strings of the elements before it have already been moved out of
  // `value`.
  out.reserve(value.items.size());
  for (auto& item : value.items) {
    if (item.type != JsonType::String) {
      return unexpected(json_invalid_type(item, "a string"));
    }
    out.push_back(std::move(item.string));
  }
  return out;
}

namespace {

// One body for both overloads: with V const, on_field receives const values; otherwise it may move
// out of them.
template <typename V, typename F>
Result<void, JsonError> walk_record(V& value, const JsonRecordShape& shape, const F& on_field) {
  const std::size_t count = shape.fields.size();
  if (value.is_object()) {
    std::vector<bool> seen(count, false);
    for (auto& member : value.members) {
      // A linear search over the declared fields per member; index == count marks an unknown key.
      std::size_t index = count;
      for (std::size_t i = 0; i < count; ++i) {
        if (shape.fields[i].name == member.key) {
          index = i;
          break;
        }
      }
      if (index == count) {
        continue;  // not a field of this record: skipped whatever it holds
      }
      // Only declared fields are checked for repeats. The failure points at the second
      // occurrence's key.
      if (seen[index]) {
        return unexpected(json_duplicate_field(member.key, member.key_position));
      }
      seen[index] = true;
      VARNOSET_TRY(on_field(index, member.value));
    }
    // Missing fields are checked only after every member is walked, and are reported at value.end,
    // the closing brace.
    for (std::size_t i = 0; i < count; ++i) {
      if (shape.fields[i].required && !seen[i]) {
        return unexpected(json_missing_field(shape.fields[i].name, value.end));
      }
    }
    return {};
  }
  if (value.is_array()) {
    // needed is one past the last required field: for fields a (required), b, c (required), d it
    // is 3, so lengths 3 and 4 pass while 2 and 5 fail.
    std::size_t needed = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (shape.fields[i].required) {
        needed = i + 1;
      }
    }
    const std::size_t length = value.items.size();
    // on_field is called for the leading elements before either length check runs.
    for (std::size_t i = 0; i < length && i < count; ++i) {
      VARNOSET_TRY(on_field(i, value.items[i]));
    }
    // With shape "Point" of 3 fields and 1 element: "invalid length 1, expected struct Point with
    // 3 elements".
    if (length < needed) {
      return unexpected(json_invalid_length(
          length, format("struct {} with {} elements", shape.name, count), value.end));
    }
    if (length > count) {
      return unexpected(json_invalid_length(length, "fewer elements in array", value.end));
    }
    return {};
  }
  // Neither object nor array, e.g. "invalid type: null, expected struct Point".
  return unexpected(json_invalid_type(value, format("struct {}", shape.name)));
}

}  // namespace

Result<void, JsonError> read_json_record(
    const JsonValue& value, const JsonRecordShape& shape,
    const std::function<Result<void, JsonError>(std::size_t, const JsonValue&)>& on_field) {
  return walk_record(value, shape, on_field);
}

// The mutable overload lets on_field use the take readers, such as json_take_string, on field
// values.
Result<void, JsonError> read_json_record(
    JsonValue& value, const JsonRecordShape& shape,
    const std::function<Result<void, JsonError>(std::size_t, JsonValue&)>& on_field) {
  return walk_record(value, shape, on_field);
}

}  // namespace varnoset::core
