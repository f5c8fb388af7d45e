/*
 * Implements the length-prefixed framing used by tests that play a daemon or a client. frame puts
 * the body's size in front as four little-endian bytes. read_frame reads those four bytes and then
 * exactly that many more. read_exactly and send_all loop until the whole count has moved, so a
 * short read or write is never mistaken for a whole one.
 */
#include "tests/support/socket_frames.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace varnoset::testing {

namespace fs = std::filesystem;

std::string frame(std::string_view body) {
  auto n = static_cast<std::uint32_t>(body.size());
  // The low byte goes first: a 5-byte body gets the header 05 00 00 00, and a 256-byte body gets
  // 00 01 00 00.
  std::string out{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                  static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  out += body;
  return out;
}

bool read_exactly(int fd, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out + got, n - got);
    // A read cut short by a signal is retried; end of file (0) or any other error means the full
    // count can no longer arrive.
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE, so
    // the test sees false rather than dying.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) {
      continue;
    }
    if (w <= 0) {
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::optional<std::string> read_frame(int fd) {
  char header[4];
  if (!read_exactly(fd, header, 4)) {
    return std::nullopt;
  }
  std::uint32_t n = 0;
  // The length is rebuilt from the highest byte down, so the header 05 00 00 00 gives 5.
  for (int i = 3; i >= 0; --i) {
    n = (n << 8) | static_cast<unsigned char>(header[i]);
  }
  std::string body(n, '\0');
  if (!read_exactly(fd, body.data(), n)) {
    return std::nullopt;
  }
  return body;
}

UniqueFd bind_socket(const fs::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "bind " << path << ": " << std::strerror(errno);
  }
  return fd;
}

}  // namespace varnoset::testing
