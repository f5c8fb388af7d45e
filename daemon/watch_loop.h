// The watch loop of `varnoset-daemon watch`: the file-change notifier's thread sends changed paths
// through a channel; the main thread gathers them until the changes pause for 50 ms, drops editor
// litter, version-control and bytecode trees and the daemon's own files, and acts once per path:
// a Python source reruns the suite, a configuration file or native extension recycles the run
// worker and reruns everything, anything else is only reported.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/core/base/channel.h"
#include "engine/core/base/result.h"
#include "engine/core/sys/file_notifier.h"
#include "engine/daemon_lib/rpc/rpc_types.h"

namespace varnoset::daemon {

struct WatchOutcome {
  enum class Kind { Idle, Ran, Recycled };
  Kind kind = Kind::Idle;
  std::size_t count = 0;  // Ran and Recycled: the number of results

  bool operator==(const WatchOutcome&) const = default;
};

// "Idle", "Ran(12)", "Recycled(3)".
std::string fmt_watch_outcome(const WatchOutcome& outcome);

// What a kept path asks for.
enum class WatchAction { None, RunFull, Recycle };
WatchAction classify_watch_path(const std::filesystem::path& path);

// Where the daemon itself writes: changes there are its own doing and never start anything.
struct OwnWrites {
  std::vector<std::filesystem::path> files;  // lexically normal, absolute; with their temporaries
  std::vector<std::filesystem::path> directories;  // anything below them
};

// The state file and its lock, the sub-interpreter cache and ".varnoset-cache" (the daemon's log)
// in the root, the outcome cache directory and the temp dir (modules files, pool sockets) when they
// lie below the root. `absolute_root` is the root as the notifier reports it; other spellings of
// the same directories (through symbolic links) are mapped onto it.
OwnWrites own_writes_of(const std::filesystem::path& absolute_root,
                        const std::optional<std::string>& cache_dir,
                        const std::filesystem::path& temp_dir);

// Paths of one cycle, ordered component by component (bytes), without duplicates.
using PendingSet = std::set<std::filesystem::path>;

// Inserts `path` unless it is editor litter ("~", ".swp", ".#" names), under "__pycache__" or
// ".git", has no usable last name, or is one of the daemon's own writes. True when kept.
bool watch_filter_insert(PendingSet& pending, const std::filesystem::path& path,
                         const OwnWrites& own);

// Results of a `ran` or `ran_full` reply; 0 for any other reply, `error` included.
std::size_t reply_result_count(RpcResponse reply);

// The root made absolute the way the watch reports it: kept when it starts with "/", else joined
// onto the current directory.
Result<std::filesystem::path, std::string> absolute_watch_root(const std::string& root);

using ChangeChannel = core::Channel<core::FileChange>;

struct Watcher {
  std::shared_ptr<ChangeChannel> changes;  // closed when the notifier's thread ends
  std::unique_ptr<core::FileNotifier> notifier;
};

// Watches `absolute_root` recursively; ".git" and "__pycache__" trees are not watched at all.
Result<Watcher, std::string> start_watcher(const std::filesystem::path& absolute_root);

// The notifier's handler: errors are dropped, every change goes into the channel (a closed
// channel, whose receiver is gone, is ignored).
void forward_event_paths(const Result<core::FileChange, IoError>& item, ChangeChannel& changes);

// The cycles of the loop until the channel closes; returns the exit code (0). `handle` runs one
// request on the daemon; each decision is printed on `out` as "{path}: {outcome}".
int run_watch_cycles(ChangeChannel& changes, const std::filesystem::path& absolute_root,
                     const OwnWrites& own, const std::function<RpcResponse(RpcRequest)>& handle,
                     std::FILE* out);

}  // namespace varnoset::daemon
