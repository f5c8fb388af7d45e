// What reading a JSON text costs in memory, found before reading it. A tree of JsonValue takes
// well over a hundred bytes per value, so a text of many tiny values ("[0,0,0,...]") would cost
// tens of times its size; readers of texts that anyone may hand us (a state file a project ships,
// a request on the daemon's socket) check the estimate first and refuse what would cost more than
// a small multiple of the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnoset::core {

// What a text holds, counted in one pass without building anything: its values (every string, key
// or value, counts as one) and the bytes inside its strings.
struct JsonCensus {
  std::uint64_t values = 0;
  std::uint64_t string_bytes = 0;
};

JsonCensus json_census(std::string_view text);

// A reader may hold this many times the text's size, plus kJsonBudgetSlack so that small texts
// are never refused.
inline constexpr std::uint64_t kJsonBudgetFactor = 10;
inline constexpr std::uint64_t kJsonBudgetSlack = std::uint64_t{1} << 20;

// The memory a reader needs for `text` when it keeps `bytes_per_value` bytes per value besides the
// strings' own bytes, when that is over the budget; nothing when it fits.
std::optional<std::uint64_t> json_cost_over_budget(std::string_view text,
                                                   std::uint64_t bytes_per_value);

// json_cost_over_budget for a whole tree of JsonValue (parse_json).
std::optional<std::uint64_t> json_tree_over_budget(std::string_view text);

// "reading it would take about {} MB, more than {} times its size" (rounded up to whole MB).
std::string json_over_budget_reason(std::uint64_t cost);

}  // namespace varnoset::core
