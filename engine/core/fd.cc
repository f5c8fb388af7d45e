#include "engine/core/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace varnoset {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    // close() may report EINTR after the descriptor is gone already; retrying could close a reused
    // number, so the result is deliberately ignored.
    (void)::close(fd_);
  }
  fd_ = fd;
}

Result<Pipe, IoError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return unexpected(IoError::from_errno(errno));
  }
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<UniqueFd, IoError> duplicate_fd(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    return unexpected(IoError::from_errno(errno));
  }
  return UniqueFd(copy);
}

Result<void, IoError> write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return unexpected(IoError::from_errno(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace varnoset
