#include "engine/core/json_value.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "engine/core/text.h"
#include "engine/core/utf8.h"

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

// A single-pass reader for the JSON we meet in practice, building the same tree as TreeBuilder
// but without the library's per-character bookkeeping. It gives up (returns false) on anything it
// is unsure of: any error, numbers that are not 64-bit integers, too deep nesting. parse_json then
// reads the text again with the library, which says precisely what is wrong (or builds the tree
// when the text was merely unusual), so accepted texts, trees and failures stay the library's.
class FastReader {
 public:
  explicit FastReader(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()), line_start_(text.data()) {}

  bool read(JsonValue& root) {
    skip_space();
    if (!value(root, 0)) {
      return false;
    }
    skip_space();
    return p_ == end_;
  }

 private:
  // Positions are taken only at token ends; tokens never hold a line break, so the line counted
  // while skipping white space is the token's line.
  JsonPosition here() const {
    return {line_, static_cast<std::size_t>(p_ - line_start_)};
  }

  void skip_space() {
    while (p_ != end_) {
      char c = *p_;
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '\n') {
        ++p_;
        ++line_;
        line_start_ = p_;
      } else {
        return;
      }
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool value(JsonValue& out, std::size_t depth) {
    if (p_ == end_) {
      return false;
    }
    switch (*p_) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"':
        out.type = JsonType::String;
        if (!string(out.string)) {
          return false;
        }
        break;
      case 't':
        if (!literal("true")) {
          return false;
        }
        out.type = JsonType::Boolean;
        out.boolean = true;
        break;
      case 'f':
        if (!literal("false")) {
          return false;
        }
        out.type = JsonType::Boolean;
        break;
      case 'n':
        if (!literal("null")) {
          return false;
        }
        break;
      default:
        if (!number(out)) {
          return false;
        }
    }
    out.position = here();
    out.end = out.position;
    return true;
  }

  // Integers only, in the library's grammar (no leading zeros, no lone minus sign); fractions,
  // exponents and integers beyond 64 bits are left to the library.
  bool number(JsonValue& out) {
    const char* p = p_;
    bool negative = false;
    if (p != end_ && *p == '-') {
      negative = true;
      ++p;
    }
    if (p == end_ || *p < '0' || *p > '9') {
      return false;
    }
    std::uint64_t magnitude = 0;
    if (*p == '0') {
      ++p;
    } else {
      while (p != end_ && *p >= '0' && *p <= '9') {
        auto digit = static_cast<std::uint64_t>(*p - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          return false;
        }
        magnitude = magnitude * 10 + digit;
        ++p;
      }
    }
    if (p != end_ && (*p == '.' || *p == 'e' || *p == 'E' || (*p >= '0' && *p <= '9'))) {
      return false;
    }
    if (negative && magnitude != 0) {
      constexpr auto kMaxMagnitude =
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
      if (magnitude > kMaxMagnitude) {
        return false;
      }
      out.type = JsonType::Integer;
      out.integer = magnitude == kMaxMagnitude ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(magnitude);
    } else {
      // "-0" is the unsigned 0 like any other zero.
      out.type = JsonType::Unsigned;
      out.unsigned_integer = magnitude;
    }
    p_ = p;
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
    }
    return -1;
  }

  bool hex4(const char*& p, char32_t& out) const {
    if (end_ - p < 4) {
      return false;
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hex_digit(p[i]);
      if (d < 0) {
        return false;
      }
      out = out * 16 + static_cast<char32_t>(d);
    }
    p += 4;
    return true;
  }

  // A string literal at p_ (its opening quote) into `out`; raw bytes must be well-formed UTF-8.
  bool string(std::string& out) {
    const char* p = p_ + 1;
    const char* run = p;
    out.clear();
    for (;;) {
      if (p == end_) {
        return false;
      }
      auto c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\') {
        std::string_view bytes(run, static_cast<std::size_t>(p - run));
        if (!is_valid_utf8(bytes)) {
          return false;
        }
        out.append(bytes);
        if (c == '"') {
          p_ = p + 1;
          return true;
        }
        if (!escape(p, out)) {
          return false;
        }
        run = p;
        continue;
      }
      if (c < 0x20) {
        return false;
      }
      ++p;
    }
  }

  // The escape at p (its backslash), appended to `out`; p moves past it.
  bool escape(const char*& p, std::string& out) const {
    if (end_ - p < 2) {
      return false;
    }
    char kind = p[1];
    p += 2;
    switch (kind) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u': {
        char32_t unit = 0;
        if (!hex4(p, unit)) {
          return false;
        }
        if (unit >= 0xdc00 && unit <= 0xdfff) {
          return false;
        }
        if (unit >= 0xd800 && unit <= 0xdbff) {
          char32_t low = 0;
          if (end_ - p < 2 || p[0] != '\\' || p[1] != 'u') {
            return false;
          }
          p += 2;
          if (!hex4(p, low) || low < 0xdc00 || low > 0xdfff) {
            return false;
          }
          unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
        }
        append_utf8(out, unit);
        return true;
      }
      default:
        return false;
    }
  }

  bool open(JsonValue& out, JsonType type, std::size_t depth) {
    if (depth >= kJsonMaxDepth) {
      return false;
    }
    ++p_;
    out.type = type;
    out.position = here();
    skip_space();
    return true;
  }

  bool close(JsonValue& out) {
    ++p_;
    out.end = here();
    return true;
  }

  bool array(JsonValue& out, std::size_t depth) {
    if (!open(out, JsonType::Array, depth)) {
      return false;
    }
    if (p_ != end_ && *p_ == ']') {
      return close(out);
    }
    for (;;) {
      out.items.emplace_back();
      if (!value(out.items.back(), depth + 1)) {
        return false;
      }
      skip_space();
      if (p_ == end_) {
        return false;
      }
      if (*p_ == ']') {
        return close(out);
      }
      if (*p_ != ',') {
        return false;
      }
      ++p_;
      skip_space();
    }
  }

  bool object(JsonValue& out, std::size_t depth) {
    if (!open(out, JsonType::Object, depth)) {
      return false;
    }
    if (p_ != end_ && *p_ == '}') {
      return close(out);
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') {
        return false;
      }
      JsonMember& member = out.members.emplace_back();
      if (!string(member.key)) {
        return false;
      }
      member.key_position = here();
      skip_space();
      if (p_ == end_ || *p_ != ':') {
        return false;
      }
      ++p_;
      skip_space();
      if (!value(member.value, depth + 1)) {
        return false;
      }
      skip_space();
      if (p_ == end_) {
        return false;
      }
      if (*p_ == '}') {
        return close(out);
      }
      if (*p_ != ',') {
        return false;
      }
      ++p_;
      skip_space();
    }
  }

  const char* p_;
  const char* end_;
  std::size_t line_ = 1;
  const char* line_start_;
};

void escape_into(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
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
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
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
    case JsonType::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.items) {
        if (!first) {
          out += ',';
        }
        first = false;
        write_compact(out, item);
      }
      out += ']';
      return;
    }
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

JsonValue JsonValue::from_bool(bool b) {
  JsonValue v;
  v.type = JsonType::Boolean;
  v.boolean = b;
  return v;
}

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
    if (FastReader(text).read(root)) {
      return root;
    }
  } catch (const std::bad_alloc&) {
    // The library's reading below reports it.
  }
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

}  // namespace varnoset::core
