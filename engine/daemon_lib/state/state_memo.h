// StateMemo: the state file as last read or written by this process, kept in memory so that a
// long-lived process (the daemon) parses the file once instead of on every run. The copy is
// handed out only while the file on disk carries the stamp it was read or written with; any other
// writer (a client running in process, another daemon) replaces the file, so its stamp changes and
// the next look reads the file again. Owned by the DaemonContext; one thread at a time.
//
// A run plans from the kept copy itself, shared and read-only: a networkx state holds about two
// million dependency strings, and copying them for every run cost most of what parsing the file
// once saved. A save changes the kept copy in place when no run still holds it, else a copy.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/daemon_lib/state/state_file.h"

namespace varnoset::daemon {

// What identifies one version of a file without reading it: a save renames a new file over the
// old one, which changes the inode and the change time even when the size and content are alike.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  bool operator==(const FileVersion&) const = default;
};

// The stamp of the regular file at `path` (not following a symbolic link); none for anything
// else or when it cannot be looked at.
std::optional<FileVersion> file_version_of(const std::filesystem::path& path);

// True when the state survives being written and read back unchanged. Writing replaces text that
// is not UTF-8, so a state holding such text must be read back from the file to be trusted.
bool state_round_trips(const PersistedState& state);

class StateMemo {
 public:
  // The state at `path`: the kept copy when the file still carries its stamp, else the file read
  // anew (as load_persisted_state does, notes included), which is then kept. Never null.
  std::shared_ptr<const PersistedState> load(const std::filesystem::path& path,
                                             std::vector<std::string>& notes);

  // The kept copy when the file at `path` still carries its stamp, else null.
  std::shared_ptr<const PersistedState> lookup(const std::filesystem::path& path) const;

  // Keeps `state` as the content of the file at `path` as it is now; `state` must be what was
  // just written there (under the state lock, so nobody wrote in between).
  void remember_written(const std::filesystem::path& path, PersistedState state);

  // The kept copy itself when the file at `path` still carries its stamp, for a save to change in
  // place instead of copying the whole state first; null otherwise. While a run still holds what
  // `load` gave it, the memo first takes a copy of its own, so that the run's view never moves. A
  // change that is then not written (one that only moved durations) leaves the copy ahead of the
  // file, which is harmless: the next save writes it.
  PersistedState* current(const std::filesystem::path& path);

  // The copy `current` handed out was just written to `path` (under the state lock): keeps it with
  // the file's new stamp.
  void remember_written_in_place(const std::filesystem::path& path);

  void forget();

  // True while a copy is kept.
  bool holds() const { return stamp_.has_value(); }

 private:
  void keep_written(const std::filesystem::path& path, std::shared_ptr<PersistedState> state);

  std::filesystem::path path_;
  std::optional<FileVersion> stamp_;
  std::shared_ptr<PersistedState> state_;
};

}  // namespace varnoset::daemon
