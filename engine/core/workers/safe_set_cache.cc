/*
 * Reads and writes the sub-interpreter safe-set cache. JSON is decoded record by record:
 * read_json_record hands each field to a callback that fills a SafeModule or SafeSetCache, and the
 * parse_ functions wrap those readers in decode_json_text to take raw text. Writing builds compact
 * JSON by hand in map order. Loading turns every failure into the empty cache and records a note
 * only for a refused file; saving goes through the atomic writer.
 */
#include "engine/core/workers/safe_set_cache.h"

#include <utility>

#include "engine/core/sys/atomic_file.h"
#include "engine/core/sys/fd.h"
#include "engine/core/sys/regular_file.h"

namespace varnoset::core {
namespace {

// The callback identifies fields by their index in this table, so index 0 must stay "hash" and the
// other index "safe"; reordering the table would swap their decoding.
constexpr JsonField kSafeModuleFields[] = {{"hash", true}, {"safe", true}};
constexpr JsonField kSafeSetCacheFields[] = {{"entries", true}};

}  // namespace

Result<SafeModule, JsonError> read_safe_module(const JsonValue& value) {
  SafeModule module;
  auto read =
      read_json_record(value, {"SafeModule", kSafeModuleFields},
                       [&](std::size_t index, const JsonValue& field) -> Result<void, JsonError> {
                         // Any index other than 0 is read as the boolean, which holds because the
                         // table has exactly two fields.
                         if (index == 0) {
                           auto hash = json_string(field);
                           VARNOSET_TRY(hash);
                           module.hash = std::move(*hash);
                         } else {
                           auto safe = json_bool(field);
                           VARNOSET_TRY(safe);
                           module.safe = *safe;
                         }
                         return {};
                       });
  VARNOSET_TRY(read);
  return module;
}

Result<SafeModuleMap, JsonError> visit_safe_module_map(const JsonValue& value) {
  return json_map<SafeModule>(value, read_safe_module);
}

Result<SafeSetCache, JsonError> read_safe_set_cache(const JsonValue& value) {
  SafeSetCache cache;
  auto read = read_json_record(value, {"SafeSetCache", kSafeSetCacheFields},
                               [&](std::size_t, const JsonValue& field) -> Result<void, JsonError> {
                                 auto entries = visit_safe_module_map(field);
                                 VARNOSET_TRY(entries);
                                 cache.entries = std::move(*entries);
                                 return {};
                               });
  VARNOSET_TRY(read);
  return cache;
}

Result<SafeModuleMap, std::string> parse_safe_module_map(std::string_view text) {
  return decode_json_text(text, visit_safe_module_map);
}

Result<SafeSetCache, std::string> parse_safe_set_cache(std::string_view text) {
  return decode_json_text(text, read_safe_set_cache);
}

// Keys and hashes go through the lossy string writer, so a module name that is not valid UTF-8 is
// still written instead of failing the save.
void append_safe_module_map(std::string& out, const SafeModuleMap& map) {
  out += '{';
  // Puts a comma before every entry but the first; an empty map gives "{}".
  bool first = true;
  for (const auto& [module, entry] : map) {
    if (!first) {
      out += ',';
    }
    first = false;
    append_json_string_lossy(out, module);
    out += ":{\"hash\":";
    append_json_string_lossy(out, entry.hash);
    out += ",\"safe\":";
    out += entry.safe ? "true" : "false";
    out += '}';
  }
  out += '}';
}

std::string serialize_safe_module_map(const SafeModuleMap& map) {
  std::string out;
  append_safe_module_map(out, map);
  return out;
}

std::string serialize_safe_set_cache(const SafeSetCache& cache) {
  std::string out = "{\"entries\":";
  append_safe_module_map(out, cache.entries);
  out += '}';
  return out;
}

std::filesystem::path safe_set_cache_path(const std::filesystem::path& root) {
  return root / kSafeSetCacheFileName;
}

SafeSetCache load_safe_set_cache(const std::filesystem::path& root,
                                 std::vector<std::string>& notes) {
  const auto path = safe_set_cache_path(root);
  auto text = read_regular_file(path, kSafeSetCacheMaxBytes);
  if (!text) {
    // A note is added only when refusal_note yields one for this error; any other read failure
    // stays silent.
    if (auto note = refusal_note(path, text.error())) {
      notes.push_back(std::move(*note));
    }
    return {};
  }
  auto parsed = parse_safe_set_cache(*text);
  // Text that does not parse is dropped without a note, so a damaged file reads as the empty
  // cache.
  if (!parsed) {
    return {};
  }
  return std::move(parsed).value();
}

SafeSetCache load_safe_set_cache(const std::filesystem::path& root) {
  std::vector<std::string> dropped;
  return load_safe_set_cache(root, dropped);
}

Result<void, WriteError> save_safe_set_cache(const std::filesystem::path& root,
                                             const SafeSetCache& cache) {
  // Both the root and the full path are passed so the atomic writer can keep the target within the
  // root.
  return write_file_atomically(root, safe_set_cache_path(root), serialize_safe_set_cache(cache));
}

}  // namespace varnoset::core
