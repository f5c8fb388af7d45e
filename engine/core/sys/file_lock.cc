#include "engine/core/sys/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace varnoset::core {

Result<FileLock, IoError> FileLock::acquire(const std::filesystem::path& path) {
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
  if (!S_ISREG(st.st_mode)) {
    return unexpected(IoError::from_errno(EINVAL));
  }
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return unexpected(IoError::from_errno(errno));
    }
  }
  return FileLock(std::move(fd));
}

}  // namespace varnoset::core
