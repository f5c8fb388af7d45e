/*
 * Caches the outcomes of pure tests on disk, keyed by a fingerprint of the engine and Python
 * versions, the platform, the test id, every dependency's path and content, and the environment
 * fingerprint. store_cached_outcomes writes entries after a run and skips any test whose
 * dependencies differ from what the plan's FileSnapshot saw. lookup_cached_outcome rebuilds the
 * same fingerprint from a record's dependencies and reads the entry back. Both sides first extend
 * the dependencies through cache_key_dependencies, so the configuration files take part in the
 * key. Each entry is written to a temporary file and renamed into place, so a reader sees either a
 * whole entry or none.
 */
#include "engine/daemon_lib/state/outcome_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <utility>

#include "engine/core/base/text.h"
#include "engine/core/json/json_record.h"
#include "engine/core/model/node_id.h"
#include "engine/core/sys/fd.h"
#include "engine/core/sys/regular_file.h"
#include "engine/core/workers/test_environment.h"
#include "engine/daemon_lib/state/config_watch.h"

namespace varnoset::daemon {
namespace {

// Names the temporary files of entries being written; serves nothing else.
std::atomic<std::uint64_t> temp_counter{0};

// Relative dependency paths are resolved against the root; absolute ones are used as they stand.
std::filesystem::path full_path(const std::filesystem::path& root, std::string_view path) {
  std::filesystem::path p(path);
  return p.is_absolute() ? p : root / p;
}

// A path as a list of components compared one by one: the root "/" before a leading ".", "."
// before "..", ".." before any name, names bytewise, a proper prefix first. Empty components and
// inner "." components are left out, so spellings of one path compare equal.
using PathKey = std::vector<std::pair<int, std::string>>;

// Example: "./a//b/../c" gives (1,""), (3,"a"), (3,"b"), (2,""), (3,"c"). The empty piece between
// the two slashes is dropped, and ".." is kept as a component, not resolved. Both "a/./b" and
// "a//b" give (3,"a"), (3,"b").
PathKey path_key(std::string_view text) {
  PathKey key;
  bool absolute = starts_with(text, "/");
  if (absolute) {
    key.emplace_back(0, "");
  }
  std::size_t start = 0;
  bool first = true;
  // A trailing slash leaves a final empty piece that is ignored, and an empty text gives an empty
  // key.
  while (start <= text.size()) {
    auto slash = text.find('/', start);
    auto end = slash == std::string_view::npos ? text.size() : slash;
    auto piece = text.substr(start, end - start);
    if (piece == ".") {
      if (first && !absolute) {
        key.emplace_back(1, "");
      }
    } else if (piece == "..") {
      key.emplace_back(2, "");
    } else if (!piece.empty()) {
      key.emplace_back(3, std::string(piece));
    }
    if (!piece.empty()) {
      first = false;
    }
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  return key;
}

struct DependencyDigest {
  std::string text;  // the first spelling seen
  core::Digest digest{};
};

// Every dependency read and digested, in path order; nothing when one cannot be read.
std::optional<std::map<PathKey, DependencyDigest>> digest_dependencies(
    const std::filesystem::path& root, std::span<const std::string> deps) {
  // Keying by PathKey makes the hashing order independent of the order of `deps` and merges
  // different spellings of one path.
  std::map<PathKey, DependencyDigest> digests;
  for (const auto& dep : deps) {
    auto content = read_whole_file(full_path(root, dep));
    // A single unreadable dependency makes the whole set unusable: then there is no fingerprint,
    // and no entry is stored or looked up.
    if (!content) {
      return std::nullopt;
    }
    core::FingerprintHasher hasher;
    hasher.update(*content);
    // Spellings that share a PathKey share one entry. The first spelling's text is kept, while
    // each read overwrites the digest, so the last read of that path wins.
    auto [it, inserted] = digests.try_emplace(path_key(dep), DependencyDigest{dep, {}});
    it->second.digest = hasher.finish();
  }
  return digests;
}

TestFingerprint fingerprint_of(std::string_view node_id,
                               const std::map<PathKey, DependencyDigest>& digests,
                               std::string_view python_version) {
  // Each section is preceded by a fixed label, and the order of updates is part of the key:
  // changing any label or the order gives every test a new fingerprint, and existing entries are
  // no longer found.
  core::FingerprintHasher hasher;
  hasher.update("engine");
  hasher.update(kEngineVersion);
  hasher.update("python");
  hasher.update(python_version);
  hasher.update("platform");
  hasher.update(platform_text());
  hasher.update("node");
  hasher.update(node_id);
  hasher.update("fixtures");
  // The fixtures section is a fixed block of zero bytes, the same for every test.
  hasher.update(std::string(32, '\0'));
  hasher.update("sources");
  // Dependencies are hashed in PathKey order, each as its kept spelling followed by its raw digest
  // bytes, so the spelling is part of the key.
  for (const auto& [key, dep] : digests) {
    hasher.update(dep.text);
    hasher.update(
        std::string_view(reinterpret_cast<const char*>(dep.digest.data()), dep.digest.size()));
  }
  // The environment the outcome was taken under: another value of a variable that reaches the
  // tests names another entry.
  hasher.update("env");
  for (const auto& [name, digest] : core::env_fingerprint()) {
    hasher.update(name);
    hasher.update(digest);
  }
  return hasher.finish();
}

// True when some dependency's content is not what the run was planned with.
bool changed_since_plan(const std::filesystem::path& root, const FileSnapshot& snapshot,
                        const std::map<PathKey, DependencyDigest>& digests) {
  for (const auto& [key, dep] : digests) {
    // The lookup uses the kept spelling. A path the plan hashed is compared against the hex form
    // of the digest just taken, and any other path falls back to the snapshot's stamps and clock.
    auto planned = snapshot.hashes.find(dep.text);
    if (planned != snapshot.hashes.end()) {
      if (planned->second != core::digest_to_hex(dep.digest)) {
        return true;
      }
    } else if (modified_since(root, snapshot, dep.text)) {
      return true;
    }
  }
  return false;
}

void write_entry(const std::filesystem::path& cache_dir, const TestFingerprint& fingerprint,
                 std::string_view bytes) {
  auto hex = core::digest_to_hex(fingerprint);
  // The leading dot, the process id and the counter keep names distinct across processes and
  // threads, and O_EXCL then fails instead of reusing a file that already exists.
  auto temp = cache_dir / format(".{}.{}.{}.tmp", hex, static_cast<long long>(::getpid()),
                                 temp_counter.fetch_add(1));
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) {
    // If the temporary file cannot be created, the entry is simply not written.
    return;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A zero-byte write is treated as a failure, so the loop cannot spin without making progress.
    if (n <= 0) {
      fd.reset();
      // A half-written temporary file is never read; failing to remove it only leaves litter.
      (void)::unlink(temp.c_str());
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  // release hands the descriptor to close so that UniqueFd does not close it a second time. A
  // failed close also discards the entry, and rename replaces any existing entry with the same
  // fingerprint.
  if (::close(fd.release()) != 0 ||
      ::rename(temp.c_str(), cache_entry_path(cache_dir, fingerprint).c_str()) != 0) {
    (void)::unlink(temp.c_str());
  }
}

constexpr core::JsonField kCachedOutcomeFields[] = {{"outcome", true}, {"detail", true}};

}  // namespace

std::string_view platform_text() {
#if defined(__x86_64__)
  // The platform is chosen at build time and enters every fingerprint, so an entry written on
  // another architecture never matches.
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

std::optional<TestFingerprint> test_fingerprint(const std::filesystem::path& root,
                                                std::string_view node_id,
                                                std::span<const std::string> deps,
                                                std::string_view python_version) {
  // A test with no dependencies gets no fingerprint, so it is never cached or looked up.
  if (deps.empty()) {
    return std::nullopt;
  }
  auto digests = digest_dependencies(root, deps);
  if (!digests) {
    return std::nullopt;
  }
  return fingerprint_of(node_id, *digests, python_version);
}

std::filesystem::path cache_entry_path(const std::filesystem::path& cache_dir,
                                       const TestFingerprint& fingerprint) {
  return cache_dir / (core::digest_to_hex(fingerprint) + ".json");
}

std::string serialize_cached_outcome(const CachedOutcome& entry) {
  // The fields are written in the order of kCachedOutcomeFields, which is the order the parser's
  // indexes assume.
  std::string out = R"({"outcome":)";
  core::append_json_string(out, core::to_text(entry.outcome));
  out += R"(,"detail":)";
  core::append_json_string(out, entry.detail);
  out += '}';
  return out;
}

Result<CachedOutcome, std::string> parse_cached_outcome(std::string_view text) {
  auto value = core::parse_json(text);
  if (!value) {
    return unexpected(value.error().text());
  }
  CachedOutcome entry;
  auto read = core::read_json_record(
      *value, {"CachedOutcome", kCachedOutcomeFields},
      [&](std::size_t index, const core::JsonValue& field) -> Result<void, core::JsonError> {
        auto s = core::json_string(field);
        if (!s) {
          return unexpected(std::move(s).error());
        }
        // The index follows kCachedOutcomeFields: 0 is the outcome and 1 is the detail. Both
        // fields must be JSON strings, or the whole record is refused.
        if (index == 0) {
          entry.outcome = core::outcome_from_str(*s);
        } else {
          entry.detail = std::move(*s);
        }
        return {};
      });
  if (!read) {
    return unexpected(read.error().text());
  }
  return entry;
}

std::vector<std::string> cache_key_dependencies(const std::filesystem::path& root,
                                                std::string_view node_id,
                                                std::span<const std::string> deps) {
  // Configuration files are added only when the test has dependencies of its own, so an empty list
  // stays empty and test_fingerprint turns it down.
  if (deps.empty()) {
    return {};
  }
  std::vector<std::string> all(deps.begin(), deps.end());
  auto config = config_dependencies(root, core::node_id_file_part(node_id));
  all.insert(all.end(), config.begin(), config.end());
  return all;
}

std::optional<CachedOutcome> lookup_cached_outcome(const std::filesystem::path& root,
                                                   const std::filesystem::path& cache_dir,
                                                   std::string_view python_version,
                                                   std::string_view node_id,
                                                   const TestRecord& record,
                                                   std::vector<std::string>& notes) {
  auto fingerprint = test_fingerprint(
      root, node_id, cache_key_dependencies(root, node_id, record.deps), python_version);
  if (!fingerprint) {
    return std::nullopt;
  }
  auto path = cache_entry_path(cache_dir, *fingerprint);
  auto bytes = core::read_regular_file(path, kCacheEntryMaxBytes);
  if (!bytes) {
    // A file that read_regular_file refuses, for instance one above kCacheEntryMaxBytes, may leave
    // a note for the caller.
    if (auto note = core::refusal_note(path, bytes.error())) {
      notes.push_back(std::move(*note));
    }
    return std::nullopt;
  }
  auto entry = parse_cached_outcome(*bytes);
  if (!entry) {
    // A corrupt entry counts as a plain miss with no note, and it stays on disk until a store with
    // the same fingerprint replaces it.
    return std::nullopt;
  }
  return std::move(*entry);
}

void store_cached_outcomes(const std::filesystem::path& root,
                           const std::filesystem::path& cache_dir, std::string_view python_version,
                           std::span<const core::TestResult> fresh, const FileSnapshot* snapshot) {
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    const core::TestResult& result = fresh[i];
    // A test answered twice (its failure, then its teardown's error) does not fit in one entry.
    const bool twice = (i > 0 && fresh[i - 1].node_id == result.node_id) ||
                       (i + 1 < fresh.size() && fresh[i + 1].node_id == result.node_id);
    if (twice || result.pure != true || result.touched_files.empty()) {
      continue;
    }
    auto deps = cache_key_dependencies(root, result.node_id, result.touched_files);
    auto digests = digest_dependencies(root, deps);
    if (!digests) {
      continue;
    }
    // Without a snapshot, nothing checks whether a dependency changed during the run.
    if (snapshot != nullptr && changed_since_plan(root, *snapshot, *digests)) {
      continue;
    }
    // The fingerprint is built from the very digests that were just checked, so the entry's key
    // matches the content judged unchanged.
    auto fingerprint = fingerprint_of(result.node_id, *digests, python_version);
    write_entry(cache_dir, fingerprint, serialize_cached_outcome({result.outcome, result.detail}));
  }
}

}  // namespace varnoset::daemon
