// Module-safety verdicts of the sub-interpreter tier: one SafeModule per test module (the file part
// of its node ids), tied to the fingerprint its file had when it was probed. The same map lives in
// the safe-set cache file ".varnoset-subinterp.json" (the client's runs) and in the state file's
// "safe_modules" (the daemon's full runs); this file holds the record, its codec and the cache
// file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/base/io_error.h"
#include "engine/core/base/result.h"
#include "engine/core/json/json_record.h"
#include "engine/core/sys/atomic_file.h"

namespace varnoset::core {

inline constexpr std::string_view kSafeSetCacheFileName = ".varnoset-subinterp.json";

struct SafeModule {
  // The versioned fingerprint of the module's file ("{64 hex}#2"), or "missing".
  std::string hash;
  // True when the module may run in a sub-interpreter.
  bool safe = false;

  bool operator==(const SafeModule&) const = default;
};

// Module -> verdict. std::string compares as unsigned bytes, so the map is in bytewise order.
using SafeModuleMap = std::map<std::string, SafeModule>;

struct SafeSetCache {
  SafeModuleMap entries;

  bool operator==(const SafeSetCache&) const = default;
};

// ---- Reading ----

// An object with "hash" (string) and "safe" (bool), both required, or the array [hash, safe].
Result<SafeModule, JsonError> read_safe_module(const JsonValue& value);
// An object of module -> SafeModule; a module named twice keeps its later value.
Result<SafeModuleMap, JsonError> visit_safe_module_map(const JsonValue& value);
// An object with "entries" (required), or an array whose one element is the map.
Result<SafeSetCache, JsonError> read_safe_set_cache(const JsonValue& value);

// The same from text, failing with the reader's description.
Result<SafeModuleMap, std::string> parse_safe_module_map(std::string_view text);
Result<SafeSetCache, std::string> parse_safe_set_cache(std::string_view text);

// ---- Writing ----

// {"module":{"hash":"...","safe":true},...} in map order, compact.
void append_safe_module_map(std::string& out, const SafeModuleMap& map);
std::string serialize_safe_module_map(const SafeModuleMap& map);
// {"entries":{...}}; the empty cache is {"entries":{}}.
std::string serialize_safe_set_cache(const SafeSetCache& cache);

// ---- The cache file ----

// root / ".varnoset-subinterp.json".
std::filesystem::path safe_set_cache_path(const std::filesystem::path& root);
// The largest cache file read: 256 MiB. A verdict is about a hundred bytes, so this is millions of
// modules; a file planted to exhaust memory (or a link to an endless device) is refused unread.
inline constexpr std::uint64_t kSafeSetCacheMaxBytes = std::uint64_t{256} << 20;

// Never fails: a missing, unreadable or damaged file is the empty cache. A file that is not a
// regular file or is larger than kSafeSetCacheMaxBytes is the empty cache too, and adds one
// warning naming it to `notes`.
SafeSetCache load_safe_set_cache(const std::filesystem::path& root,
                                 std::vector<std::string>& notes);
// The same, dropping the warning: for tests and tools that look at a file they wrote themselves.
SafeSetCache load_safe_set_cache(const std::filesystem::path& root);
// Writes the cache file atomically (temporary file beside it, then a rename), so a crash in the
// middle of a save leaves the previous verdicts intact. A symbolic link at the cache's name that
// leads out of `root` is left alone (WriteError::Kind::LeavesRoot).
Result<void, WriteError> save_safe_set_cache(const std::filesystem::path& root,
                                             const SafeSetCache& cache);

}  // namespace varnoset::core
