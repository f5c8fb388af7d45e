/*
 * Tests the RPC client by running a test daemon on a Unix socket inside a private directory.
 * FakeDaemon binds and listens, then a background thread polls the listener and a wake pipe and
 * passes each accepted connection to the test's serve callback, until its destructor writes the
 * wake byte and joins. Each case removes any old socket file, builds a daemon, calls rpc_call or
 * rpc_call_checked, and checks either the decoded RpcResponse or the RpcFailure kind. The failures
 * covered are transport faults, timeouts, refused connects, and refusals based on directory mode,
 * owner, a symlink or the peer's user; the last two tests run only as root.
 */
#include "engine/daemon_lib/rpc/rpc_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/sys/fd.h"
#include "tests/support/socket_frames.h"
#include "tests/support/temp_dir.h"

namespace varnoset::daemon {
namespace {

namespace fs = std::filesystem;

using testing::bind_socket;
using testing::frame;
using testing::read_frame;

// A stand-in daemon: listens on a socket and hands every accepted connection to `serve` on its own
// thread, until destroyed.
class FakeDaemon {
 public:
  // Listening starts here, before the thread exists, so a client that connects right after
  // construction is queued (backlog 4) rather than refused.
  FakeDaemon(const fs::path& path, std::function<void(int)> serve) : serve_(std::move(serve)) {
    listener_ = bind_socket(path);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    auto wake = make_pipe();
    EXPECT_TRUE(wake);
    wake_ = std::move(*wake);
    // The thread is started last because loop reads listener_ and wake_, which must already hold
    // their descriptors.
    thread_ = std::thread([this] { loop(); });
  }
  // One byte on the wake pipe makes poll report fds[1], so loop returns; join then waits for any
  // serve call still running, which is why a test may read what its callback captured once the
  // daemon is out of scope.
  ~FakeDaemon() {
    char byte = 0;
    EXPECT_EQ(::write(wake_.write.get(), &byte, 1), 1);
    thread_.join();
  }
  int accepted() const { return accepted_.load(); }

 private:
  // Connections are served one after another on this single thread, so a slow serve holds back the
  // next accept. A failed poll is simply retried; once the wake pipe is readable the loop ends
  // even if a connection is also waiting. Each connection closes when conn leaves scope after
  // serve returns, and that close is the end of stream the client sees.
  void loop() {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.read.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        continue;
      }
      if (fds[1].revents != 0) {
        return;
      }
      // A failed accept4 leaves conn empty; it is neither counted nor served.
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn) {
        // Counted before serve runs and kept atomic, because tests read accepted() from their own
        // thread to see whether a call reached the daemon.
        accepted_.fetch_add(1);
        serve_(conn.get());
      }
    }
  }

  std::function<void(int)> serve_;
  UniqueFd listener_;
  Pipe wake_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class RpcClientTest : public ::testing::Test {
 protected:
  // Mode 0700 is the directory mode under which calls are expected to go through; the directory
  // tests change it from here.
  RpcClientTest() {
    fs::create_directory(dir_);
    fs::permissions(dir_, fs::perms(0700));
  }
  testing::TempDir temp_;
  fs::path dir_ = temp_.path() / "varnoset-sock";
  fs::path socket_ = dir_ / "0123456789abcdef.sock";
};

TEST_F(RpcClientTest, ExchangesOneRequestAndOneReply) {
  struct Case {
    const char* name;
    RpcRequest request;
    std::string expected_request;
    std::string reply;
    RpcResponse expected;
  };
  core::TestResult passed;
  passed.node_id = "t.py::a";
  passed.outcome = core::Outcome::Passed;
  passed.duration_us = 3000;
  const Case cases[] = {
      {"healthy",
       {RpcRequest::Health{}},
       R"({"method":"health"})",
       R"({"status":"healthy","data":{"pid":4242,"warm":true}})",
       {RpcResponse::Healthy{4242, true}}},
      {"error",
       {RpcRequest::Health{}},
       R"({"method":"health"})",
       R"({"status":"error","data":{"message":"no shim"}})",
       {RpcResponse::Error{"no shim"}}},
      {"run_full",
       {RpcRequest::RunFull{"k", std::nullopt, true}},
       R"({"method":"run_full","params":{"keyword":"k","marker":null,"strict_markers":true}})",
       encode_response({RpcResponse::RanFull{{passed}}}),
       {RpcResponse::RanFull{{passed}}}},
      {"shutdown",
       {RpcRequest::Shutdown{}},
       R"({"method":"shutdown"})",
       R"({"status":"shutting_down"})",
       {RpcResponse::ShuttingDown{}}},
  };
  // Each case binds afresh, so the socket file left by the previous case's daemon is removed
  // first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(socket_);
    std::string received;
    {
      // The daemon lives in this inner block so its destructor joins the serving thread before
      // received is compared below.
      FakeDaemon daemon(socket_, [&](int fd) {
        received = read_frame(fd).value_or("<none>");
        std::string reply = frame(c.reply);
        ASSERT_TRUE(write_all(fd, reply.data(), reply.size()));
      });
      auto answer = rpc_call(socket_, c.request);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(*answer, c.expected);
    }
    EXPECT_EQ(received, c.expected_request);
  }
}

TEST_F(RpcClientTest, ReadsALargeReplyWhole) {
  core::TestResult big;
  big.node_id = "t";
  // 3 << 20 is 3,145,728 bytes of detail, a reply of several megabytes that the client must return
  // intact.
  big.detail = std::string(3 << 20, 'x');
  RpcResponse expected{RpcResponse::RanFull{{big}}};
  FakeDaemon daemon(socket_, [&](int fd) {
    (void)read_frame(fd);
    std::string reply = frame(encode_response(expected));
    ASSERT_TRUE(write_all(fd, reply.data(), reply.size()));
  });
  auto answer = rpc_call(socket_, {RpcRequest::Health{}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, expected);
}

TEST_F(RpcClientTest, NoAnswerWhenTheDaemonMisbehaves) {
  struct Case {
    const char* name;
    std::function<void(int)> serve;
    RpcFailure expected;
  };
  auto send = [](int fd, const std::string& bytes) {
    ASSERT_TRUE(write_all(fd, bytes.data(), bytes.size()));
  };
  const Case cases[] = {
      {"went away without a reply", [](int fd) { (void)read_frame(fd); }, RpcFailure::Receive},
      {"closed with the request unread (turned away: it never started)",
       [](int fd) {
         // Waits until the request is readable, then returns without reading it: the connection
         // closes with the request unread, which the client must report as Reset.
         pollfd pfd{fd, POLLIN, 0};
         (void)::poll(&pfd, 1, -1);
       },
       RpcFailure::Reset},
      {"closed inside the length",
       [&](int fd) {
         (void)read_frame(fd);
         // Two bytes and then the close: the reply ends partway through its length.
         send(fd, std::string("\x05\x00", 2));
       },
       RpcFailure::Receive},
      {"announced more than it sent",
       [&](int fd) {
         (void)read_frame(fd);
         // The frame's length promises the whole body, but only its first 20 bytes are sent before
         // the close.
         send(fd, frame(R"({"status":"healthy","data":{"pid":1,"warm":true}})").substr(0, 20));
       },
       RpcFailure::Receive},
      {"announced a huge reply and stopped",
       [&](int fd) {
         (void)read_frame(fd);
         // The announced length far exceeds the single body byte that follows; the close must end
         // the call as Receive.
         send(fd, std::string("\xff\xff\xff\xff{", 5));
       },
       RpcFailure::Receive},
      {"empty body",
       [&](int fd) {
         (void)read_frame(fd);
         // An empty but well-formed frame gets through the transport and fails only at decoding.
         send(fd, frame(""));
       },
       RpcFailure::Decode},
      {"not a reply",
       [&](int fd) {
         (void)read_frame(fd);
         // The pid is one more than 4294967295, the largest pid the types test reads back.
         send(fd, frame(R"({"status":"healthy","data":{"pid":4294967296,"warm":true}})"));
       },
       RpcFailure::Decode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(socket_);
    FakeDaemon daemon(socket_, c.serve);
    auto answer = rpc_call_checked(socket_, {RpcRequest::Health{}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.expected);
    // Only a request the daemon never read may be run again elsewhere.
    EXPECT_EQ(never_started(answer.error()), c.expected == RpcFailure::Reset);
    // rpc_call reports the same failures only as an empty answer.
    EXPECT_FALSE(rpc_call(socket_, {RpcRequest::Health{}}).has_value());
  }
}

TEST_F(RpcClientTest, HealthWaitsAFewSecondsForItsAnswerARunAsLongAsItTakes) {
  const std::string healthy = frame(R"({"status":"healthy","data":{"pid":1,"warm":true}})");
  const std::string ran = frame(R"({"status":"ran_full","data":{"results":[]}})");
  // Holds every request until the client has waited past the health limit, then answers.
  FakeDaemon daemon(socket_, [&](int fd) {
    auto request = read_frame(fd);
    // Sleeping past kHealthAnswerLimit makes the health call give up first. Because connections
    // are served one at a time, the run call's connection is accepted only after this serve
    // returns and then waits the same delay again, yet must still get its reply.
    std::this_thread::sleep_for(kHealthAnswerLimit + std::chrono::seconds(1));
    const std::string& reply =
        request && request->find("health") != std::string::npos ? healthy : ran;
    (void)testing::send_all(fd, reply.data(), reply.size());  // the health caller has left by now
  });
  auto health = rpc_call_checked(socket_, {RpcRequest::Health{}});
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error(), RpcFailure::TimedOut);

  auto run = rpc_call_checked(socket_, {RpcRequest::RunFull{}});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(*run, (RpcResponse{RpcResponse::RanFull{}}));
}

TEST_F(RpcClientTest, ADaemonThatTakesNoConnectionIsNotWaitedForLong) {
  // Listening but never accepting: once its queue is full, a connect cannot complete.
  UniqueFd listener = bind_socket(socket_);
  // A backlog of 0 and no accept: non-blocking connects fill the queue until one is refused with
  // EAGAIN, with at most 64 tries.
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  std::vector<UniqueFd> queued;
  for (int i = 0; i < 64; ++i) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr{} zeroed sun_path, so copying only the path's characters leaves it terminated.
    std::memcpy(addr.sun_path, socket_.c_str(), socket_.native().size());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    queued.push_back(std::move(fd));
  }
  // Run on another thread so a connect without a time limit cannot hang the test; the main thread
  // waits 30 seconds at most.
  auto call = std::async(std::launch::async,
                         [this] { return rpc_call_checked(socket_, {RpcRequest::RunFull{}}); });
  if (call.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    listener.reset();  // lets a connect that waits for ever fail, so the test ends
    ADD_FAILURE() << "the connect waited without a limit";
  }
  auto answer = call.get();
  ASSERT_FALSE(answer);
  // A connect that cannot complete counts as TimedOut, not Connect.
  EXPECT_EQ(answer.error(), RpcFailure::TimedOut);
}

// Three ways to have no daemon, each reported as Connect: no socket file, a socket file nobody
// listens on, and a path too long for sun_path.
TEST_F(RpcClientTest, NoAnswerWithoutAListeningDaemon) {
  auto missing = rpc_call_checked(socket_, {RpcRequest::Health{}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), RpcFailure::Connect);

  // A stale socket file left by a daemon that is gone: the connection is refused.
  bind_socket(socket_).reset();
  // Binding and then closing leaves the socket file behind with no listener.
  ASSERT_TRUE(fs::exists(socket_));
  auto stale = rpc_call_checked(socket_, {RpcRequest::Health{}});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), RpcFailure::Connect);

  auto too_long = rpc_call_checked(dir_ / std::string(200, 'x'), {RpcRequest::Health{}});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), RpcFailure::Connect);
}

TEST_F(RpcClientTest, SocketDirectoryOthersCouldWriteToIsNotTrusted) {
  FakeDaemon daemon(socket_, [](int fd) {
    (void)read_frame(fd);
    std::string reply = frame(R"({"status":"healthy","data":{"pid":1,"warm":false}})");
    (void)write_all(fd, reply.data(), reply.size());
  });
  ASSERT_TRUE(rpc_call(socket_, {RpcRequest::Health{}}).has_value());
  // The baseline: at mode 0700 one call reaches the daemon.
  EXPECT_EQ(daemon.accepted(), 1);

  // Writable by the group, by others, by all, and by all with the sticky bit: each must be refused
  // before connecting.
  const fs::perms unsafe[] = {fs::perms(0777), fs::perms(0720), fs::perms(0702), fs::perms(01777)};
  for (auto mode : unsafe) {
    SCOPED_TRACE(static_cast<int>(mode));
    fs::permissions(dir_, mode);
    auto answer = rpc_call_checked(socket_, {RpcRequest::Health{}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), RpcFailure::ForeignDirectory);
  }
  // Restored so the symlink case below fails only because of the link.
  fs::permissions(dir_, fs::perms(0700));

  // A symbolic link in place of the directory is not the directory.
  fs::create_directory_symlink(dir_, temp_.path() / "link");
  // The link leads to the same 0700 directory and socket, so only the link itself can cause the
  // refusal.
  auto linked =
      rpc_call_checked(temp_.path() / "link" / socket_.filename(), {RpcRequest::Health{}});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), RpcFailure::ForeignDirectory);

  // None of the refused calls reached the daemon.
  EXPECT_EQ(daemon.accepted(), 1);
}

TEST_F(RpcClientTest, SocketDirectoryOfAnotherUserIsNotTrusted) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the directory away";
  }
  FakeDaemon daemon(socket_, [](int) {});
  // The mode stays 0700; only the owner changes, and the call must be refused before any connect.
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  auto answer = rpc_call_checked(socket_, {RpcRequest::Health{}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), RpcFailure::ForeignDirectory);
  EXPECT_EQ(daemon.accepted(), 0);
}

TEST_F(RpcClientTest, DaemonRunningAsAnotherUserIsNotTrusted) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to listen as another user";
  }
  // The peer's credentials are those in effect when it called listen(): bind here, listen in a
  // child that has dropped to another user id.
  UniqueFd listener = bind_socket(socket_);
  std::string reply = frame(R"({"status":"healthy","data":{"pid":1,"warm":true}})");
  // Forking after bind lets the child inherit the socket, so its listen() happens under the user
  // id it switches to.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group id is dropped before the user id, since after setuid the child could no longer
    // change its group; exit code 2 marks a failed drop or listen.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(listener.get(), 1) != 0) {
      ::_exit(2);
    }
    // Serves a single connection: one read of the request, one write of the framed reply.
    int conn = ::accept(listener.get(), nullptr, nullptr);
    char buf[64];
    (void)::read(conn, buf, sizeof buf);
    (void)::write(conn, reply.data(), reply.size());
    ::_exit(0);
  }
  // Wait until the child listens, so a refusal cannot be mistaken for a foreign peer.
  RpcFailure failure = RpcFailure::Connect;
  // Until the child listens, connects are refused and report Connect; the loop retries each
  // millisecond for up to 30 seconds and stops at the first other failure.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (failure == RpcFailure::Connect && std::chrono::steady_clock::now() < deadline) {
    auto answer = rpc_call_checked(socket_, {RpcRequest::Health{}});
    // Any success at all means a daemon of another user was accepted.
    ASSERT_FALSE(answer) << "a daemon of another user was trusted";
    failure = answer.error();
    if (failure == RpcFailure::Connect) {
      ::usleep(1000);
    }
  }
  EXPECT_EQ(failure, RpcFailure::ForeignPeer);
  ::kill(child, SIGKILL);
  // After the kill, waitpid reaps the child, which may still be blocked in accept or read.
  int status = 0;
  ::waitpid(child, &status, 0);
}

}  // namespace
}  // namespace varnoset::daemon
