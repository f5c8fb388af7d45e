// Small text helpers. g++ 12 has no <format>, so the system's "{}" message templates are filled by
// format(), which replaces each "{}" in turn with the text of the next argument.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace varnoset {

// The text of one format argument.
inline std::string to_text(std::string_view s) { return std::string(s); }
inline std::string to_text(const std::string& s) { return s; }
inline std::string to_text(const char* s) { return std::string(s); }
inline std::string to_text(char c) { return std::string(1, c); }
inline std::string to_text(bool b) { return b ? "true" : "false"; }
template <std::integral I>
requires(!std::same_as<I, bool> && !std::same_as<I, char>) std::string to_text(I value) {
  return std::to_string(value);
}

// Fills the "{}" placeholders of `pattern` with `args` in order. Extra placeholders stay as they
// are.
std::string format_texts(std::string_view pattern, std::initializer_list<std::string> args);

template <typename... Args>
std::string format(std::string_view pattern, const Args&... args) {
  return format_texts(pattern, {to_text(args)...});
}

// `value` with exactly `digits` digits after the decimal point, rounded half to even like printf.
std::string fixed_decimal(double value, int digits);

// The seconds of `duration` as fixed_decimal writes them. Whole seconds and the rest are converted
// apart, so long durations keep their nanoseconds.
std::string fixed_seconds(std::chrono::nanoseconds duration, int digits);

// Lower-case hexadecimal of `bytes`, two digits a byte.
std::string hex_lower(std::string_view bytes);

// An unsigned 64-bit decimal: one optional leading "+", then one or more ASCII digits and nothing
// else (no sign but "+", no white space), without overflow; nothing otherwise.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// Appends "[", then each of `items` as `each(item)` appends it with `separator` between two, then
// "]": JSON arrays (",") and debug renderings (", ") alike.
template <typename Items, typename Each>
void append_list(std::string& out, const Items& items, std::string_view separator, Each each) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) {
      out += separator;
    }
    first = false;
    each(item);
  }
  out += ']';
}

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

}  // namespace varnoset
