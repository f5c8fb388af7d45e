// FileLock holds an exclusive advisory lock (flock) on one lock file for as long as it lives. Two
// processes that update the same file take the lock around reading, changing and writing it, so
// neither loses what the other wrote in between. The lock file itself stays: removing it would let
// a third process lock a new file while the second still holds the old one.
#pragma once

#include <filesystem>

#include "engine/core/base/io_error.h"
#include "engine/core/base/result.h"
#include "engine/core/sys/fd.h"

namespace varnoset::core {

class FileLock {
 public:
  // Opens (creating it 0666 under the umask) the regular file at `path`, never through a symbolic
  // link at that name, and waits until the lock is ours.
  static Result<FileLock, IoError> acquire(const std::filesystem::path& path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Closing the descriptor releases the lock.
  ~FileLock() = default;

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace varnoset::core
