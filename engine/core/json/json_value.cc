#include "engine/core/json/json_value.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "engine/core/base/text.h"
#include "engine/core/base/utf8.h"
#include "engine/core/json/json_scanner.h"

namespace varnoset::core {

namespace {

using nlohmann::json;

// A character iterator that records how far the parser has read, so the SAX handler can tell
// where each value ends (the SAX interface reports no positions of its own).
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, const char* base, std::size_t* consumed)
      : p_(p), base_(base), consumed_(consumed) {}

  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    if (consumed_ != nullptr) {
      *consumed_ = static_cast<std::size_t>(p_ - base_);
    }
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& other) const { return p_ == other.p_; }
  bool operator!=(const TrackingIterator& other) const { return p_ != other.p_; }

 private:
  const char* p_ = nullptr;
  const char* base_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

// Turns byte offsets into line and column, walking forward only (offsets arrive in order).
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}

  JsonPosition at(std::size_t offset) {
    if (offset < scanned_) {
      // Offsets only go backwards by the parser's one character of look-ahead; recount from the
      // start of the current line, which is still behind `offset`.
      if (offset >= line_start_) {
        return {line_, offset - line_start_};
      }
      return recount(offset);
    }
    for (; scanned_ < offset && scanned_ < text_.size(); ++scanned_) {
      if (text_[scanned_] == '\n') {
        ++line_;
        line_start_ = scanned_ + 1;
      }
    }
    return {line_, offset - line_start_};
  }

 private:
  JsonPosition recount(std::size_t offset) const {
    std::size_t line = 1;
    std::size_t start = 0;
    for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        start = i + 1;
      }
    }
    return {line, offset - start};
  }

  std::string_view text_;
  std::size_t scanned_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

// The reader's text for a failure the JSON library reported, without the library's own prefix
// ("[json.exception...] parse error at line 1, column 2: ") since we give the position ourselves.
std::string library_description(const std::string& what) {
  std::string_view text = what;
  if (text.starts_with("[json.exception.")) {
    auto close = text.find("] ");
    if (close != std::string_view::npos) {
      text.remove_prefix(close + 2);
    }
  }
  if (text.starts_with("parse error")) {
    auto colon = text.find(": ");
    if (colon != std::string_view::npos) {
      text.remove_prefix(colon + 2);
    }
  }
  // The library quotes the bytes it last read; they can be long, and are not always valid
  // UTF-8, which would make the message itself unwritable as JSON. The position says enough.
  std::string out(text);
  constexpr std::string_view kLastRead = "; last read: '";
  auto from = out.find(kLastRead);
  if (from != std::string::npos) {
    auto expected = out.rfind("'; expected ");
    if (expected != std::string::npos && expected >= from + kLastRead.size() - 1) {
      out.erase(from, expected + 1 - from);
    } else if (out.ends_with('\'')) {
      out.erase(from);
    }
  }
  return out;
}

class TreeBuilder : public nlohmann::json_sax<json> {
 public:
  TreeBuilder(std::string_view text, const std::size_t* consumed)
      : text_(text), consumed_(consumed), lines_(text) {}

  bool null() override { return scalar(JsonValue{}, false); }
  bool boolean(bool val) override {
    JsonValue v;
    v.type = JsonType::Boolean;
    v.boolean = val;
    return scalar(std::move(v), false);
  }
  bool number_integer(number_integer_t val) override {
    JsonValue v;
    if (val >= 0) {
      // "-0" arrives here as a signed zero; it is the unsigned 0 like any other zero.
      v.type = JsonType::Unsigned;
      v.unsigned_integer = static_cast<std::uint64_t>(val);
    } else {
      v.type = JsonType::Integer;
      v.integer = val;
    }
    return scalar(std::move(v), true);
  }
  bool number_unsigned(number_unsigned_t val) override {
    JsonValue v;
    v.type = JsonType::Unsigned;
    v.unsigned_integer = val;
    return scalar(std::move(v), true);
  }
  bool number_float(number_float_t val, const string_t& s) override {
    JsonValue v;
    v.type = JsonType::Float;
    v.number = val;
    v.string = s;
    return scalar(std::move(v), true);
  }
  bool string(string_t& val) override {
    JsonValue v;
    v.type = JsonType::String;
    v.string = std::move(val);
    return scalar(std::move(v), false);
  }
  bool binary(binary_t& /*val*/) override {
    // Text JSON never produces binary values.
    return fail("binary values are not JSON", here(false));
  }
  bool start_object(std::size_t /*elements*/) override { return open(JsonType::Object); }
  bool key(string_t& val) override {
    JsonValue& object = *stack_.back();
    object.members.push_back(JsonMember{std::move(val), here(false), JsonValue{}});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t /*elements*/) override { return open(JsonType::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) override {
    if (!error_) {
      error_ =
          JsonError{library_description(ex.what()), lines_.at(std::min(position, text_.size()))};
    }
    return false;
  }

  std::optional<JsonError>& error() { return error_; }
  std::optional<JsonValue>& root() { return root_; }

 private:
  // The position of the value just read. Numbers are only known to end once the parser has seen
  // the character after them, so one character of look-ahead is given back for them.
  JsonPosition here(bool number) {
    std::size_t offset = *consumed_;
    if (number && offset > 0 && offset <= text_.size()) {
      char last = text_[offset - 1];
      if (last < '0' || last > '9') {
        --offset;
      }
    }
    return lines_.at(offset);
  }

  // Where the next value goes: the root, the end of the open array, or the open object's last key.
  JsonValue* slot() {
    if (stack_.empty()) {
      root_.emplace();
      return &*root_;
    }
    JsonValue& parent = *stack_.back();
    if (parent.type == JsonType::Array) {
      parent.items.emplace_back();
      return &parent.items.back();
    }
    return &parent.members.back().value;
  }

  bool scalar(JsonValue v, bool number) {
    v.position = here(number);
    v.end = v.position;
    *slot() = std::move(v);
    return true;
  }

  bool open(JsonType type) {
    JsonPosition at = here(false);
    if (stack_.size() >= kJsonMaxDepth) {
      return fail("recursion limit exceeded", at);
    }
    JsonValue* v = slot();
    v->type = type;
    v->position = at;
    stack_.push_back(v);
    return true;
  }

  bool close() {
    stack_.back()->end = here(false);
    stack_.pop_back();
    return true;
  }

  bool fail(std::string description, JsonPosition at) {
    error_ = JsonError{std::move(description), at};
    return false;
  }

  std::string_view text_;
  const std::size_t* consumed_;
  LineCounter lines_;
  std::optional<JsonValue> root_;
  // Open containers, innermost last. Pointers stay valid: a container's own vector only grows
  // while it is the innermost one, and an inner container is closed before its parent grows.
  std::vector<JsonValue*> stack_;
  std::optional<JsonError> error_;
};

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void escape_into(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) {
      continue;
    }
    // Bytes that need no escape are copied a run at a time.
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(text.data() + run, text.size() - run);
}

void write_compact(std::string& out, const JsonValue& value) {
  switch (value.type) {
    case JsonType::Null:
      out += "null";
      return;
    case JsonType::Boolean:
      out += value.boolean ? "true" : "false";
      return;
    case JsonType::Integer:
      out += std::to_string(value.integer);
      return;
    case JsonType::Unsigned:
      out += std::to_string(value.unsigned_integer);
      return;
    case JsonType::Float:
      // The library's shortest round-trip form ("12.5", "100000.0", "1e+100").
      out += json(value.number).dump();
      return;
    case JsonType::String:
      append_json_string(out, value.string);
      return;
    case JsonType::Array:
      append_list(out, value.items, ",", [&](const JsonValue& item) { write_compact(out, item); });
      return;
    case JsonType::Object: {
      // Ascending bytewise key order; a later duplicate replaces an earlier one.
      std::map<std::string_view, const JsonValue*> sorted;
      for (const auto& member : value.members) {
        sorted.insert_or_assign(member.key, &member.value);
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member_value] : sorted) {
        if (!first) {
          out += ',';
        }
        first = false;
        append_json_string(out, key);
        out += ':';
        write_compact(out, *member_value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string JsonError::text() const {
  if (!position.known()) {
    return description;
  }
  return format("{} at line {} column {}", description, position.line, position.column);
}

const JsonValue* JsonValue::find(std::string_view key) const {
  for (const auto& member : members) {
    if (member.key == key) {
      return &member.value;
    }
  }
  return nullptr;
}

JsonValue JsonValue::null_value() { return JsonValue{}; }

JsonValue JsonValue::from_unsigned(std::uint64_t u) {
  JsonValue v;
  v.type = JsonType::Unsigned;
  v.unsigned_integer = u;
  return v;
}

JsonValue JsonValue::from_string(std::string s) {
  JsonValue v;
  v.type = JsonType::String;
  v.string = std::move(s);
  return v;
}

Result<JsonValue, JsonError> parse_json(std::string_view text) {
  try {
    JsonValue root;
    JsonScanner scanner(text);
    if (scanner.read_value(root) && scanner.at_end()) {
      return root;
    }
  } catch (const std::bad_alloc&) {
    // The library's reading below reports it.
  }
  return parse_json_with_library(text);
}

Result<JsonValue, JsonError> parse_json_with_library(std::string_view text) {
  std::size_t consumed = 0;
  TreeBuilder builder(text, &consumed);
  TrackingIterator first(text.data(), text.data(), &consumed);
  TrackingIterator last(text.data() + text.size(), text.data(), nullptr);
  bool ok = false;
  try {
    ok = json::sax_parse(first, last, &builder, json::input_format_t::json, /*strict=*/true);
  } catch (const json::exception& e) {
    // The handler never throws; this only guards against the library's own failures.
    return unexpected(JsonError{library_description(e.what()), {}});
  } catch (const std::bad_alloc&) {
    return unexpected(JsonError{"out of memory while parsing", {}});
  }
  if (builder.error()) {
    return unexpected(std::move(*builder.error()));
  }
  if (!ok || !builder.root()) {
    return unexpected(JsonError{"EOF while parsing a value", {}});
  }
  return std::move(*builder.root());
}

std::string to_compact_json(const JsonValue& value) {
  std::string out;
  write_compact(out, value);
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  escape_into(out, text);
  out += '"';
}

void append_json_string_lossy(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    append_json_string(out, text);
  } else {
    append_json_string(out, utf8_lossy(text));
  }
}

}  // namespace varnoset::core
