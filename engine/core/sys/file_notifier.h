// FileNotifier: a recursive file-change notifier over inotify. It owns its inotify descriptor, a
// wake-up eventfd polled beside it (so destruction interrupts the blocking wait) and one thread
// ("varnoset-notify") that calls the handler with every change below the root. Only changes to
// content or to the tree are asked for: reading, opening or listing a file never produces an event.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/core/base/io_error.h"
#include "engine/core/base/result.h"
#include "engine/core/sys/fd.h"

namespace varnoset::core {

struct FileChange {
  enum class Kind {
    Modified,  // content or metadata written (a save, a touch)
    Created,
    Removed,
    Renamed,  // moved away from or into this path
    // The kernel dropped events (its queue overflowed): anything below `path` may have changed.
    Rescan,
  };
  Kind kind = Kind::Modified;
  std::filesystem::path path;  // absolute: the root as given, then the names below it

  bool operator==(const FileChange&) const = default;
};

struct NotifierOptions {
  // Directories with these names are never watched, nor anything below them.
  std::vector<std::string> skipped_directory_names;
};

class FileNotifier {
 public:
  // Called on the notifier's thread, one change (or one error) at a time. When the thread ends
  // (a read failure, or the root itself went away) the handler is destroyed on that thread, which
  // lets its owner notice the end.
  using Handler = std::function<void(Result<FileChange, IoError>)>;

  // Watches `root` (absolute) and every directory below it. Fails when the root cannot be
  // watched, or a directory below it cannot for any reason but having vanished meanwhile (the
  // system's watch limit, for one).
  static Result<std::unique_ptr<FileNotifier>, IoError> start(std::filesystem::path root,
                                                              Handler handler,
                                                              NotifierOptions options = {});

  ~FileNotifier();
  FileNotifier(const FileNotifier&) = delete;
  FileNotifier& operator=(const FileNotifier&) = delete;

  // How many directories are watched now.
  std::size_t watch_count() const;

 private:
  FileNotifier(std::filesystem::path root, NotifierOptions options);

  // Adds watches for `dir` and every directory below it. With `report`, every entry found below
  // `dir` is also reported as created: it may have appeared before its directory was watched.
  Result<void, IoError> watch_tree(const std::filesystem::path& dir, const Handler* report);
  Result<void, IoError> add_watch(const std::filesystem::path& dir);
  void forget_tree(const std::filesystem::path& dir);
  bool skipped(const std::filesystem::path& dir) const;
  void run(Handler handler);
  // False when the thread should end.
  bool drain_events(const Handler& handler);

  std::filesystem::path root_;
  NotifierOptions options_;
  UniqueFd inotify_;
  UniqueFd wake_;

  struct Watches {
    mutable std::mutex mutex;  // guards by_descriptor
    std::unordered_map<int, std::filesystem::path> by_descriptor;
  };
  Watches watches_;

  std::thread thread_;
};

}  // namespace varnoset::core
