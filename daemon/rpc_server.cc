#include "daemon/rpc_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/request_framer.h"
#include "engine/core/base/io_error.h"
#include "engine/core/base/text.h"
#include "engine/core/model/worker_error.h"
#include "engine/core/protocol/frame.h"
#include "engine/core/sys/file_lock.h"
#include "engine/core/sys/unix_socket.h"
#include "engine/daemon_lib/rpc/socket_path.h"

namespace varnoset::daemon {
namespace {

namespace fs = std::filesystem;

void print_err(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

std::string error_text(const core::WorkerError& error) {
  return error.kind() == core::WorkerError::Kind::Io ? error.io_error().display() : error.display();
}

// The identity of the socket file we bound, to tell it from one a later daemon put in its place.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
};

std::optional<FileIdentity> identity_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return FileIdentity{st.st_dev, st.st_ino};
}

using Clock = std::chrono::steady_clock;

// What reads bring in at most per call; a request is far smaller.
constexpr std::size_t kReadChunk = 64 * 1024;

struct Connection {
  core::UnixStream stream;
  RequestFramer framer;
  Clock::time_point last_heard;  // when it connected or last sent a byte
  bool ended = false;            // the client sent all it will: end of stream, or a read failed
};

// Reads what has arrived, without waiting. A frame past the size limit ends the connection at
// once; the end of the stream ends it once the whole frames before it have been answered.
void read_available(Connection& connection) {
  char chunk[kReadChunk];
  while (!connection.ended) {
    ssize_t n = ::recv(connection.stream.fd(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      connection.framer.append(std::string_view(chunk, static_cast<std::size_t>(n)));
      connection.last_heard = Clock::now();
      if (connection.framer.state() == RequestFramer::State::TooLarge) {
        print_err(
            format("varnoset: closed a connection whose request announces {} bytes (at most {})",
                   connection.framer.announced(), kMaxRequestBody));
        connection.ended = true;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    }
    connection.ended = true;
    if (n < 0) {
      print_err(format("varnoset: a client went away — {}", IoError::from_errno(errno).display()));
    } else if (connection.framer.state() == RequestFramer::State::Partial) {
      // The same words as a blocking read that ran out of bytes inside a frame.
      print_err("varnoset: a client went away — failed to fill whole buffer");
    }
  }
}

// What became of a connection once its request was answered.
enum class AfterRequest { Keep, Close, Shutdown };

// Answers the first whole request buffered on `connection`.
AfterRequest answer_request(Connection& connection, const RequestHandler& handle) {
  auto body = connection.framer.take_body();
  if (!body) {
    return AfterRequest::Keep;
  }
  int fd = connection.stream.fd();
  auto request = decode_request(*body);
  if (!request) {
    // Whatever follows on this connection cannot be trusted to be framed as the client meant.
    print_err(format("varnoset: answered a malformed request with an error — {}", request.error()));
    (void)core::send_frame(fd, encode_response(RpcResponse{RpcResponse::Error{
                                   format("bad request: {}", request.error())}}));  // closed next
    return AfterRequest::Close;
  }
  bool shutdown = std::holds_alternative<RpcRequest::Shutdown>(request->value);
  RpcResponse reply = handle(std::move(*request));
  auto sent = core::send_frame(fd, encode_response(reply));
  if (shutdown) {
    // The daemon was asked to stop; a client that left before reading the reply changes nothing.
    return AfterRequest::Shutdown;
  }
  if (!sent) {
    print_err(format(sent.error().kind() == core::WorkerError::Kind::Io
                         ? "varnoset: a client went away — {}"
                         : "varnoset: could not answer a client — {}",
                     error_text(sent.error())));
    return AfterRequest::Close;
  }
  return AfterRequest::Keep;
}

bool stalled(Connection& connection, Clock::time_point now) {
  if (connection.framer.state() != RequestFramer::State::Partial ||
      now - connection.last_heard < kStallLimit) {
    return false;
  }
  // Bytes may have arrived while a request of another client ran.
  read_available(connection);
  return !connection.ended && connection.framer.state() == RequestFramer::State::Partial &&
         Clock::now() - connection.last_heard >= kStallLimit;
}

// How long poll may wait: until the first started frame would count as stalled, else for ever.
int poll_timeout_ms(const std::vector<Connection>& connections, Clock::time_point now) {
  std::optional<Clock::time_point> first;
  for (const auto& c : connections) {
    if (c.framer.state() == RequestFramer::State::Partial) {
      auto due = c.last_heard + kStallLimit;
      first = first ? std::min(*first, due) : due;
    }
  }
  if (!first) {
    return -1;
  }
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - now).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60 * 1000));
}

// Makes room for one more connection: closes the one heard from longest ago among those that hold
// no request, else among those inside one (every connection is, at worst, a client of our own user
// being slow). What each has sent is read first: a request still in the socket's buffer is as good
// as one read, and its client is waiting for the answer. False when every connection holds a whole
// request: then none is closed, and the newcomer is refused instead.
bool make_room(std::vector<Connection>& connections) {
  for (auto& connection : connections) {
    read_available(connection);
  }
  auto pick = [&](RequestFramer::State state) {
    auto oldest = connections.end();
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      if (it->framer.state() == state &&
          (oldest == connections.end() || it->last_heard < oldest->last_heard)) {
        oldest = it;
      }
    }
    return oldest;
  };
  auto victim = pick(RequestFramer::State::Empty);
  if (victim == connections.end()) {
    victim = pick(RequestFramer::State::Partial);
  }
  if (victim == connections.end()) {
    return false;
  }
  print_err(format("varnoset: {} connections open — closed the one heard from longest ago",
                   connections.size()));
  connections.erase(victim);
  return true;
}

// Accepts every pending connection of our own user.
Result<void, std::string> accept_pending(const core::UnixListener& listener,
                                         std::vector<Connection>& connections) {
  const uid_t our_uid = ::getuid();
  for (;;) {
    auto accepted = listener.accept();
    if (!accepted) {
      if (accepted.error().code == ECONNABORTED) {
        continue;  // the client left before we took its connection
      }
      return unexpected(accepted.error().display());
    }
    if (!*accepted) {
      return {};
    }
    core::UnixStream stream = std::move(**accepted);
    // The directory and the socket's mode keep other users out already; the peer check holds
    // even if one of them was loosened by hand.
    auto peer = stream.peer_credentials();
    if (!peer || peer->uid != our_uid) {
      print_err(peer ? format("varnoset: refused a connection from user id {}", peer->uid)
                     : format("varnoset: refused a connection whose user is unknown: {}",
                              peer.error().display()));
      continue;
    }
    // A client that stops taking its reply must not hold the daemon: a send that moves nothing for
    // the stall limit fails, and that connection is closed.
    timeval limit{static_cast<time_t>(kStallLimit.count()), 0};
    (void)::setsockopt(stream.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);  // best effort
    if (connections.size() >= kMaxConnections && !make_room(connections)) {
      // Closed before anything it sent was read: its client sees the connection reset and knows
      // its request never started.
      print_err(
          format("varnoset: {} requests waiting — refused a new connection", connections.size()));
      continue;
    }
    connections.push_back(Connection{std::move(stream), {}, Clock::now()});
  }
}

// The serving loop: answers a whole request when one is buffered, else drops finished and stalled
// connections and waits on the listener and every connection at once. Returns after `shutdown`.
Result<void, std::string> serve_connections(const core::UnixListener& listener,
                                            const RequestHandler& handle) {
  if (auto nonblocking = listener.set_nonblocking(true); !nonblocking) {
    return unexpected(nonblocking.error().display());
  }
  std::vector<Connection> connections;
  std::vector<pollfd> fds;
  for (;;) {
    auto whole = std::find_if(connections.begin(), connections.end(), [](const Connection& c) {
      return c.framer.state() == RequestFramer::State::Whole;
    });
    if (whole != connections.end()) {
      switch (answer_request(*whole, handle)) {
        case AfterRequest::Shutdown:
          return {};
        case AfterRequest::Close:
          connections.erase(whole);
          break;
        case AfterRequest::Keep:
          break;
      }
      continue;
    }

    auto now = Clock::now();
    std::erase_if(connections, [now](Connection& c) {
      if (stalled(c, now)) {
        print_err(format("varnoset: closed a connection whose request stalled for {}s",
                         kStallLimit.count()));
        return true;
      }
      return c.ended && c.framer.state() != RequestFramer::State::Whole;
    });
    if (std::any_of(connections.begin(), connections.end(), [](const Connection& c) {
          return c.framer.state() == RequestFramer::State::Whole;
        })) {
      continue;  // the stall check read a whole request
    }

    fds.assign(1, pollfd{listener.fd(), POLLIN, 0});
    for (const auto& c : connections) {
      fds.push_back(pollfd{c.stream.fd(), POLLIN, 0});
    }
    int ready = ::poll(fds.data(), fds.size(), poll_timeout_ms(connections, now));
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return unexpected(IoError::from_errno(errno).display());
    }
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (fds[i + 1].revents != 0) {
        read_available(connections[i]);
      }
    }
    if (fds[0].revents != 0) {
      VARNOSET_TRY(accept_pending(listener, connections));
    }
  }
}

}  // namespace

Result<void, std::string> prepare_socket_directory(const fs::path& dir) {
  std::error_code ignored;  // a missing ancestor shows up in the mkdir below
  fs::create_directories(dir.parent_path(), ignored);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return unexpected(format("cannot create the socket directory {}: {}", dir.string(),
                             IoError::from_errno(errno).display()));
  }
  struct stat st {};
  // lstat: a symbolic link in its place could lead anywhere, including to someone else's directory.
  if (::lstat(dir.c_str(), &st) != 0) {
    return unexpected(format("cannot inspect the socket directory {}: {}", dir.string(),
                             IoError::from_errno(errno).display()));
  }
  // The same rule `daemon start` checks before it starts one, so both name what is wrong alike.
  if (auto obstacle = socket_folder_obstacle(dir)) {
    return unexpected("refusing to serve: " + *obstacle);
  }
  return {};
}

int serve_on_socket(const fs::path& socket_path, bool private_directory,
                    const RequestHandler& handle) {
  fs::path dir = socket_path.parent_path();
  if (!dir.empty()) {
    std::error_code ignored;  // created (and checked) again below, where a failure counts
    if (private_directory) {
      fs::create_directories(dir.parent_path(), ignored);
      (void)::mkdir(dir.c_str(), 0700);
    } else {
      fs::create_directories(dir, ignored);
    }
  }
  print_err(format("serving on {} …", socket_path.string()));

  auto serve_error = [](const std::string& text) {
    print_err(format("serve error: {}", text));
    return 1;
  };
  if (!dir.empty()) {
    if (private_directory) {
      auto prepared = prepare_socket_directory(dir);
      if (!prepared) {
        return serve_error(prepared.error());
      }
    } else {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) {
        return serve_error(ec.message());
      }
    }
  }

  // One daemon per socket: the lock is taken before the socket is bound and held until this
  // process ends, so a second daemon started for the same root stops here instead of replacing
  // the socket of a live one (which would leave the first serving nobody, and unreachable by stop).
  auto lock = core::FileLock::try_acquire(daemon_lock_path(socket_path));
  if (!lock) {
    if (lock.error().code == EWOULDBLOCK) {
      auto owner = daemon_lock_owner(socket_path);
      return serve_error(
          owner ? format("a daemon (pid {}) is already serving on {}", *owner, socket_path.string())
                : format("a daemon is already serving on {}", socket_path.string()));
    }
    return serve_error(format("cannot lock {}: {}", daemon_lock_path(socket_path).string(),
                              lock.error().display()));
  }
  (void)lock->record(std::to_string(::getpid()));  // only informs `daemon start`; best effort
  auto listener = core::UnixListener::bind(socket_path);
  if (!listener) {
    // Only a stale socket is ours to replace: whatever else is in the way is named.
    auto obstacle = socket_path_obstacle(socket_path);
    return serve_error(obstacle ? *obstacle : listener.error().display());
  }
  auto bound = identity_of(socket_path);
  auto served = serve_connections(*listener, handle);
  if (!served) {
    return serve_error(served.error());
  }

  // Only our own socket: a daemon started since for the same root may have bound a new one here.
  auto current = identity_of(socket_path);
  if (bound && current && current->dev == bound->dev && current->ino == bound->ino) {
    (void)::unlink(socket_path.c_str());  // gone already is as good as removed
  }
  return 0;
}

}  // namespace varnoset::daemon
