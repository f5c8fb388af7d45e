#include "daemon/rpc_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/protocol/frame.h"
#include "tests/support/temp_dir.h"

namespace varnoset::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers like a daemon without touching any project, recording what it was asked.
struct FakeHandler {
  std::vector<std::string> asked;

  RequestHandler handler() {
    return [this](RpcRequest request) {
      asked.emplace_back(request_wire_name(request));
      if (std::holds_alternative<RpcRequest::Shutdown>(request.value)) {
        return RpcResponse{RpcResponse::ShuttingDown{}};
      }
      if (std::holds_alternative<RpcRequest::Discover>(request.value)) {
        return RpcResponse{RpcResponse::Discovered{{"tests/test_a.py::test_one"}}};
      }
      return RpcResponse{RpcResponse::Healthy{7, false}};
    };
  }
};

std::string frame(std::string_view body) {
  auto header = core::frame_header(static_cast<std::uint32_t>(body.size()));
  return std::string(header.data(), header.size()) + std::string(body);
}

struct ConnectionCase {
  const char* name = "";
  std::string sent = {};  // everything the client writes before it stops writing
  bool client_closes_first = false;
  std::vector<std::string> asked = {};
  std::vector<std::string> replies = {};
  // Expected end: nothing for a clean end (with `shutdown`), else the error's start.
  std::optional<std::string> error_prefix = std::nullopt;
  bool client_gone = false;
  bool shutdown = false;
};

TEST(ServeConnection, AnswersEachRequestInTurnAndEndsAsTheClientDid) {
  const std::string health = R"({"method":"health"})";
  const ConnectionCase cases[] = {
      {.name = "three requests on one connection",
       .sent = frame(health) + frame(R"({"method":"discover"})") + frame(R"(["health",null])"),
       .asked = {"health", "discover", "health"},
       .replies = {R"({"status":"healthy","data":{"pid":7,"warm":false}})",
                   R"({"status":"discovered","data":{"node_ids":["tests/test_a.py::test_one"]}})",
                   R"({"status":"healthy","data":{"pid":7,"warm":false}})"}},
      {.name = "shutdown ends the connection after its reply",
       .sent = frame(R"({"method":"shutdown"})") + frame(health),
       .asked = {"shutdown"},
       .replies = {R"({"status":"shutting_down"})"},
       .shutdown = true},
      {.name = "nothing sent"},
      {.name = "closed inside the length", .sent = std::string("\x05\x00", 2)},
      {.name = "closed inside the body",
       .sent = std::string("\x0a\x00\x00\x00{\"me", 8),
       .error_prefix = "failed to fill whole buffer",
       .client_gone = true},
      {.name = "a huge announced length, then the client leaves",
       .sent = std::string("\xff\xff\xff\xff{\"m", 7),
       .error_prefix = "failed to fill whole buffer",
       .client_gone = true},
      {.name = "a body that is not JSON",
       .sent = frame("health"),
       .error_prefix = "syntax error while parsing value"},
      {.name = "an unknown method",
       .sent = frame(R"({"method":"Health"})"),
       .error_prefix = "unknown variant `Health`, expected one of `discover`, `run`, `run_full`, "
                       "`recycle`, `health`, `shutdown`"},
      {.name = "the client left before its reply",
       .sent = frame(health),
       .client_closes_first = true,
       .asked = {"health"},
       .error_prefix = "",
       .client_gone = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd client(fds[1]);
    ASSERT_EQ(::send(client.get(), c.sent.data(), c.sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.sent.size()));
    if (c.client_closes_first) {
      client.reset();
    } else {
      ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
    }

    FakeHandler fake;
    auto ended = serve_connection(core::UnixStream(UniqueFd(fds[0])), fake.handler());
    EXPECT_EQ(fake.asked, c.asked);
    if (c.error_prefix) {
      ASSERT_FALSE(ended.has_value());
      EXPECT_TRUE(ended.error().text.starts_with(*c.error_prefix)) << ended.error().text;
      EXPECT_EQ(ended.error().client_gone, c.client_gone);
    } else {
      ASSERT_TRUE(ended.has_value()) << ended.error().text;
      EXPECT_EQ(ended->shutdown, c.shutdown);
    }
    if (client) {
      core::FrameInput replies(std::move(client), core::FrameInput::Transport::Socket);
      std::vector<std::string> got;
      for (;;) {
        auto body = core::read_frame_body(replies);
        ASSERT_TRUE(body.has_value());
        if (!*body) {
          break;
        }
        got.push_back(**body);
      }
      EXPECT_EQ(got, c.replies);
    }
  }
}

struct DirectoryCase {
  const char* name;
  // Makes what is at the directory's place; its parent exists unless `parent_missing`.
  std::function<void(const fs::path&)> prepare;
  std::optional<std::string> refusal;  // nothing: accepted
  bool parent_missing = false;
};

void make_dir(const fs::path& dir, mode_t mode) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
}

TEST(PrepareSocketDirectory, CreatesAPrivateDirectoryAndRefusesUnsafeOnes) {
  const DirectoryCase cases[] = {
      {"missing, with a missing parent", [](const fs::path&) {}, std::nullopt, true},
      {"ours, 0700", [](const fs::path& d) { make_dir(d, 0700); }, std::nullopt},
      {"ours, 0755", [](const fs::path& d) { make_dir(d, 0755); }, std::nullopt},
      {"group-writable", [](const fs::path& d) { make_dir(d, 0770); },
       "is writable by group or others (mode 770)"},
      {"world-writable and sticky", [](const fs::path& d) { make_dir(d, 01777); },
       "is writable by group or others (mode 1777)"},
      {"a file", [](const fs::path& d) { std::ofstream(d) << ""; }, "is not a directory"},
      {"a symbolic link to a directory of ours",
       [](const fs::path& d) {
         make_dir(d.parent_path() / "real", 0700);
         fs::create_directory_symlink(d.parent_path() / "real", d);
       },
       "is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    fs::path dir = tmp.path() / "parent" / "varnoset-1000";
    if (!c.parent_missing) {
      fs::create_directories(dir.parent_path());
    }
    c.prepare(dir);
    auto prepared = prepare_socket_directory(dir);
    if (!c.refusal) {
      ASSERT_TRUE(prepared.has_value()) << prepared.error();
      struct stat st {};
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
    } else {
      ASSERT_FALSE(prepared.has_value());
      EXPECT_TRUE(prepared.error().starts_with("refusing to serve: the socket directory " +
                                               dir.string() + " "))
          << prepared.error();
      EXPECT_NE(prepared.error().find(*c.refusal), std::string::npos) << prepared.error();
    }
  }
}

TEST(PrepareSocketDirectory, RefusesADirectoryOfAnotherUser) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "only root can give a directory to another user";
  }
  testing::TempDir tmp;
  fs::path dir = tmp.path() / "varnoset-0";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto prepared = prepare_socket_directory(dir);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_NE(prepared.error().find("belongs to user id 65534, not to us (0)"), std::string::npos)
      << prepared.error();
}

// Serves on `socket` on a thread of its own; the result is the exit code.
std::future<int> serve_in_background(const fs::path& socket, FakeHandler& fake) {
  return std::async(std::launch::async, [socket, handler = fake.handler()] {
    return serve_on_socket(socket, false, handler);
  });
}

Result<core::UnixStream, IoError> connect_when_listening(const fs::path& socket) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto stream = core::UnixStream::connect(socket);
    if (stream || std::chrono::steady_clock::now() >= deadline) {
      return stream;
    }
    std::this_thread::sleep_for(5ms);
  }
}

std::optional<std::string> ask(core::UnixStream& stream, std::string_view body) {
  if (!core::send_frame(stream.fd(), body)) {
    return std::nullopt;
  }
  std::string header(4, '\0');
  std::size_t got = 0;
  while (got < 4) {
    auto n = stream.recv_some(header.data() + got, 4 - got);
    if (!n || *n == 0) {
      return std::nullopt;
    }
    got += *n;
  }
  std::uint32_t length = static_cast<unsigned char>(header[0]) |
                         static_cast<unsigned char>(header[1]) << 8 |
                         static_cast<unsigned char>(header[2]) << 16 |
                         static_cast<std::uint32_t>(static_cast<unsigned char>(header[3])) << 24;
  std::string reply(length, '\0');
  for (got = 0; got < length;) {
    auto n = stream.recv_some(reply.data() + got, length - got);
    if (!n || *n == 0) {
      return std::nullopt;
    }
    got += *n;
  }
  return reply;
}

TEST(ServeOnSocket, ShutdownRemovesOnlyTheSocketItBound) {
  testing::TempDir tmp;
  fs::path socket = tmp.path() / "d.sock";
  FakeHandler fake;
  auto served = serve_in_background(socket, fake);
  auto first = connect_when_listening(socket);
  ASSERT_TRUE(first.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ask(*first, R"({"method":"health"})"),
            R"({"status":"healthy","data":{"pid":7,"warm":false}})");

  // A daemon started meanwhile for the same root binds the path anew.
  fs::remove(socket);
  auto later = core::UnixListener::bind(socket);
  ASSERT_TRUE(later.has_value());
  struct stat later_st {};
  ASSERT_EQ(::stat(socket.c_str(), &later_st), 0);

  EXPECT_EQ(ask(*first, R"({"method":"shutdown"})"), R"({"status":"shutting_down"})");
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(served.get(), 0);
  struct stat after {};
  ASSERT_EQ(::stat(socket.c_str(), &after), 0) << "the later daemon's socket was removed";
  EXPECT_EQ(after.st_ino, later_st.st_ino);
}

TEST(ServeOnSocket, ShutdownRemovesItsOwnSocketAndAMalformedRequestEndsServing) {
  testing::TempDir tmp;
  fs::path socket = tmp.path() / "sub" / "d.sock";
  {
    FakeHandler fake;
    auto served = serve_in_background(socket, fake);
    auto stream = connect_when_listening(socket);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(ask(*stream, R"({"method":"shutdown"})"), R"({"status":"shutting_down"})");
    ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(served.get(), 0);
    EXPECT_FALSE(fs::exists(socket));
  }
  {
    FakeHandler fake;
    auto served = serve_in_background(socket, fake);
    auto stream = connect_when_listening(socket);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(ask(*stream, R"({"method":"run"})"), std::nullopt);  // params missing: no reply
    ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(served.get(), 1);
    EXPECT_TRUE(fs::exists(socket));  // left for the next serve, which replaces it
  }
}

TEST(ServeOnSocket, ClosesConnectionsOfOtherUsers) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "only root can connect as another user";
  }
  testing::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  fs::path socket = tmp.path() / "d.sock";
  FakeHandler fake;
  auto served = serve_in_background(socket, fake);
  auto own = connect_when_listening(socket);
  ASSERT_TRUE(own.has_value());
  own->half_close_and_close();
  // Loosened by hand: only the peer check still stands between another user and the daemon.
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: this process is a copy of a threaded one.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(2);
    }
    auto stream = core::UnixStream::connect(socket);
    if (!stream) {
      ::_exit(3);
    }
    const char request[] = "\x13\x00\x00\x00{\"method\":\"health\"}";
    (void)::send(stream->fd(), request, sizeof request - 1, MSG_NOSIGNAL);
    char byte;
    ::_exit(::recv(stream->fd(), &byte, 1, 0) <= 0 ? 0 : 1);  // closed without a reply
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  auto stream = connect_when_listening(socket);
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(ask(*stream, R"({"method":"shutdown"})"), R"({"status":"shutting_down"})");
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(served.get(), 0);
  EXPECT_EQ(fake.asked,
            std::vector<std::string>{"shutdown"});  // the foreign request never reached it
}

}  // namespace
}  // namespace varnoset::daemon
