/*
 * Appends pieces of compact JSON to an output string. Callers build whole records from these
 * pieces, writing each key with append_json_key and passing first=true only for a record's first
 * key, so no stray comma is written.
 */
#include "engine/daemon_lib/state/json_writer.h"

#include "engine/core/base/text.h"
#include "engine/core/json/json_record.h"

namespace varnoset::daemon {

void append_json_string_array(std::string& out, const std::vector<std::string>& items) {
  append_list(out, items, ",",
              [&](const std::string& item) { append_json_string_lossy(out, item); });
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
  append_json_string_lossy(out, key);
  out += ':';
}

}  // namespace varnoset::daemon
