#include "engine/core/json/json_scanner.h"

#include <cstdint>
#include <deque>
#include <iterator>
#include <limits>
#include <memory>
#include <utility>

#include "engine/core/base/utf8.h"

namespace varnoset::core {

namespace {

int hex_digit(char c) {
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

}  // namespace

// Deques, so that opening a deeper level never moves the lists of the levels above.
struct JsonScanner::Scratch {
  std::deque<std::vector<JsonValue>> items;
  std::deque<std::vector<JsonMember>> members;

  std::size_t capacity_bytes() const {
    std::size_t bytes = 0;
    for (const auto& list : items) {
      bytes += list.capacity() * sizeof(JsonValue);
    }
    for (const auto& list : members) {
      bytes += list.capacity() * sizeof(JsonMember);
    }
    return bytes;
  }
};

namespace {

// The scratch lists stay with the thread between scans: a lane reads one worker answer after
// another, each with an object of a few hundred members, and growing fresh lists for every answer
// cost more than the rest of the read (and a page fault at each growth). What an unusually large
// text grew is given back, not kept for the thread's life.
constexpr std::size_t kKeptScratchBytes = std::size_t{1} << 20;
thread_local std::unique_ptr<JsonScanner::Scratch> t_scratch;

}  // namespace

JsonScanner::JsonScanner(std::string_view text)
    : p_(text.data()),
      end_(text.data() + text.size()),
      line_start_(text.data()),
      // A second scanner alive on the same thread gets lists of its own.
      scratch_(t_scratch ? std::move(t_scratch) : std::make_unique<Scratch>()) {}

JsonScanner::~JsonScanner() {
  if (!t_scratch && scratch_->capacity_bytes() <= kKeptScratchBytes) {
    // Elements left by a read that gave up hold texts the next scan does not need.
    for (auto& list : scratch_->items) {
      list.clear();
    }
    for (auto& list : scratch_->members) {
      list.clear();
    }
    t_scratch = std::move(scratch_);
  }
}

bool JsonScanner::read_string(std::string& out) {
  skip_space();
  if (p_ == end_ || *p_ != '"') {
    return false;
  }
  return string_at(out);
}

bool JsonScanner::consume(char c) {
  skip_space();
  if (p_ == end_ || *p_ != c) {
    return false;
  }
  ++p_;
  return true;
}

bool JsonScanner::at_end() {
  skip_space();
  return p_ == end_;
}

// Positions are taken only at token ends; tokens never hold a line break, so the line counted
// while skipping white space is the token's line.
JsonPosition JsonScanner::here() const {
  return {line_, static_cast<std::size_t>(p_ - line_start_)};
}

void JsonScanner::skip_space() {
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

bool JsonScanner::literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() ||
      std::string_view(p_, word.size()) != word) {
    return false;
  }
  p_ += word.size();
  return true;
}

bool JsonScanner::read_value(JsonValue& out, std::size_t depth) {
  skip_space();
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
      if (!string_at(skipping_ > 0 ? discard_ : out.string)) {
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
bool JsonScanner::number(JsonValue& out) {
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

bool JsonScanner::hex4(const char*& p, char32_t& out) const {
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
bool JsonScanner::string_at(std::string& out) {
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
bool JsonScanner::escape(const char*& p, std::string& out) const {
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

bool JsonScanner::open(JsonValue& out, JsonType type, std::size_t depth) {
  if (depth >= kJsonMaxDepth) {
    return false;
  }
  ++p_;
  out.type = type;
  out.position = here();
  skip_space();
  return true;
}

bool JsonScanner::close(JsonValue& out) {
  ++p_;
  out.end = here();
  return true;
}

bool JsonScanner::array(JsonValue& out, std::size_t depth) {
  if (!open(out, JsonType::Array, depth)) {
    return false;
  }
  if (p_ != end_ && *p_ == ']') {
    return close(out);
  }
  // Elements gather in this depth's scratch list and move once into a list of the right size,
  // instead of moving every time the list grows.
  if (scratch_->items.size() <= depth) {
    scratch_->items.resize(depth + 1);
  }
  std::vector<JsonValue>& items = scratch_->items[depth];
  items.clear();
  for (;;) {
    if (!read_value(items.emplace_back(), depth + 1)) {
      return false;
    }
    if (skipping_ > 0 && items.back().type == JsonType::String) {
      items.pop_back();
    }
    skip_space();
    if (p_ == end_) {
      return false;
    }
    if (*p_ == ']') {
      out.items.reserve(items.size());
      std::move(items.begin(), items.end(), std::back_inserter(out.items));
      items.clear();
      return close(out);
    }
    if (*p_ != ',') {
      return false;
    }
    ++p_;
    skip_space();
  }
}

void JsonScanner::skip_texts_under(std::string key) { skipped_key_ = std::move(key); }

bool JsonScanner::object(JsonValue& out, std::size_t depth) {
  if (!open(out, JsonType::Object, depth)) {
    return false;
  }
  if (p_ != end_ && *p_ == '}') {
    return close(out);
  }
  // Members gather like an array's elements (see array()).
  if (scratch_->members.size() <= depth) {
    scratch_->members.resize(depth + 1);
  }
  std::vector<JsonMember>& members = scratch_->members[depth];
  members.clear();
  for (;;) {
    if (p_ == end_ || *p_ != '"') {
      return false;
    }
    JsonMember& member = members.emplace_back();
    if (!string_at(member.key)) {
      return false;
    }
    member.key_position = here();
    skip_space();
    if (p_ == end_ || *p_ != ':') {
      return false;
    }
    ++p_;
    skip_space();
    bool skip = !skipped_key_.empty() && member.key == skipped_key_;
    skipping_ += skip ? 1 : 0;
    bool read = read_value(member.value, depth + 1);
    skipping_ -= skip ? 1 : 0;
    if (!read) {
      return false;
    }
    skip_space();
    if (p_ == end_) {
      return false;
    }
    if (*p_ == '}') {
      out.members.reserve(members.size());
      std::move(members.begin(), members.end(), std::back_inserter(out.members));
      members.clear();
      return close(out);
    }
    if (*p_ != ',') {
      return false;
    }
    ++p_;
    skip_space();
  }
}

}  // namespace varnoset::core
