// Small helpers that append compact JSON text to a string. The state file and the daemon protocol
// write their records by hand so that key order and the presence of each key are exactly what
// readers of those formats expect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/json/json_value.h"

namespace varnoset::daemon {

// Strings are written with core::append_json_string_lossy: the records hold file names and
// worker texts, and a state file the readers refuse loses every record.
using core::append_json_string_lossy;

// ["a","b"] (or []), each item lossy.
void append_json_string_array(std::string& out, const std::vector<std::string>& items);

// A decimal integer, or null when absent.
void append_json_optional_uint(std::string& out, const std::optional<std::uint64_t>& value);

// "key": with the key escaped, preceded by a comma unless `first`.
void append_json_key(std::string& out, std::string_view key, bool first = false);

}  // namespace varnoset::daemon
