#include "tests/integration/fake_daemon.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/daemon_lib/socket_path.h"

namespace varnoset::testing {
namespace {

namespace fs = std::filesystem;

std::string frame(std::string_view body) {
  auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                  static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  out += body;
  return out;
}

// Only async-signal-safe calls: the foreign daemon's child uses these after fork.
bool read_exactly(int fd, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out + got, n - got);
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

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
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

}  // namespace

fs::path prepare_socket(const fs::path& tmp, const fs::path& root, mode_t mode) {
  auto socket = daemon::daemon_socket_path_in(tmp, ::getuid(), root);
  fs::create_directories(socket.parent_path());
  // chmod, not mkdir's mode: the umask must not decide what the test means to build.
  EXPECT_EQ(::chmod(socket.parent_path().c_str(), mode), 0);
  return socket;
}

FakeDaemon::FakeDaemon(const fs::path& socket, Script script) : script_(std::move(script)) {
  listener_ = bind_socket(socket);
  EXPECT_EQ(::listen(listener_.get(), 8), 0);
  auto wake = make_pipe();
  EXPECT_TRUE(wake);
  wake_ = std::move(*wake);
  thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
  char byte = 0;
  EXPECT_EQ(::write(wake_.write.get(), &byte, 1), 1);
  thread_.join();
}

std::vector<daemon::RpcRequest> FakeDaemon::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeDaemon::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      continue;
    }
    if (fds[1].revents != 0) {
      return;
    }
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn) {
      connections_.fetch_add(1);
      answer(conn.get());
    }
  }
}

void FakeDaemon::answer(int conn) {
  auto body = read_frame(conn);
  if (!body) {
    return;
  }
  auto request = daemon::decode_request(*body);
  if (!request) {
    ADD_FAILURE() << "undecodable request: " << *body;
    return;
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(*request);
  }
  auto response = script_(*request);
  if (response) {
    auto reply = frame(daemon::encode_response(*response));
    write_all(conn, reply.data(), reply.size());
  }
}

ForeignDaemon::ForeignDaemon(const fs::path& socket) {
  // Everything the child needs is made before the fork: it may only make async-signal-safe calls.
  UniqueFd listener = bind_socket(socket);
  std::string healthy = frame(daemon::encode_response({daemon::RpcResponse::Healthy{4242, true}}));
  std::string error = frame(daemon::encode_response({daemon::RpcResponse::Error{"foreign"}}));
  auto ready = make_pipe();
  EXPECT_TRUE(ready);
  child_ = ::fork();
  if (child_ == 0) {
    // The peer credentials of a listening socket are those at listen().
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(listener.get(), 8) != 0) {
      ::_exit(3);
    }
    char byte = 1;
    if (::write(ready->write.get(), &byte, 1) != 1) {
      ::_exit(3);
    }
    for (;;) {
      int conn = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        continue;
      }
      char header[4];
      char body[512];
      if (read_exactly(conn, header, 4)) {
        std::uint32_t n = static_cast<unsigned char>(header[0]);
        ssize_t r = ::read(conn, body, n < sizeof body ? n : sizeof body);
        bool is_health = r > 0 && ::memmem(body, static_cast<std::size_t>(r), "health", 6);
        const std::string& reply = is_health ? healthy : error;
        write_all(conn, reply.data(), reply.size());
      }
      ::close(conn);
    }
  }
  EXPECT_GT(child_, 0);
  // Until the child listens, a connection is refused, which would pass the test for the wrong
  // reason.
  ready->write.reset();
  char byte = 0;
  EXPECT_EQ(::read(ready->read.get(), &byte, 1), 1);
}

ForeignDaemon::~ForeignDaemon() {
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    int status = 0;
    while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace varnoset::testing
