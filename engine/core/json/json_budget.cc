/*
 * Estimates, before any parse, how much memory reading a JSON text would take and whether that
 * exceeds a budget proportional to the text's length. json_census counts values and string bytes
 * in one lexical pass, json_cost_over_budget prices and compares them, and json_tree_over_budget
 * prices each value at sizeof(JsonValue).
 */
#include "engine/core/json/json_budget.h"

#include "engine/core/base/text.h"
#include "engine/core/json/json_value.h"

namespace varnoset::core {

JsonCensus json_census(std::string_view text) {
  JsonCensus census;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    char c = *p;
    if (c == '"') {
      ++census.values;
      ++p;
      const char* start = p;
      while (p < end && *p != '"') {
        // A backslash skips the byte after it, so an escaped quote does not end the string and
        // escapes count at their raw length.
        p += *p == '\\' ? 2 : 1;
      }
      // An unterminated string counts up to the end of the text and ends the census.
      if (p >= end) {
        census.string_bytes += static_cast<std::uint64_t>(end - start);
        break;
      }
      census.string_bytes += static_cast<std::uint64_t>(p - start);
      ++p;
      continue;
    }
    if (c == '{' || c == '[') {
      ++census.values;
      ++p;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
      // A number or a literal: one value, whatever its length.
      ++census.values;
      while (p < end && *p != ',' && *p != ']' && *p != '}' && *p != ' ' && *p != '\n' &&
             *p != '\t' && *p != '\r' && *p != ':' && *p != '"' && *p != '[' && *p != '{') {
        ++p;
      }
      continue;
    }
    ++p;
  }
  return census;
}

std::optional<std::uint64_t> json_cost_over_budget(std::string_view text,
                                                   std::uint64_t bytes_per_value) {
  JsonCensus census = json_census(text);
  // For "[0,0,0]" values is 4 (the bracket and three numbers), so cost is 4 * bytes_per_value
  // against a budget of 70 plus the slack.
  const std::uint64_t cost = census.values * bytes_per_value + census.string_bytes;
  const std::uint64_t budget = kJsonBudgetFactor * text.size() + kJsonBudgetSlack;
  if (cost <= budget) {
    return std::nullopt;
  }
  return cost;
}

std::optional<std::uint64_t> json_tree_over_budget(std::string_view text) {
  return json_cost_over_budget(text, sizeof(JsonValue));
}

std::string json_over_budget_reason(std::uint64_t cost) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  // Rounded up to whole MiB: a cost one byte over 1 MiB reads as 2 MB.
  return format("reading it would take about {} MB, more than {} times its size",
                (cost + kMiB - 1) / kMiB, kJsonBudgetFactor);
}

}  // namespace varnoset::core
