/*
 * Appends compact JSON to the caller's string; every string and key goes through
 * append_json_string, which repairs ill-formed UTF-8 before escaping.
 */
#include "engine/daemon_lib/json_writer.h"

#include "engine/core/base/utf8.h"
#include "engine/core/json/json_record.h"

namespace varnoset::daemon {

void append_json_string(std::string& out, std::string_view text) {
  // Only ill-formed text takes the replacement pass; valid text is escaped as it stands.
  if (core::is_valid_utf8(text)) {
    core::append_json_string(out, text);
  } else {
    core::append_json_string(out, core::utf8_lossy(text));
  }
}

void append_json_string_array(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    // A comma goes before every item but the first: {"a","b"} gives ["a","b"].
    if (!first) {
      out += ',';
    }
    first = false;
    append_json_string(out, item);
  }
  out += ']';
}

void append_json_optional_uint(std::string& out, const std::optional<std::uint64_t>& value) {
  if (value) {
    out += std::to_string(*value);
  } else {
    out += "null";
  }
}

void append_json_key(std::string& out, std::string_view key, bool first) {
  if (!first) {
    out += ',';
  }
  append_json_string(out, key);
  out += ':';
}

}  // namespace varnoset::daemon
