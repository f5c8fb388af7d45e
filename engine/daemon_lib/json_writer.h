// Small helpers that append compact JSON text to a string. The state file and the daemon protocol
// write their records by hand so that key order and the presence of each key are exactly what
// readers of those formats expect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnoset::daemon {

// `text` as a JSON string: quotation mark and backslash escaped, \b \f \n \r \t for those control
// characters, every other byte below 0x20 as \u00XX (lowercase hex), everything else as UTF-8.
// Bytes that are not valid UTF-8 become U+FFFD, so what we write can always be read back (the
// readers refuse ill-formed UTF-8, and a state file they refuse loses every record).
void append_json_string(std::string& out, std::string_view text);

// ["a","b"] (or []).
void append_json_string_array(std::string& out, const std::vector<std::string>& items);

// A decimal integer, or null when absent.
void append_json_optional_uint(std::string& out, const std::optional<std::uint64_t>& value);

// "key": with the key escaped, preceded by a comma unless `first`.
void append_json_key(std::string& out, std::string_view key, bool first = false);

}  // namespace varnoset::daemon
