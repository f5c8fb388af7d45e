/*
 * Tests the daemon's socket server: how prepare_socket_directory checks the directory that holds
 * the socket, and how serve_on_socket handles binding, shutdown, malformed or stalled frames,
 * connection limits and peers of other users. Each serving test runs serve_on_socket on a
 * background thread with a FakeHandler. It connects over the Unix socket once the server listens
 * and exchanges length-prefixed frames with it. Replies are compared as JSON text, and the
 * handler's log of method names shows which requests got through to it. Serving tests end by
 * asking for shutdown and waiting a bounded time for exit code 0, so a hung daemon fails the wait
 * instead of blocking the run.
 */
#include "daemon/rpc_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/protocol/frame.h"
#include "engine/core/sys/unix_socket.h"
#include "tests/support/temp_dir.h"

namespace varnoset::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers like a daemon without touching any project, recording what it was asked.
struct FakeHandler {
  // Wire name of each request the handler received, in order; tests compare it to show which
  // requests got past the server's parsing and peer checks.
  std::vector<std::string> asked;

  RequestHandler handler() {
    // Captures this, so the FakeHandler must outlive the server that calls the returned handler.
    // Shutdown and Discover get fixed answers; every other request, including health, gets Healthy
    // with pid 7 and not warm, which serializes to kHealthReply.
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

// Prefixes body with the header core::frame_header builds for its length, giving one complete
// frame as the daemon reads it.
std::string frame(std::string_view body) {
  auto header = core::frame_header(static_cast<std::uint32_t>(body.size()));
  return std::string(header.data(), header.size()) + std::string(body);
}

// One state of the socket directory's path, with the text the refusal must contain, or nullopt
// when prepare_socket_directory must accept it.
struct DirectoryCase {
  const char* name;
  // Makes what is at the directory's place; its parent exists unless `parent_missing`.
  std::function<void(const fs::path&)> prepare;
  std::optional<std::string> refusal;  // nothing: accepted
  bool parent_missing = false;
};

// Creates at 0700 and then chmods, so the final mode is exactly mode whatever umask mkdir applied.
// A failed ASSERT here returns only from this helper.
void make_dir(const fs::path& dir, mode_t mode) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
}

TEST(PrepareSocketDirectory, CreatesAPrivateDirectoryAndRefusesUnsafeOnes) {
  // Accepted: a directory that must be created along with its parent, and existing ones of ours
  // that group and others cannot write. Each refusal names its reason: a group or other write bit
  // (mode shown in octal, sticky bit included), a file in the directory's place, or a symbolic
  // link even when it leads to a private directory.
  const DirectoryCase cases[] = {
      {"missing, with a missing parent", [](const fs::path&) {}, std::nullopt, true},
      {"ours, 0700", [](const fs::path& d) { make_dir(d, 0700); }, std::nullopt},
      {"ours, 0755", [](const fs::path& d) { make_dir(d, 0755); }, std::nullopt},
      {"group-writable", [](const fs::path& d) { make_dir(d, 0770); },
       "is writable by group or others (mode 770)"},
      {"world-writable and sticky", [](const fs::path& d) { make_dir(d, 01777); },
       "is writable by group or others (mode 1777)"},
      {"a file", [](const fs::path& d) { std::ofstream(d) << ""; },
       "is taken by a file, not a directory"},
      {"a symbolic link to a directory of ours",
       [](const fs::path& d) {
         // The link target is a private sibling of ours in the same parent, so only the link
         // itself can cause the refusal.
         make_dir(d.parent_path() / "real", 0700);
         fs::create_directory_symlink(d.parent_path() / "real", d);
       },
       "is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh temporary directory per case keeps one case's leftovers out of the next.
    testing::TempDir tmp;
    fs::path dir = tmp.path() / "parent" / "varnoset-1000";
    if (!c.parent_missing) {
      fs::create_directories(dir.parent_path());
    }
    c.prepare(dir);
    auto prepared = prepare_socket_directory(dir);
    if (!c.refusal) {
      // lstat rather than stat checks the path itself, so an accepted symbolic link would fail the
      // S_ISDIR check. Only the write bits are checked, which is why 0755 passes.
      ASSERT_TRUE(prepared.has_value()) << prepared.error();
      struct stat st {};
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
    } else {
      ASSERT_FALSE(prepared.has_value());
      // Each refusal starts with a fixed prefix naming the directory, followed by the case's
      // reason.
      EXPECT_TRUE(prepared.error().starts_with("refusing to serve: the socket directory " +
                                               dir.string() + " "))
          << prepared.error();
      EXPECT_NE(prepared.error().find(*c.refusal), std::string::npos) << prepared.error();
    }
  }
}

TEST(PrepareSocketDirectory, RefusesADirectoryOfAnotherUser) {
  // Only root can chown a directory to another user, so without root the test is skipped rather
  // than failed.
  if (::getuid() != 0) {
    GTEST_SKIP() << "only root can give a directory to another user";
  }
  testing::TempDir tmp;
  fs::path dir = tmp.path() / "varnoset-0";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // Gives the directory to user and group id 65534; the error must report that owner and our own
  // id, 0.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto prepared = prepare_socket_directory(dir);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_NE(prepared.error().find("belongs to user id 65534, not to us (0)"), std::string::npos)
      << prepared.error();
}

// Serves on `socket` on a thread of its own; the result is the exit code.
std::future<int> serve_in_background(const fs::path& socket, FakeHandler& fake) {
  // The handler copy still refers to fake. std::launch::async gives a real thread, so the test
  // thread can connect meanwhile. The returned future's destructor waits for serve_on_socket to
  // return.
  return std::async(std::launch::async, [socket, handler = fake.handler()] {
    return serve_on_socket(socket, false, handler);
  });
}

// Retries every 5 ms because the server binds on another thread. After 30 seconds it returns the
// last failed attempt, so the caller's assertion fails instead of hanging.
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

// Sends one framed request and reads exactly one reply frame. A send failure, receive error or
// early close yields nullopt, which fails any EXPECT_EQ against a string.
std::optional<std::string> ask(core::UnixStream& stream, std::string_view body) {
  if (!core::send_frame(stream.fd(), body)) {
    return std::nullopt;
  }
  std::string header(4, '\0');
  std::size_t got = 0;
  // recv_some may return fewer bytes than asked, so both the header and the body are read in
  // loops; a return of 0 means the peer closed.
  while (got < 4) {
    auto n = stream.recv_some(header.data() + got, 4 - got);
    if (!n || *n == 0) {
      return std::nullopt;
    }
    got += *n;
  }
  // The header is a little-endian 32-bit length: bytes 5, 1, 0, 0 give 5 + (1 << 8) = 261. The top
  // byte is widened to uint32 before its shift by 24.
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
  // The bound socket must be open to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ask(*first, R"({"method":"health"})"),
            R"({"status":"healthy","data":{"pid":7,"warm":false}})");

  // A daemon started meanwhile for the same root binds the path anew.
  fs::remove(socket);
  // Rebinding after removing the file gives the path a new inode while the first server still
  // holds its accepted connection. later stays bound to the end of the test.
  auto later = core::UnixListener::bind(socket);
  ASSERT_TRUE(later.has_value());
  struct stat later_st {};
  ASSERT_EQ(::stat(socket.c_str(), &later_st), 0);

  // The shutdown goes over the first connection, so it reaches the first server, not the later
  // listener.
  EXPECT_EQ(ask(*first, R"({"method":"shutdown"})"), R"({"status":"shutting_down"})");
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(served.get(), 0);
  struct stat after {};
  ASSERT_EQ(::stat(socket.c_str(), &after), 0) << "the later daemon's socket was removed";
  // A matching inode shows that the first server, on exit, left in place the socket file that now
  // belongs to another listener.
  EXPECT_EQ(after.st_ino, later_st.st_ino);
}

TEST(ServeOnSocket, ASecondDaemonForTheSameSocketStopsAndLeavesTheFirstServing) {
  testing::TempDir tmp;
  fs::path socket = tmp.path() / "d.sock";
  FakeHandler fake;
  auto served = serve_in_background(socket, fake);
  auto first = connect_when_listening(socket);
  ASSERT_TRUE(first.has_value());
  struct stat before {};
  ASSERT_EQ(::stat(socket.c_str(), &before), 0);

  FakeHandler second_fake;
  ::testing::internal::CaptureStderr();
  // Runs on the test thread and must return 1, since a live daemon already serves the path. The
  // pid in the message is this process, because the first server is a thread of it.
  int second = serve_on_socket(socket, false, second_fake.handler());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(second, 1);
  EXPECT_NE(err.find("serve error: a daemon (pid " + std::to_string(::getpid()) +
                     ") is already serving on " + socket.string()),
            std::string::npos)
      << err;
  struct stat after {};
  ASSERT_EQ(::stat(socket.c_str(), &after), 0) << "the live daemon's socket was removed";
  // Same inode: the refused daemon neither removed nor replaced the live socket, and the first
  // server still answers afterwards.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ask(*first, R"({"method":"health"})"),
            R"({"status":"healthy","data":{"pid":7,"warm":false}})");
  EXPECT_EQ(ask(*first, R"({"method":"shutdown"})"), R"({"status":"shutting_down"})");
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(served.get(), 0);
}

TEST(ServeOnSocket, ShutdownRemovesItsOwnSocket) {
  testing::TempDir tmp;
  // The parent directory sub does not exist yet; the connection succeeding shows serving created
  // it before binding.
  fs::path socket = tmp.path() / "sub" / "d.sock";
  FakeHandler fake;
  auto served = serve_in_background(socket, fake);
  auto stream = connect_when_listening(socket);
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(ask(*stream, R"({"method":"shutdown"})"), R"({"status":"shutting_down"})");
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(served.get(), 0);
  // After a normal shutdown the socket file is gone.
  EXPECT_FALSE(fs::exists(socket));
}

// How long a test waits for something that should happen at once (or after the daemon's stall
// limit); only reached when the daemon hangs, so a fault fails the test instead of hanging it.
constexpr auto kPatience = 30s;

// Connects with a receive time limit of kPatience.
core::UnixStream patient_connection(const fs::path& socket) {
  auto stream = connect_when_listening(socket);
  EXPECT_TRUE(stream.has_value());
  if (!stream) {
    return {};
  }
  // SO_RCVTIMEO makes each blocking receive on this connection fail after kPatience instead of
  // waiting forever. A failed connect returns an empty stream once the EXPECT has recorded the
  // failure.
  timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kPatience).count(), 0};
  EXPECT_EQ(::setsockopt(stream->fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  return std::move(*stream);
}

// Every reply frame until the daemon closes the connection; nothing when it did not close it
// within kPatience (or reset it).
std::optional<std::vector<std::string>> replies_until_closed(core::UnixStream& stream) {
  // Hands the descriptor to FrameInput and takes it from stream. read_frame_body gives an error on
  // timeout or reset, an empty body on a clean close, and otherwise the next body.
  core::FrameInput input(stream.release_fd(), core::FrameInput::Transport::Socket);
  std::vector<std::string> got;
  for (;;) {
    auto body = core::read_frame_body(input);
    if (!body) {
      return std::nullopt;
    }
    if (!*body) {
      return got;
    }
    got.push_back(**body);
  }
}

// The exact serialized form of FakeHandler's Healthy{7, false} reply.
const std::string kHealthReply = R"({"status":"healthy","data":{"pid":7,"warm":false}})";

// Asks for health on a fresh connection: the daemon still serves.
void expect_still_serving(const fs::path& socket) {
  auto stream = patient_connection(socket);
  EXPECT_EQ(ask(stream, R"({"method":"health"})"), kHealthReply);
}

void shut_down(const fs::path& socket, std::future<int>& served) {
  auto stream = patient_connection(socket);
  // Uses a new connection, so it works whatever state earlier connections were left in. The server
  // must then exit with 0 within kPatience.
  EXPECT_EQ(ask(stream, R"({"method":"shutdown"})"), R"({"status":"shutting_down"})");
  ASSERT_EQ(served.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(served.get(), 0);
}

struct ConnectionCase {
  const char* name = "";
  std::string sent = {};             // everything the client writes before it stops writing
  bool half_close = true;            // the client says it is done writing, then reads
  bool client_closes_first = false;  // the client closes without reading
  // Wire names the handler must see from this connection, before the health and shutdown the test
  // sends itself afterwards.
  std::vector<std::string> asked = {};
  // The start of each reply, in order, before the daemon closes the connection.
  std::vector<std::string> replies = {};
};

TEST(ServeOnSocket, AnswersEachConnectionAndKeepsServingWhateverAClientSends) {
  const std::string health = R"({"method":"health"})";
  // Prefix shared by parse failures; cases append the parser's message where they check it.
  const std::string bad_request = R"({"status":"error","data":{"message":"bad request: )";
  // Well-formed frames are answered in order, and the array form ["health",null] counts as health.
  // Truncation inside the length or the body, and an oversized length, end the connection with no
  // reply. Bad JSON, an unknown method or missing params get one error reply, then the connection
  // closes and later frames are never handled.
  const ConnectionCase cases[] = {
      {.name = "three requests on one connection",
       .sent = frame(health) + frame(R"({"method":"discover"})") + frame(R"(["health",null])"),
       .asked = {"health", "discover", "health"},
       .replies = {kHealthReply,
                   R"({"status":"discovered","data":{"node_ids":["tests/test_a.py::test_one"]}})",
                   kHealthReply}},
      {.name = "nothing sent"},
      {.name = "closed inside the length", .sent = std::string("\x05\x00", 2)},
      {.name = "closed inside the body", .sent = std::string("\x0a\x00\x00\x00{\"me", 8)},
      {.name = "a length past the limit is closed at once, the client still there",
       .sent = std::string("\xff\xff\xff\xff{\"m", 7),
       .half_close = false},
      {.name = "a body that is not JSON",
       .sent = frame("health") + frame(health),
       .replies = {bad_request + "syntax error while parsing value"}},
      {.name = "an unknown method",
       .sent = frame(R"({"method":"Health"})"),
       .replies = {bad_request + "unknown variant `Health`, expected one of `discover`, `run`, "
                                 "`run_full`, `recycle`, `health`, `shutdown`"}},
      {.name = "missing params, after a good request",
       .sent = frame(health) + frame(R"({"method":"run"})") + frame(health),
       .asked = {"health"},
       .replies = {kHealthReply, bad_request}},
      {.name = "the client left before its reply",
       .sent = frame(health),
       .client_closes_first = true,
       .asked = {"health"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    fs::path socket = tmp.path() / "d.sock";
    FakeHandler fake;
    auto served = serve_in_background(socket, fake);
    {
      auto client = patient_connection(socket);
      // The whole scripted input goes out before the client reads anything or closes.
      ASSERT_TRUE(client.send_all(c.sent.data(), c.sent.size()).has_value());
      if (c.client_closes_first) {
        // Assigning an empty stream closes the client's socket while its reply may still be on its
        // way, and the server must keep serving.
        client = {};
        expect_still_serving(socket);  // only after its request was handled
      } else {
        if (c.half_close) {
          // Half-closing tells the daemon no more bytes will come, so a truncated frame meets end
          // of input while the client can still read.
          ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
        }
        auto got = replies_until_closed(client);
        ASSERT_TRUE(got.has_value()) << "the daemon did not close the connection";
        ASSERT_EQ(got->size(), c.replies.size());
        for (std::size_t i = 0; i < got->size(); ++i) {
          // Replies are compared by prefix, so an error reply only has to start as the case says.
          EXPECT_TRUE((*got)[i].starts_with(c.replies[i])) << (*got)[i];
        }
      }
    }
    // Whatever this client did, a fresh connection must still be answered, and shutdown must end
    // with exit code 0.
    expect_still_serving(socket);
    shut_down(socket, served);
    // The full log is the case's own requests, then the health check and the shutdown. For a
    // client that closed first, one more health check is inserted before those two: {"health"}
    // becomes health, health, health, shutdown.
    std::vector<std::string> asked = c.asked;
    asked.insert(asked.end(), {"health", "shutdown"});
    if (c.client_closes_first) {
      asked.insert(asked.end() - 2, "health");
    }
    EXPECT_EQ(fake.asked, asked);
  }
}

TEST(ServeOnSocket, AnIdleOrStalledClientDelaysNobodyAndAStalledOneIsClosed) {
  testing::TempDir tmp;
  fs::path socket = tmp.path() / "d.sock";
  FakeHandler fake;
  auto served = serve_in_background(socket, fake);
  // Connected first, saying nothing: it keeps its connection, and the daemon answers others.
  auto idle = patient_connection(socket);
  // Inside a frame, then silent.
  auto stalled = patient_connection(socket);
  // A length header followed by only the first two bytes of the body leaves the frame unfinished.
  const char partial[] = {19, 0, 0, 0, '{', '"'};
  ASSERT_TRUE(stalled.send_all(partial, sizeof partial).has_value());
  // Two health checks answered while both other clients hold their connections show that neither
  // one blocks the daemon.
  expect_still_serving(socket);
  expect_still_serving(socket);

  // The stalled one is closed once its frame has made no progress for the stall limit.
  auto stalled_got = replies_until_closed(stalled);
  ASSERT_TRUE(stalled_got.has_value()) << "a stalled frame was never given up";
  EXPECT_TRUE(stalled_got->empty());
  // The idle one is still served.
  EXPECT_EQ(ask(idle, R"({"method":"health"})"), kHealthReply);
  shut_down(socket, served);
}

TEST(ServeOnSocket, TheIdlestConnectionMakesRoomWhenTooManyAreOpen) {
  testing::TempDir tmp;
  fs::path socket = tmp.path() / "d.sock";
  FakeHandler fake;
  auto served = serve_in_background(socket, fake);
  std::vector<core::UnixStream> open;
  // Opens kMaxConnections connections that never send anything, filling the server's limit.
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    open.push_back(patient_connection(socket));
    if (i == 0) {
      expect_still_serving(socket);  // the first is surely accepted before the others
    }
  }
  // One more, which is answered: the first, idle longest, was closed to make room.
  expect_still_serving(socket);
  // The first, idlest connection is closed without any reply frame, and the newest one still
  // answers.
  auto first = replies_until_closed(open.front());
  ASSERT_TRUE(first.has_value()) << "the idlest connection was kept";
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(ask(open.back(), R"({"method":"health"})"), kHealthReply);
  shut_down(socket, served);
}

// Polls `condition` for up to kPatience; true once it holds.
bool testing_eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The next `count` reply frames on `stream`; nothing when it closes (or resets) first.
std::optional<std::vector<std::string>> replies_until_closed_or(core::UnixStream& stream,
                                                                std::size_t count) {
  std::vector<std::string> got;
  // Reads exactly n bytes, failing on error, receive timeout or close before all of them arrive.
  auto read_exactly = [&](std::string& into, std::size_t n) {
    into.assign(n, '\0');
    for (std::size_t have = 0; have < n;) {
      auto r = stream.recv_some(into.data() + have, n - have);
      if (!r || *r == 0) {
        return false;
      }
      have += *r;
    }
    return true;
  };
  while (got.size() < count) {
    std::string header;
    if (!read_exactly(header, 4)) {
      return std::nullopt;
    }
    std::uint32_t length = 0;
    // Builds the little-endian length from the top byte down, shifting left 8 bits and adding the
    // next lower byte each step: bytes 44, 1, 0, 0 give (1 << 8) + 44 = 300.
    for (int i = 3; i >= 0; --i) {
      length = (length << 8) | static_cast<unsigned char>(header[static_cast<std::size_t>(i)]);
    }
    std::string body;
    if (!read_exactly(body, length)) {
      return std::nullopt;
    }
    got.push_back(std::move(body));
  }
  return got;
}

// A client whose whole request is still unread in its socket when a crowd of connections arrives
// keeps its place: the daemon reads before it makes room, and answers it.
TEST(ServeOnSocket, AWholeRequestIsAnsweredThroughAFloodOfConnections) {
  testing::TempDir tmp;
  fs::path socket = tmp.path() / "d.sock";
  FakeHandler fake;
  // The first request holds the daemon until the flood is in its listen queue, so that the waiting
  // request and the flood are taken in together.
  std::promise<void> flooded;
  std::shared_future<void> flood_ready = flooded.get_future().share();
  std::atomic<bool> holding{false};
  auto answer = fake.handler();
  // A Discover request sets holding and blocks the server inside the handler until the flood is
  // ready, then gets the fake's answer. Other requests pass straight through. The reference
  // captures point at this test's locals, which outlive the server because shut_down waits for it.
  RequestHandler gated = [&, flood_ready](RpcRequest request) {
    if (std::holds_alternative<RpcRequest::Discover>(request.value)) {
      holding = true;
      flood_ready.wait();
    }
    return answer(std::move(request));
  };
  auto served = std::async(std::launch::async,
                           [socket, gated] { return serve_on_socket(socket, false, gated); });
  auto holder = patient_connection(socket);
  const std::string discover = frame(R"({"method":"discover"})");
  ASSERT_TRUE(holder.send_all(discover.data(), discover.size()).has_value());
  // Waits until the server is inside the handler, so every connection opened after this waits in
  // the listen queue.
  ASSERT_TRUE(testing_eventually([&] { return holding.load(); }));

  auto waiting = patient_connection(socket);
  const std::string health = frame(R"({"method":"health"})");
  ASSERT_TRUE(waiting.send_all(health.data(), health.size()).has_value());
  std::vector<core::UnixStream> flood;
  // 70 silent connections arrive behind the waiting one.
  for (int i = 0; i < 70; ++i) {
    flood.push_back(patient_connection(socket));
  }
  // Releases the handler; the server now meets the waiting request and the flood together.
  flooded.set_value();

  // Reads one reply and does not wait for a close, since the waiting connection is never closed by
  // the server in the passing case.
  auto got = replies_until_closed_or(waiting, 1);
  // The flood and the holder are closed and the server shut down before the assertions, so
  // shutdown happens even when the reply check fails.
  flood.clear();
  holder = {};
  shut_down(socket, served);
  ASSERT_TRUE(got.has_value()) << "the waiting request was closed unanswered";
  EXPECT_EQ(*got, std::vector<std::string>{kHealthReply});
}

TEST(ServeOnSocket, ClosesConnectionsOfOtherUsers) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "only root can connect as another user";
  }
  testing::TempDir tmp;
  // Lets another user reach the socket inside the temporary directory, since the forked child
  // drops to another user.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  fs::path socket = tmp.path() / "d.sock";
  FakeHandler fake;
  auto served = serve_in_background(socket, fake);
  // A first connection, closed at once, makes sure the server is listening and its socket exists
  // before the socket's mode is changed.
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
    // Exit codes 2 and 3 mark setup failures, kept apart from the 1 that means a reply arrived.
    auto stream = core::UnixStream::connect(socket);
    if (!stream) {
      ::_exit(3);
    }
    const char request[] = "\x13\x00\x00\x00{\"method\":\"health\"}";
    (void)::send(stream->fd(), request, sizeof request - 1, MSG_NOSIGNAL);
    // Exits 0 only when the server closes or errors without sending even one byte.
    char byte;
    ::_exit(::recv(stream->fd(), &byte, 1, 0) <= 0 ? 0 : 1);  // closed without a reply
  }
  int status = 0;
  // Reaps the child; its exit status tells whether the daemon answered a foreign peer.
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
