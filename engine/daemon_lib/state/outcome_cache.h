// The outcome cache: a flat directory of small JSON files, one per remembered pure result, named by
// the test's fingerprint (engine version, Python version, platform, node id, the contents of its
// dependency files and the environment variables that reach the tests). A dependency that is no
// file (a folder's listing, a checked path, an input nobody can see) cannot be read, so such a
// test is never remembered. Entries are never invalidated: other inputs give another name. Entries
// are written under a temporary name and renamed into place, so readers see whole entries only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/base/result.h"
#include "engine/core/collect/fingerprint.h"
#include "engine/core/model/outcome.h"
#include "engine/core/model/test_result.h"
#include "engine/daemon_lib/state/file_snapshot.h"
#include "engine/daemon_lib/state/state_file.h"

namespace varnoset::daemon {

using TestFingerprint = core::Digest;

inline constexpr std::string_view kEngineVersion = "0.0.1";

// "linux-x86_64" on the build this runs on.
std::string_view platform_text();

struct CachedOutcome {
  core::Outcome outcome = core::Outcome::Error;
  std::string detail;

  bool operator==(const CachedOutcome&) const = default;
};

// Nothing when `deps` is empty or a listed file cannot be read. The order of `deps`, repeated
// entries and spellings of one path ("a//b.py", "a/./b.py") do not change the fingerprint.
std::optional<TestFingerprint> test_fingerprint(const std::filesystem::path& root,
                                                std::string_view node_id,
                                                std::span<const std::string> deps,
                                                std::string_view python_version);

// cache_dir / "{hex}.json".
std::filesystem::path cache_entry_path(const std::filesystem::path& cache_dir,
                                       const TestFingerprint& fingerprint);

// {"outcome":"passed","detail":"..."}
std::string serialize_cached_outcome(const CachedOutcome& entry);
// An object with both keys (unknown keys skipped, a duplicate refused) or [outcome, detail].
Result<CachedOutcome, std::string> parse_cached_outcome(std::string_view text);

// The dependencies a cache key covers for `node_id`: `deps` and the configuration files its test
// file reads (config_dependencies); empty when `deps` is empty.
std::vector<std::string> cache_key_dependencies(const std::filesystem::path& root,
                                                std::string_view node_id,
                                                std::span<const std::string> deps);

// The largest entry read: an outcome and its failure detail come to kilobytes; 64 MiB leaves room
// for the longest traceback while an entry planted to exhaust memory is refused unread.
inline constexpr std::uint64_t kCacheEntryMaxBytes = std::uint64_t{64} << 20;

// The remembered outcome of `node_id` whose record is `record`, or nothing (a miss, for whatever
// reason: no deps, an unreadable dependency, no entry, a damaged entry). An entry that is not a
// regular file or is larger than kCacheEntryMaxBytes is a miss too, and adds one warning naming it
// to `notes`.
std::optional<CachedOutcome> lookup_cached_outcome(const std::filesystem::path& root,
                                                   const std::filesystem::path& cache_dir,
                                                   std::string_view python_version,
                                                   std::string_view node_id,
                                                   const TestRecord& record,
                                                   std::vector<std::string>& notes);

// Remembers every fresh result that says it is pure and reported the files it touched, unless one
// of those files may have changed since the run was planned (`snapshot`): its outcome was then
// produced by content the fingerprint would not describe; nor a test that answered twice (its
// teardown failed after its outcome), which an entry cannot hold. Every failure is silent. The
// directory lies outside the project by design; an entry is written under a fresh temporary name
// (created exclusively, so never through a link planted there) and renamed over the entry's name,
// which replaces a link planted in place of the entry instead of writing through it.
void store_cached_outcomes(const std::filesystem::path& root,
                           const std::filesystem::path& cache_dir, std::string_view python_version,
                           std::span<const core::TestResult> fresh, const FileSnapshot* snapshot);

}  // namespace varnoset::daemon
