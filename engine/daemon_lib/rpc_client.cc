/*
 * Sends one request to a daemon's Unix socket and reads its one reply. rpc_call_checked goes in
 * order: it checks the socket's directory, connects, then checks the peer's user. It writes a
 * 4-byte little-endian length followed by the encoded request, reads a 4-byte length and exactly
 * that many reply bytes, closes the connection and decodes the reply. Each stage turns its failure
 * into its own RpcFailure value; rpc_call keeps only whether a reply came.
 */
#include "engine/daemon_lib/rpc_client.h"

#include "engine/core/sys/fd.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace varnoset::daemon {
namespace {

// The reply buffer grows with what actually arrives, at most this much at a time, so a peer that
// announces a huge length and then stops costs no more memory than it sent.
constexpr std::size_t kReceiveChunk = 1 << 20;

bool directory_is_ours(const std::filesystem::path& socket_path) {
  auto dir = socket_path.parent_path();
  // A bare file name has no parent, meaning the socket is in the working directory, so that
  // directory is checked.
  if (dir.empty()) {
    dir = ".";
  }
  struct stat st {};
  // lstat: a symbolic link in place of the directory could point anywhere.
  if (::lstat(dir.c_str(), &st) != 0) {
    return false;
  }
  // All three conditions must hold: a real directory, owned by this user, with no group or other
  // write bit. Mode 0755 passes; 0775 fails.
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Result<UniqueFd, RpcFailure> connect_to(const std::filesystem::path& socket_path) {
  const std::string& text = socket_path.native();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit sun_path with room for its terminating NUL, which addr{} has already zeroed.
  // A NUL inside the path would cut the name short.
  if (text.empty() || text.size() >= sizeof addr.sun_path || text.find('\0') != std::string::npos) {
    return unexpected(RpcFailure::Connect);
  }
  std::memcpy(addr.sun_path, text.data(), text.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return unexpected(RpcFailure::Connect);
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return unexpected(RpcFailure::Connect);
  }
  return fd;
}

bool peer_is_ours(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED reports the credentials of the process at the other end, so a socket planted by
  // another user is refused even inside our own directory.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return false;
  }
  return cred.uid == ::getuid();
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE in the client.
    // An interrupted send is retried, and zero bytes counts as failure.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Appends exactly `size` bytes to `out`; false when the stream ends or fails first.
bool receive_exactly(int fd, std::string& out, std::size_t size) {
  while (size > 0) {
    std::size_t chunk = std::min(size, kReceiveChunk);
    std::size_t old = out.size();
    // The string is grown before recv so that recv writes straight into it, then trimmed to what
    // arrived. Asking for 4 bytes and getting 3 loops again for the last 1.
    out.resize(old + chunk);
    ssize_t n = ::recv(fd, out.data() + old, chunk, 0);
    if (n < 0 && errno == EINTR) {
      out.resize(old);
      continue;
    }
    if (n <= 0) {
      return false;
    }
    out.resize(old + static_cast<std::size_t>(n));
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Result<RpcResponse, RpcFailure> rpc_call_checked(const std::filesystem::path& socket_path,
                                                 const RpcRequest& request) {
  if (!directory_is_ours(socket_path)) {
    return unexpected(RpcFailure::ForeignDirectory);
  }
  auto fd = connect_to(socket_path);
  if (!fd) {
    return unexpected(fd.error());
  }
  if (!peer_is_ours(fd->get())) {
    return unexpected(RpcFailure::ForeignPeer);
  }

  std::string body = encode_request(request);
  // The length header is 32 bits, so a longer body cannot be framed.
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
    return unexpected(RpcFailure::Send);
  }
  auto len = static_cast<std::uint32_t>(body.size());
  char header[4] = {static_cast<char>(len & 0xff), static_cast<char>((len >> 8) & 0xff),
                    static_cast<char>((len >> 16) & 0xff), static_cast<char>((len >> 24) & 0xff)};
  if (!send_all(fd->get(), header, sizeof header) ||
      !send_all(fd->get(), body.data(), body.size())) {
    return unexpected(RpcFailure::Send);
  }

  std::string reply_header;
  if (!receive_exactly(fd->get(), reply_header, 4)) {
    return unexpected(RpcFailure::Receive);
  }
  std::uint32_t reply_len = 0;
  // Assembled from the highest byte down: bytes 10 00 00 00 give 16.
  for (int i = 3; i >= 0; --i) {
    reply_len =
        (reply_len << 8) | static_cast<unsigned char>(reply_header[static_cast<std::size_t>(i)]);
  }
  std::string reply;
  if (!receive_exactly(fd->get(), reply, reply_len)) {
    return unexpected(RpcFailure::Receive);
  }
  // The connection is closed before decoding, since nothing more is read from it.
  fd->reset();

  auto decoded = decode_response(reply);
  if (!decoded) {
    return unexpected(RpcFailure::Decode);
  }
  return std::move(decoded).value();
}

std::optional<RpcResponse> rpc_call(const std::filesystem::path& socket_path,
                                    const RpcRequest& request) {
  auto answer = rpc_call_checked(socket_path, request);
  if (!answer) {
    return std::nullopt;
  }
  return std::move(answer).value();
}

}  // namespace varnoset::daemon
