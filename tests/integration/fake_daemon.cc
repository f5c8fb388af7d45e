/*
 * Stands up socket listeners that play the daemon's part for client tests. prepare_socket builds
 * the per-user socket directory with an exact mode. FakeDaemon binds and listens in its
 * constructor, then serves on a thread that polls both the listener and a wake pipe. Each accepted
 * connection gives one frame, which is decoded, recorded under the mutex and answered with
 * whatever the script returns. The destructor wakes that thread and joins it. ForeignDaemon
 * instead forks a child that switches to another user and group before listening, and the parent
 * waits for the child's ready byte.
 */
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

#include "engine/daemon_lib/rpc/socket_path.h"
#include "tests/support/socket_frames.h"

namespace varnoset::testing {
namespace {

namespace fs = std::filesystem;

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
  // The thread starts last because serve reads listener_ and wake_, which must already exist.
  thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
  char byte = 0;
  // poll in serve waits with no timeout, so without this byte join would block forever.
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
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(fds, 2, -1) < 0) {
      continue;
    }
    // The wake pipe is checked before accept, so a connection still pending at shutdown is never
    // answered.
    if (fds[1].revents != 0) {
      return;
    }
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn) {
      int n = connections_.fetch_add(1) + 1;
      int from = turn_away_from_.load();
      // With turn_away_from(3), connections 1 and 2 are answered; from 3 on, each waits up to 30
      // seconds for client bytes, then closes when conn leaves scope.
      if (from != 0 && n >= from) {
        pollfd data{conn.get(), POLLIN, 0};
        (void)::poll(&data, 1, 30 * 1000);
        continue;  // closed unread
      }
      answer(conn.get());
    }
  }
}

void FakeDaemon::answer(int conn) {
  auto body = read_frame(conn);
  // A connection that closes before sending a whole frame is neither recorded nor answered.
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
  // An empty answer sends nothing, and the connection closes when serve's UniqueFd is destroyed.
  if (response) {
    auto reply = frame(daemon::encode_response(*response));
    send_all(conn, reply.data(), reply.size());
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
  // The child never returns from this branch; it serves until the destructor kills it.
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
        // The length comes from header[0] alone and is capped at the body buffer. The reply
        // depends on whether "health" appears in what a single read returned.
        std::uint32_t n = static_cast<unsigned char>(header[0]);
        ssize_t r = ::read(conn, body, n < sizeof body ? n : sizeof body);
        bool is_health = r > 0 && ::memmem(body, static_cast<std::size_t>(r), "health", 6);
        const std::string& reply = is_health ? healthy : error;
        send_all(conn, reply.data(), reply.size());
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
    // waitpid is retried on EINTR so the killed child is always reaped.
    while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace varnoset::testing
