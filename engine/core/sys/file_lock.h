// FileLock holds an exclusive advisory lock (flock) on one lock file for as long as it lives. Two
// processes that update the same file take the lock around reading, changing and writing it, so
// neither loses what the other wrote in between. The lock file itself stays: removing it would let
// a third process lock a new file while the second still holds the old one.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "engine/core/base/io_error.h"
#include "engine/core/base/result.h"
#include "engine/core/sys/fd.h"

namespace varnoset::core {

class FileLock {
 public:
  // Opens (creating it 0666 under the umask) the regular file at `path`, never through a symbolic
  // link at that name, and waits until the lock is ours.
  static Result<FileLock, IoError> acquire(const std::filesystem::path& path);
  // The same, giving up after `limit` when another process keeps the lock: the error is then
  // EWOULDBLOCK. A holder that never lets go (a stopped process, a hung run) must not hold us too.
  static Result<FileLock, IoError> acquire_within(const std::filesystem::path& path,
                                                  std::chrono::milliseconds limit);
  // The lock when it is free now; EWOULDBLOCK when another process holds it.
  static Result<FileLock, IoError> try_acquire(const std::filesystem::path& path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Closing the descriptor releases the lock.
  ~FileLock() = default;

  // Replaces the lock file's content with `text` (who holds it, for those who look).
  Result<void, IoError> record(std::string_view text) const;

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  static Result<UniqueFd, IoError> open_lock_file(const std::filesystem::path& path);
  UniqueFd fd_;
};

}  // namespace varnoset::core
