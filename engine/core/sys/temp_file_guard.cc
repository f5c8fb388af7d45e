#include "engine/core/sys/temp_file_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "engine/core/base/check.h"
#include "engine/core/sys/temp_cleanup.h"

namespace varnoset::core {

std::filesystem::path system_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') {
    return tmp;
  }
  return "/tmp";
}

void make_temp_dir_absolute() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp == nullptr || *tmp == '\0' || *tmp == '/') {
    return;
  }
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(tmp, ec);
  if (ec) {
    return;  // no working directory to resolve it against: it stays as given
  }
  VARNOSET_CHECK(::setenv("TMPDIR", absolute.c_str(), 1) == 0,
                 "an environment variable can be set");
}

TempFileGuard::TempFileGuard(std::filesystem::path path)
    : path_(std::move(path)), armed_(true), slot_(list_for_signal_cleanup(path_)) {}

Result<UniqueFd, IoError> create_locked_file(const std::filesystem::path& path, mode_t mode) {
  auto dir = path.parent_path();
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  if (fd) {
    // Nobody else can reach an unnamed file: the lock is ours at once.
    if (::flock(fd.get(), LOCK_EX) == 0) {
      auto self = "/proc/self/fd/" + std::to_string(fd.get());
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return fd;
      }
      if (errno == EEXIST) {
        return unexpected(IoError::from_errno(EEXIST));
      }
    }
  }
  // A file system without unnamed files, or no /proc: created by name, then locked. A sweep could
  // take the lock in between only if it also found our process gone, which it is not.
  fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) {
    return unexpected(IoError::from_errno(errno));
  }
  (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
  return fd;
}

std::filesystem::path socket_lock_path(const std::filesystem::path& socket) {
  auto lock = socket;
  lock += ".lock";
  return lock;
}

void TempFileGuard::hold_lock(UniqueFd lock, std::filesystem::path lock_file) {
  lock_ = std::move(lock);
  unlist_for_signal_cleanup(std::exchange(lock_slot_, -1));
  lock_file_ = std::move(lock_file);
  if (!lock_file_.empty()) {
    // Listed after the file it guards, so a signal removes the two in that order.
    lock_slot_ = list_for_signal_cleanup(lock_file_);
  }
}

std::filesystem::path TempFileGuard::release() {
  armed_ = false;
  unlist_for_signal_cleanup(std::exchange(slot_, -1));
  unlist_for_signal_cleanup(std::exchange(lock_slot_, -1));
  return path_;
}

void TempFileGuard::remove_now() {
  if (armed_) {
    armed_ = false;
    // unlink, not remove: never follows a link, and never removes a directory planted at the name.
    (void)::unlink(path_.c_str());
    if (!lock_file_.empty()) {
      (void)::unlink(lock_file_.c_str());
    }
  }
  lock_file_.clear();
  lock_.reset();
  unlist_for_signal_cleanup(std::exchange(slot_, -1));
  unlist_for_signal_cleanup(std::exchange(lock_slot_, -1));
}

}  // namespace varnoset::core
