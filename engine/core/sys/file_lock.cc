/*
 * Implements FileLock. Every way of taking the lock first opens the file through open_lock_file,
 * which refuses symbolic links and anything but a regular file, then asks for an exclusive flock.
 * acquire blocks, retrying only interrupted calls; acquire_within polls without blocking every
 * kRetry until a steady-clock deadline; try_acquire is acquire_within with a zero limit. record
 * rewrites the file's content while the lock is held.
 */
#include "engine/core/sys/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace varnoset::core {

namespace {

// How often a lock held by another process is tried again while waiting for it within a limit.
constexpr std::chrono::milliseconds kRetry{20};

}  // namespace

Result<UniqueFd, IoError> FileLock::open_lock_file(const std::filesystem::path& path) {
  // O_NONBLOCK only so that a FIFO planted at the name cannot stall the open; it is refused below.
  UniqueFd fd(::open(path.c_str(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd) {
    return unexpected(IoError::from_errno(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return unexpected(IoError::from_errno(errno));
  }
  // A FIFO, device or directory at the name is refused with EINVAL.
  if (!S_ISREG(st.st_mode)) {
    return unexpected(IoError::from_errno(EINVAL));
  }
  return fd;
}

Result<FileLock, IoError> FileLock::acquire(const std::filesystem::path& path) {
  auto opened = open_lock_file(path);
  VARNOSET_TRY(opened);
  UniqueFd fd = std::move(*opened);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return unexpected(IoError::from_errno(errno));
    }
  }
  return FileLock(std::move(fd));
}

Result<void, IoError> FileLock::record(std::string_view text) const {
  if (::ftruncate(fd_.get(), 0) != 0) {
    return unexpected(IoError::from_errno(errno));
  }
  std::size_t done = 0;
  while (done < text.size()) {
    // pwrite at offset `done` ignores the descriptor's own file position, so the text always
    // starts at byte 0 of the just-truncated file.
    ssize_t n =
        ::pwrite(fd_.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A write of zero bytes with text still left would loop for ever, so it is reported as EIO.
    if (n <= 0) {
      return unexpected(IoError::from_errno(n < 0 ? errno : EIO));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<FileLock, IoError> FileLock::try_acquire(const std::filesystem::path& path) {
  return acquire_within(path, std::chrono::milliseconds(0));
}

Result<FileLock, IoError> FileLock::acquire_within(const std::filesystem::path& path,
                                                   std::chrono::milliseconds limit) {
  auto opened = open_lock_file(path);
  VARNOSET_TRY(opened);
  UniqueFd fd = std::move(*opened);
  // The deadline starts after the open. With a limit of 100 ms, about five 20 ms sleeps pass
  // before EWOULDBLOCK.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      return FileLock(std::move(fd));
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EWOULDBLOCK) {
      return unexpected(IoError::from_errno(errno));
    }
    // This is checked only after a failed attempt, so a zero limit still tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      return unexpected(IoError::from_errno(EWOULDBLOCK));
    }
    std::this_thread::sleep_for(kRetry);
  }
}

}  // namespace varnoset::core
