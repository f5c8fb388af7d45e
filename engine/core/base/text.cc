/*
 * Text helpers behind format(): placeholder filling, strict unsigned parsing, and fixed-point and
 * hexadecimal rendering.
 */
#include "engine/core/base/text.h"

#include <cstdio>

namespace varnoset {

std::string format_texts(std::string_view pattern, std::initializer_list<std::string> args) {
  std::string out;
  out.reserve(pattern.size() + 32);
  auto next = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A "{}" is replaced only while arguments remain, so format_texts("{} and {}", {"a"}) gives "a
    // and {}"; arguments beyond the last placeholder are dropped.
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' &&
        next != args.end()) {
      out += *next++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Overflow is tested before multiplying. For "18446744073709551615" the last step has value
    // 1844674407370955161 and digit 5, which equals (max - 5) / 10, so it is accepted; a final 6
    // lowers the bound by one and is rejected.
    if (value > (UINT64_MAX - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

std::string fixed_decimal(double value, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return buf;
}

std::string fixed_seconds(std::chrono::nanoseconds duration, int digits) {
  const auto count = duration.count();
  // For 1'500'000'000 ns this adds 1 and 0.5, and with 3 digits the text is "1.500".
  return fixed_decimal(
      static_cast<double>(count / 1'000'000'000) + static_cast<double>(count % 1'000'000'000) / 1e9,
      digits);
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // The high nibble comes first, so byte 0xa5 becomes "a5".
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix);
}
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

}  // namespace varnoset
