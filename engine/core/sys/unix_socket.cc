/*
 * Wraps Unix-domain stream sockets for connecting, sending, receiving and accepting.
 * check_socket_path vets a path against the size of sun_path, and socket_address turns the vetted
 * path into the sockaddr_un that both connect and bind use. Calls interrupted by a signal are
 * retried, and any other errno becomes an IoError. bind clears a leftover socket file, binds,
 * narrows permissions, then listens; accept wraps each new descriptor in a UnixStream that owns
 * it.
 */
#include "engine/core/sys/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/core/base/text.h"

namespace varnoset::core {
namespace {

// check_socket_path ran first, so the text plus its NUL fits; addr was zeroed, so the byte after
// the copied text is already the terminator. With Linux's 108-byte sun_path, a 107-byte path fills
// bytes 0 to 106 and byte 107 stays zero.
Result<sockaddr_un, IoError> socket_address(const std::filesystem::path& path) {
  VARNOSET_TRY(check_socket_path(path));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  std::memcpy(addr.sun_path, text.data(), text.size());
  return addr;
}

// Flags are read first and written only when the O_NONBLOCK bit actually changes, so the other
// status flags stay as they were.
Result<void, IoError> set_fd_nonblocking(int fd, bool nonblocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    return unexpected(IoError::from_errno(errno));
  }
  int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) {
    return unexpected(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace

// A path of room bytes or more is refused because the terminating NUL needs one byte. An embedded
// NUL would cut the address short, so the name bound or connected to would differ from `path`.
Result<void, IoError> check_socket_path(const std::filesystem::path& path) {
  const std::size_t room = sizeof(sockaddr_un{}.sun_path);
  const std::string& text = path.native();
  if (text.empty() || text.size() >= room) {
    return unexpected(IoError::from_text(
        format("socket path {} does not fit a Unix socket address ({} bytes, at most {})", text,
               text.size(), room - 1)));
  }
  if (text.find('\0') != std::string::npos) {
    return unexpected(IoError::from_text(format("socket path {} holds a NUL byte", text)));
  }
  return {};
}

Result<UnixStream, IoError> UnixStream::connect(const std::filesystem::path& path) {
  auto addr = socket_address(path);
  VARNOSET_TRY(addr);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return unexpected(IoError::from_errno(errno));
  }
  // Interrupted by a signal, connect is tried again on the same descriptor; any other failure,
  // such as ENOENT or ECONNREFUSED, is returned at once.
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    if (errno != EINTR) {
      return unexpected(IoError::from_errno(errno));
    }
  }
  return UnixStream(std::move(fd));
}

Result<void, IoError> UnixStream::send_all(const void* data, std::size_t size) const {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd_.get(), p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return unexpected(IoError::from_errno(errno));
    }
    // A send that reports 0 bytes for a nonzero size is an error, so the loop cannot spin without
    // progress.
    if (n == 0) {
      return unexpected(IoError::from_text("failed to write whole buffer"));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::size_t, IoError> UnixStream::recv_some(void* data, std::size_t size) const {
  for (;;) {
    // On a non-blocking stream with nothing to read, EAGAIN comes back as an error, not as 0. A
    // size of 0 also returns 0, which reads like end of stream.
    ssize_t n = ::recv(fd_.get(), data, size, 0);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return unexpected(IoError::from_errno(errno));
    }
  }
}

Result<void, IoError> UnixStream::set_nonblocking(bool nonblocking) const {
  return set_fd_nonblocking(fd_.get(), nonblocking);
}

Result<PeerCredentials, IoError> UnixStream::peer_credentials() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel fills in these values when the connection is made, so they describe the peer as it
  // was at connect time.
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return unexpected(IoError::from_errno(errno));
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

void UnixStream::half_close_and_close() {
  if (fd_) {
    // The peer may be gone already (ENOTCONN); closing is all that is left to do then.
    (void)::shutdown(fd_.get(), SHUT_WR);
    fd_.reset();
  }
}

Result<UnixListener, IoError> UnixListener::bind(const std::filesystem::path& path) {
  auto addr = socket_address(path);
  VARNOSET_TRY(addr);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return unexpected(IoError::from_errno(errno));
  }
  // bind fails with EADDRINUSE when any file holds the name, so a leftover socket must be gone
  // before the bind.
  remove_stale_socket(path);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    return unexpected(IoError::from_errno(errno));
  }
  UnixListener listener;
  listener.fd_ = std::move(fd);
  listener.path_ = path;
  // chmod follows links, but the name was just created by our bind; a rename over it in a sticky
  // temp dir needs our uid.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(listener.fd_.get(), SOMAXCONN) != 0) {
    IoError err = IoError::from_errno(errno);
    (void)::unlink(path.c_str());  // our own half-made socket; nothing else to do if this fails
    return unexpected(std::move(err));
  }
  return listener;
}

Result<void, IoError> UnixListener::set_nonblocking(bool nonblocking) const {
  return set_fd_nonblocking(fd_.get(), nonblocking);
}

Result<std::optional<UnixStream>, IoError> UnixListener::accept() const {
  for (;;) {
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      return std::optional<UnixStream>(UnixStream(UniqueFd(fd)));
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::optional<UnixStream>();
    }
    return unexpected(IoError::from_errno(errno));
  }
}

void remove_stale_socket(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow a symbolic link at the name, so only a socket file itself is ever
  // removed.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    // A leftover from a run that died; if it cannot be removed the bind reports why.
    (void)::unlink(path.c_str());
  }
}

}  // namespace varnoset::core
