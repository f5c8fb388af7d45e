// Temporary files (modules files, pool sockets) outliving their process: while a TempFileGuard is
// armed its path is also listed where a signal handler can reach it, so SIGINT, SIGTERM or SIGHUP
// removes the files before the signal ends the process as it would have anyway. Files a process
// killed outright (SIGKILL, a crash) left behind are removed by the next program that starts, once
// their owning process is gone: their names carry its process id.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string_view>

namespace varnoset::core {

// Lists `path` for removal on a signal; returns its slot, or -1 when the list is full (then only
// the next start's sweep removes a file left behind) or the path is too long.
int list_for_signal_cleanup(const std::filesystem::path& path);
// Takes a path off the list again (its owner removed or kept the file); -1 is ignored.
void unlist_for_signal_cleanup(int slot);

// Installs the handler for SIGINT, SIGTERM and SIGHUP (a signal ignored on entry stays ignored,
// as under nohup) and puts the previous dispositions back when destroyed. The handler removes every
// listed file, then the signal takes its default course. Create it on the main thread before any
// other thread starts; one per process.
class TempCleanupOnSignals {
 public:
  TempCleanupOnSignals();
  ~TempCleanupOnSignals();
  TempCleanupOnSignals(const TempCleanupOnSignals&) = delete;
  TempCleanupOnSignals& operator=(const TempCleanupOnSignals&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction previous_[std::size(kSignals)]{};
  bool installed_[std::size(kSignals)] = {};
};

// The process id in a name "varnoset-modules-{pid}-{n}.txt", "varnoset-pool-{pid}-{n}.sock" or
// "varnoset-pool-{pid}-{n}.sock.lock" (the lock beside a pool socket); nothing for any other name.
std::optional<pid_t> temp_file_owner(std::string_view name);

// Removes from `dir` every such file whose owning process no longer exists and whose lock (the
// file's own flock, or its socket's lock file) nobody holds: a run in another pid namespace looks
// gone to kill() but keeps its locks. Only regular files and sockets owned by our own user, never a
// symbolic link or a directory, never our own files. Returns how many were removed.
std::size_t remove_stale_temp_files(const std::filesystem::path& dir);

}  // namespace varnoset::core
