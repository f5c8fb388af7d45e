#include "engine/daemon_lib/state/file_snapshot.h"

#include <sys/stat.h>
#include <time.h>

#include <set>

#include "engine/core/model/node_id.h"
#include "engine/daemon_lib/state/config_watch.h"
#include "engine/daemon_lib/state/dependency.h"
#include "engine/daemon_lib/state/files_map.h"

namespace varnoset::daemon {
namespace {

std::filesystem::path full_path(const std::filesystem::path& root, std::string_view path) {
  std::filesystem::path p(path);
  return p.is_absolute() ? p : root / p;
}

}  // namespace

FileSnapshot take_file_snapshot(const std::filesystem::path& root,
                                std::map<std::string, std::string> hashes,
                                const std::vector<std::string>& installation) {
  FileSnapshot snapshot;
  snapshot.hashes = std::move(hashes);
  std::vector<std::string> inputs = installation;
  for (std::string& config : outside_config_files(root)) {
    inputs.push_back(std::move(config));
  }
  snapshot.environment = environment_entries(inputs);
  // The coarse clock is the one file systems stamp files with, so a write after this moment never
  // carries an earlier time than this.
  ::clock_gettime(CLOCK_REALTIME_COARSE, &snapshot.taken_at);
  walk_tree_files(root, "", [&](std::string_view relative, const FileStamp& stamp) {
    snapshot.stamps.emplace(std::string(relative), stamp);
  });
  return snapshot;
}

bool modified_since(const std::filesystem::path& root, const FileSnapshot& snapshot,
                    std::string_view path) {
  struct stat own {};
  bool exists = ::lstat(full_path(root, path).c_str(), &own) == 0;
  auto seen = snapshot.stamps.find(path);
  if (seen != snapshot.stamps.end()) {
    if (!exists) {
      return true;
    }
    FileStamp now{static_cast<std::uint64_t>(own.st_size),
                  static_cast<std::int64_t>(own.st_mtim.tv_sec),
                  static_cast<std::uint32_t>(own.st_mtim.tv_nsec)};
    return !(now == seen->second);
  }
  if (!exists) {
    return false;
  }
  const auto& at = snapshot.taken_at;
  return own.st_mtim.tv_sec > at.tv_sec ||
         (own.st_mtim.tv_sec == at.tv_sec && own.st_mtim.tv_nsec >= at.tv_nsec);
}

std::optional<std::string> settled_hash_text(const std::filesystem::path& root,
                                             const FileSnapshot& snapshot, std::string_view path) {
  if (auto known = snapshot.hashes.find(std::string(path)); known != snapshot.hashes.end()) {
    return known->second;
  }
  if (dependency_kind(path) != DependencyKind::Content) {
    return dependency_text(root, path);
  }
  // Hash first, then look at the stamp: an edit that lands between the two is caught by the look.
  std::string text = file_hash_text(root, path);
  if (modified_since(root, snapshot, path)) {
    return std::string(kMissingHash);
  }
  return text;
}

void rebuild_files_map(const std::filesystem::path& root, PersistedState& state,
                       const FileSnapshot& snapshot) {
  std::map<std::string, std::string> files = snapshot.environment;
  auto add = [&](std::string path) {
    if (!files.contains(path)) {
      // An input nobody can compare stays out: its records are never settled.
      if (auto text = settled_hash_text(root, snapshot, path)) {
        files.emplace(std::move(path), std::move(*text));
      }
    }
  };
  for (const auto& name : present_config_files(root)) {
    add(name);
  }
  for (const auto& [node_id, record] : state.tests) {
    for (const auto& dep : record.deps) {
      add(dep);
    }
  }
  // The conftest files above every recorded test are known too, so that the next plan can tell an
  // edited conftest from a new one even when no record names it.
  std::set<std::string, std::less<>> file_parts;
  for (const auto& [node_id, record] : state.tests) {
    file_parts.emplace(core::node_id_file_part(node_id));
  }
  for (const auto& file_part : file_parts) {
    for (auto& conftest : conftest_chain(root, file_part)) {
      add(std::move(conftest));
    }
  }
  state.files = std::move(files);
}

}  // namespace varnoset::daemon
