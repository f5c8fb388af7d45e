/*
 * Reads, compares and rebuilds the state's files map. current_file_hashes takes each recorded
 * path's text now, changed_files compares those texts with the recorded ones, and update_files_map
 * replaces the map with the environment entries, the root's configuration files and every record's
 * dependencies. A file that cannot be read gets the text "missing", so a deleted file compares as
 * changed against a recorded hash.
 */
#include "engine/daemon_lib/state/files_map.h"

#include <sys/stat.h>

#include "engine/core/collect/fingerprint.h"
#include "engine/daemon_lib/state/dependency.h"

namespace varnoset::daemon {

std::string file_hash_text(const std::filesystem::path& root, std::string_view path) {
  auto hash = core::hash_file_bytes(root, path);
  if (!hash) {
    return std::string(kMissingHash);
  }
  return std::move(*hash);
}

std::map<std::string, std::string> current_file_hashes(const std::filesystem::path& root,
                                                       const PersistedState& state) {
  std::map<std::string, std::string> current;
  for (const auto& [path, recorded] : state.files) {
    // The hint at the end costs nothing extra because state.files is walked in key order, so each
    // key lands after the previous one.
    current.emplace_hint(current.end(), path,
                         dependency_text(root, path).value_or(std::string(kMissingHash)));
  }
  return current;
}

std::set<std::string> changed_files(const PersistedState& state,
                                    const std::map<std::string, std::string>& current) {
  std::set<std::string> changed;
  for (const auto& [path, recorded] : state.files) {
    auto now = current.find(path);
    // Only recorded paths are walked, so a path that appears only in `current` is never reported.
    if (now == current.end() || now->second != recorded) {
      changed.insert(changed.end(), path);
    }
  }
  return changed;
}

std::vector<std::string> present_config_files(const std::filesystem::path& root) {
  std::vector<std::string> present;
  for (auto name : kConfigFileNames) {
    struct stat st {};
    if (::stat((root / name).c_str(), &st) == 0) {
      present.emplace_back(name);
    }
  }
  return present;
}

void update_files_map(const std::filesystem::path& root, PersistedState& state) {
  std::map<std::string, std::string> files = environment_entries(outside_config_files(root));
  for (const auto& name : present_config_files(root)) {
    // Configuration files go in before any dependency, so the contains check below skips a
    // dependency that names one; emplace also leaves an environment entry of the same name
    // untouched.
    files.emplace(name, file_hash_text(root, name));
  }
  for (const auto& [node_id, record] : state.tests) {
    for (const auto& dep : record.deps) {
      if (!files.contains(dep)) {
        // An input nobody can compare stays out: its records are never settled.
        if (auto text = dependency_text(root, dep)) {
          files.emplace(dep, std::move(*text));
        }
      }
    }
  }
  state.files = std::move(files);
}

}  // namespace varnoset::daemon
