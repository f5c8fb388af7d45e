// UnixListener and UnixStream: Unix-domain stream sockets for the warm pool's per-run socket and
// the daemon's socket. Each owns its descriptor (close-on-exec); a listener owns the socket file it
// bound only in the sense that it knows its path: removing the file is the caller's decision.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/core/base/io_error.h"
#include "engine/core/base/result.h"
#include "engine/core/sys/fd.h"

namespace varnoset::core {

// What the kernel says about the process at the other end of a connection (SO_PEERCRED): taken
// when the peer connected, so it cannot be forged by the peer afterwards.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Fails when `path` does not fit a sockaddr_un's sun_path (with its terminating NUL).
Result<void, IoError> check_socket_path(const std::filesystem::path& path);

class UnixStream {
 public:
  UnixStream() = default;
  explicit UnixStream(UniqueFd fd) : fd_(std::move(fd)) {}

  // A blocking, close-on-exec connection to the socket at `path`.
  static Result<UnixStream, IoError> connect(const std::filesystem::path& path);

  int fd() const { return fd_.get(); }
  explicit operator bool() const { return static_cast<bool>(fd_); }
  UniqueFd release_fd() { return std::move(fd_); }

  // Sends all of `data`: partial sends continue, interrupted ones are retried, and MSG_NOSIGNAL
  // turns a vanished peer into EPIPE instead of a SIGPIPE that would end the engine.
  Result<void, IoError> send_all(const void* data, std::size_t size) const;
  // Reads what is available (at least one byte), retrying interrupted reads; 0 is end of stream.
  Result<std::size_t, IoError> recv_some(void* data, std::size_t size) const;

  Result<void, IoError> set_nonblocking(bool nonblocking) const;
  Result<PeerCredentials, IoError> peer_credentials() const;

  // Half-close, then close: the peer reads end of stream even if another descriptor of this
  // connection (a reader thread's duplicate) is still open. A failing shutdown is ignored.
  void half_close_and_close();

 private:
  UniqueFd fd_;
};

class UnixListener {
 public:
  UnixListener() = default;

  // Binds a new close-on-exec socket to `path` and listens with the largest backlog the system
  // allows. A stale socket file at `path` is removed first (other kinds of files are left alone
  // and make the bind fail). The file is made 0600 before listen(), so another user of a shared
  // temp dir can never connect: until listen() a connect is refused anyway.
  static Result<UnixListener, IoError> bind(const std::filesystem::path& path);

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

  Result<void, IoError> set_nonblocking(bool nonblocking) const;

  // One connection, close-on-exec; interrupted calls are retried. Nothing when the listener is
  // non-blocking and no connection is pending.
  Result<std::optional<UnixStream>, IoError> accept() const;

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
};

// Removes the socket file at `path` when one is there; any other kind of file stays.
void remove_stale_socket(const std::filesystem::path& path);

}  // namespace varnoset::core
