// The files map of the state: which known files changed since the state was saved, and its rebuild
// after a run. Only files that are keys of the map can ever count as changed; a path is known when
// a test record depends on it or it is one of the root's test-configuration files.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/daemon_lib/state/state_file.h"

namespace varnoset::daemon {

// The hash text recorded for a file that cannot be read.
inline constexpr std::string_view kMissingHash = "missing";

// "pyproject.toml", "pytest.ini", "tox.ini", "setup.cfg", in this order, looked for in the root
// only.
inline constexpr std::string_view kConfigFileNames[] = {"pyproject.toml", "pytest.ini", "tox.ini",
                                                        "setup.cfg"};

// The bare fingerprint text of root/path (an absolute path as it stands), or "missing".
std::string file_hash_text(const std::filesystem::path& root, std::string_view path);

// For every key of the state's files map: its text now (dependency_text).
std::map<std::string, std::string> current_file_hashes(const std::filesystem::path& root,
                                                       const PersistedState& state);

// The recorded paths whose current text is absent or differs ("missing" against "missing" is
// unchanged).
std::set<std::string> changed_files(const PersistedState& state,
                                    const std::map<std::string, std::string>& current);

// The configuration file names whose path below the root exists (following links; a directory of
// that name counts), in the order above.
std::vector<std::string> present_config_files(const std::filesystem::path& root);

// Replaces the files map with this process's environment variables, the present configuration
// files and every dependency of every record that can be compared, each taken now; a path named
// twice is taken once.
void update_files_map(const std::filesystem::path& root, PersistedState& state);

}  // namespace varnoset::daemon
