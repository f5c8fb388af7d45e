// What the project's files looked like when a run was planned: the hashes of the state's known
// files and the stamps of every file of the tree. After the run, the files map and the outcome
// cache are judged against it, so an edit saved while tests were running is never taken for the
// content those tests ran with.
#pragma once

#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/daemon_lib/state/state_file.h"
#include "engine/daemon_lib/state/tree_fingerprint.h"

namespace varnoset::daemon {

struct FileSnapshot {
  // Path of the state's files map -> its hash text at plan time (current_file_hashes).
  std::map<std::string, std::string> hashes;
  // Relative path -> stamp, for every file the tree walk counts, at plan time.
  std::map<std::string, FileStamp, std::less<>> stamps;
  // The file system's own coarse clock when the stamps were taken, for files the walk does not see.
  std::timespec taken_at{};
  // The environment the run's tests ran in (environment_entries): recorded with the outcomes.
  std::map<std::string, std::string> environment;
};

// `hashes` are the plan's current hashes; the stamps and the environment (with the paths of
// `installation`) are read now.
FileSnapshot take_file_snapshot(const std::filesystem::path& root,
                                std::map<std::string, std::string> hashes,
                                const std::vector<std::string>& installation = {});

// True when `path` may have been written since the snapshot: a file the walk saw whose stamp moved,
// a file it did not see that exists now, or (outside the walk) one modified at or after `taken_at`.
bool modified_since(const std::filesystem::path& root, const FileSnapshot& snapshot,
                    std::string_view path);

// The text the files map records for `path` after the run: the plan-time text of a known key;
// else the text now, or "missing" when the file may have changed during the run, so that the
// next plan sees a change and runs its dependents again. Nothing for an input that cannot be
// compared.
std::optional<std::string> settled_hash_text(const std::filesystem::path& root,
                                             const FileSnapshot& snapshot, std::string_view path);

// update_files_map, with the snapshot's environment and every text taken as settled_hash_text
// says; the conftest files above every recorded test are recorded too.
void rebuild_files_map(const std::filesystem::path& root, PersistedState& state,
                       const FileSnapshot& snapshot);

}  // namespace varnoset::daemon
