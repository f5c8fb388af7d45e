#include "engine/daemon_lib/rpc/rpc_client.h"

#include <poll.h>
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
#include <thread>
#include <variant>

#include "engine/core/sys/fd.h"

namespace varnoset::daemon {
namespace {

// The reply buffer grows with what actually arrives, at most this much at a time, so a peer that
// announces a huge length and then stops costs no more memory than it sent.
constexpr std::size_t kReceiveChunk = 1 << 20;

bool directory_is_ours(const std::filesystem::path& socket_path) {
  auto dir = socket_path.parent_path();
  if (dir.empty()) {
    dir = ".";
  }
  struct stat st {};
  // lstat: a symbolic link in place of the directory could point anywhere.
  if (::lstat(dir.c_str(), &st) != 0) {
    return false;
  }
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// How often a connect to a full listen queue is tried again.
constexpr auto kConnectRetry = std::chrono::milliseconds(10);

// Waits until `fd` is ready for `events`: Ok, or TimedOut once `deadline` has passed (never without
// one), or Receive/Send (`failure`) when poll fails.
Result<void, RpcFailure> wait_ready(int fd, short events, const Deadline& deadline,
                                    RpcFailure failure) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        return unexpected(RpcFailure::TimedOut);
      }
      timeout = static_cast<int>(std::min<long long>(left, 60 * 1000));
    }
    pollfd pfd{fd, events, 0};
    int ready = ::poll(&pfd, 1, timeout);
    if (ready > 0) {
      return {};
    }
    if (ready < 0 && errno != EINTR) {
      return unexpected(failure);
    }
  }
}

// A non-blocking connection (the waits below say how long each step may take).
Result<UniqueFd, RpcFailure> connect_to(const std::filesystem::path& socket_path) {
  const std::string& text = socket_path.native();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (text.empty() || text.size() >= sizeof addr.sun_path || text.find('\0') != std::string::npos) {
    return unexpected(RpcFailure::Connect);
  }
  std::memcpy(addr.sun_path, text.data(), text.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    return unexpected(RpcFailure::Connect);
  }
  // A Unix socket connects at once or, when the listen queue is full, fails with EAGAIN rather
  // than waiting: try again until the limit.
  auto deadline = Clock::now() + kConnectLimit;
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      return fd;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EINPROGRESS) {
      VARNOSET_TRY(wait_ready(fd.get(), POLLOUT, deadline, RpcFailure::Connect));
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        return unexpected(RpcFailure::Connect);
      }
      return fd;
    }
    if (errno != EAGAIN) {
      return unexpected(RpcFailure::Connect);
    }
    if (Clock::now() + kConnectRetry >= deadline) {
      return unexpected(RpcFailure::TimedOut);
    }
    std::this_thread::sleep_for(kConnectRetry);
  }
}

bool peer_is_ours(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return false;
  }
  return cred.uid == ::getuid();
}

Result<void, RpcFailure> send_all(int fd, const char* data, std::size_t size,
                                  const Deadline& deadline) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      VARNOSET_TRY(wait_ready(fd, POLLOUT, deadline, RpcFailure::Send));
      continue;
    }
    if (n <= 0) {
      return unexpected(RpcFailure::Send);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Appends exactly `size` bytes to `out`; Receive when the stream ends or fails first.
Result<void, RpcFailure> receive_exactly(int fd, std::string& out, std::size_t size,
                                         const Deadline& deadline) {
  while (size > 0) {
    std::size_t chunk = std::min(size, kReceiveChunk);
    std::size_t old = out.size();
    out.resize(old + chunk);
    ssize_t n = ::recv(fd, out.data() + old, chunk, 0);
    if (n < 0) {
      out.resize(old);
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        VARNOSET_TRY(wait_ready(fd, POLLIN, deadline, RpcFailure::Receive));
        continue;
      }
      // A Unix socket closed with bytes of ours still unread in it reports a reset; one whose
      // reader took them ends the stream instead.
      return unexpected(errno == ECONNRESET ? RpcFailure::Reset : RpcFailure::Receive);
    }
    if (n == 0) {
      return unexpected(RpcFailure::Receive);
    }
    out.resize(old + static_cast<std::size_t>(n));
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::optional<std::chrono::milliseconds> answer_limit_for(const RpcRequest& request) {
  if (std::holds_alternative<RpcRequest::Health>(request.value)) {
    return kHealthAnswerLimit;
  }
  return std::nullopt;
}

bool never_started(RpcFailure failure) {
  switch (failure) {
    case RpcFailure::ForeignDirectory:
    case RpcFailure::Connect:
    case RpcFailure::ForeignPeer:
    case RpcFailure::Send:
    case RpcFailure::Reset:
      return true;
    case RpcFailure::TimedOut:  // only `health` has an answer limit; others time out connecting
    case RpcFailure::Receive:
    case RpcFailure::Decode:
      return false;
  }
  return false;
}

Result<RpcResponse, RpcFailure> rpc_call_checked(const std::filesystem::path& socket_path,
                                                 const RpcRequest& request, TouchedFiles touched) {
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

  Deadline deadline;
  if (auto limit = answer_limit_for(request)) {
    deadline = Clock::now() + *limit;
  }
  std::string body = encode_request(request);
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
    return unexpected(RpcFailure::Send);
  }
  auto len = static_cast<std::uint32_t>(body.size());
  char header[4] = {static_cast<char>(len & 0xff), static_cast<char>((len >> 8) & 0xff),
                    static_cast<char>((len >> 16) & 0xff), static_cast<char>((len >> 24) & 0xff)};
  VARNOSET_TRY(send_all(fd->get(), header, sizeof header, deadline));
  VARNOSET_TRY(send_all(fd->get(), body.data(), body.size(), deadline));

  std::string reply_header;
  VARNOSET_TRY(receive_exactly(fd->get(), reply_header, 4, deadline));
  std::uint32_t reply_len = 0;
  for (int i = 3; i >= 0; --i) {
    reply_len =
        (reply_len << 8) | static_cast<unsigned char>(reply_header[static_cast<std::size_t>(i)]);
  }
  std::string reply;
  VARNOSET_TRY(receive_exactly(fd->get(), reply, reply_len, deadline));
  fd->reset();

  auto decoded = decode_response(reply, touched);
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
