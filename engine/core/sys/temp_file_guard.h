// TempFileGuard removes one transient file (a modules file, a pool socket) when it goes out of
// scope, unless released; while armed, a SIGINT, SIGTERM or SIGHUP removes it too (see
// temp_cleanup.h). system_temp_dir() is where such files live.
#pragma once

#include <filesystem>
#include <utility>

#include "engine/core/base/io_error.h"
#include "engine/core/base/result.h"
#include "engine/core/sys/fd.h"

namespace varnoset::core {

// TMPDIR when set and not empty, else /tmp.
std::filesystem::path system_temp_dir();

// Creates a new regular file at `path` (never through a link, failing with EEXIST when the name is
// taken) that appears already holding an exclusive flock of ours, so that no sweep can take its
// lock while it is being made: it is made unnamed and locked, then linked in. The lock lasts as
// long as the returned descriptor (or a copy of it) is open.
Result<UniqueFd, IoError> create_locked_file(const std::filesystem::path& path, mode_t mode);

// The lock file that keeps a live socket (which cannot be locked itself) from the sweep: path +
// ".lock".
std::filesystem::path socket_lock_path(const std::filesystem::path& socket);

// Makes a relative TMPDIR absolute against the working directory, in this process's environment:
// a worker changes into the project root before it connects to a pool socket under it, and every
// child must find the same directory. Only for a program's main thread before any thread starts.
void make_temp_dir_absolute();

class TempFileGuard {
 public:
  TempFileGuard() = default;
  explicit TempFileGuard(std::filesystem::path path);
  ~TempFileGuard() { remove_now(); }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  TempFileGuard(TempFileGuard&& other) noexcept
      : path_(std::move(other.path_)),
        armed_(std::exchange(other.armed_, false)),
        slot_(std::exchange(other.slot_, -1)),
        lock_file_(std::move(other.lock_file_)),
        lock_slot_(std::exchange(other.lock_slot_, -1)),
        lock_(std::move(other.lock_)) {
    other.lock_file_.clear();
  }
  TempFileGuard& operator=(TempFileGuard&& other) noexcept {
    if (this != &other) {
      remove_now();
      path_ = std::move(other.path_);
      armed_ = std::exchange(other.armed_, false);
      slot_ = std::exchange(other.slot_, -1);
      lock_file_ = std::move(other.lock_file_);
      other.lock_file_.clear();
      lock_slot_ = std::exchange(other.lock_slot_, -1);
      lock_ = std::move(other.lock_);
    }
    return *this;
  }

  // Keeps `lock` (a flock on the file itself, or on `lock_file` beside it) until the file is
  // removed, so that the sweep of another process leaves the file alone while this run lives,
  // whatever kill() says about our process id from where it stands. A lock file is removed after
  // the file it guards.
  void hold_lock(UniqueFd lock, std::filesystem::path lock_file = {});

  const std::filesystem::path& path() const { return path_; }
  // Keeps the file: the guard no longer removes it, nor does a signal.
  std::filesystem::path release();
  // Removes the file now (an absent file is no error; other errors are ignored too, since the
  // file is only litter once its run is over).
  void remove_now();

 private:
  std::filesystem::path path_;
  bool armed_ = false;
  int slot_ = -1;                    // in the signal cleanup list while armed
  std::filesystem::path lock_file_;  // empty: the lock, if any, is on the file itself
  int lock_slot_ = -1;               // the lock file's place in the signal cleanup list
  UniqueFd lock_;
};

}  // namespace varnoset::core
