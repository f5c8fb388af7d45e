/*
 * Tests the Unix socket layer. check_socket_path bounds paths by sun_path. UnixListener::bind
 * replaces a leftover socket file but refuses other files. A connected pair moves a megabyte
 * through a half-close while the server side reports its peer's uid and pid. A send to a closed
 * peer returns EPIPE.
 */
#include "engine/core/sys/unix_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace varnoset::core {
namespace {

TEST(UnixSocketTest, PathMustFitSunPath) {
  struct Case {
    const char* name;
    std::string path;
    bool ok;
  };
  // On Linux, sun_path has 108 bytes including the terminating NUL. "/" plus 106 bytes is 107 and
  // fits; "/" plus 107 is 108 and leaves no room for the NUL.
  const Case cases[] = {
      {"short", "/tmp/a.sock", true},
      {"107 bytes fits with its NUL", "/" + std::string(106, 'a'), true},
      {"108 bytes does not", "/" + std::string(107, 'a'), false},
      {"empty", "", false},
      {"embedded NUL", std::string("/tmp/a\0b", 8), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_socket_path(c.path).has_value(), c.ok);
  }
}

TEST(UnixSocketTest, BindsPrivateSocketAndReplacesStaleOne) {
  testing::TempDir dir;
  const auto path = dir.path() / "s.sock";
  {
    // Scoped so that the first listener closes before the second bind.
    auto first = UnixListener::bind(path);
    ASSERT_TRUE(first.has_value()) << first.error().display();
  }
  // The first listener is gone but its file stayed: a later bind takes the name over.
  auto listener = UnixListener::bind(path);
  ASSERT_TRUE(listener.has_value()) << listener.error().display();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The socket's permission bits are owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST(UnixSocketTest, LeavesOtherFilesAlone) {
  testing::TempDir dir;
  const auto path = dir.write("not-a-socket", "data");
  auto listener = UnixListener::bind(path);
  ASSERT_FALSE(listener.has_value());
  // A non-socket file at the path is reported as EADDRINUSE and is not removed.
  EXPECT_EQ(listener.error().code, EADDRINUSE);
  EXPECT_EQ(testing::read_file(path), "data");
}

TEST(UnixSocketTest, ExchangesBytesHalfClosesAndKnowsItsPeer) {
  testing::TempDir dir;
  auto listener = UnixListener::bind(dir.path() / "s.sock");
  ASSERT_TRUE(listener.has_value());
  // Nonblocking, so an accept with nothing pending returns at once. It yields success that holds
  // an empty optional.
  ASSERT_TRUE(listener->set_nonblocking(true).has_value());
  auto none = listener->accept();
  ASSERT_TRUE(none.has_value());
  // The outer value is success; the inner optional is empty because no client has connected yet.
  EXPECT_FALSE(none->has_value());

  auto client = UnixStream::connect(listener->path());
  ASSERT_TRUE(client.has_value()) << client.error().display();
  auto accepted = listener->accept();
  ASSERT_TRUE(accepted.has_value());
  ASSERT_TRUE(accepted->has_value());
  UnixStream server = std::move(**accepted);
  // Set back to blocking, so the reader thread's recv_some waits for data instead of returning
  // early.
  ASSERT_TRUE(server.set_nonblocking(false).has_value());

  auto cred = server.peer_credentials();
  ASSERT_TRUE(cred.has_value());
  EXPECT_EQ(cred->uid, ::getuid());
  EXPECT_EQ(cred->pid, ::getpid());

  // Larger than a socket buffer, so the send is split.
  const std::string big(1 << 20, 'x');
  std::string received;
  // The reader stops on an error or on a zero-byte read, which is end of stream. `received` is
  // inspected only after join, so the two threads never touch it at once.
  std::thread reader([&] {
    std::vector<char> buf(8192);
    for (;;) {
      auto n = server.recv_some(buf.data(), buf.size());
      if (!n.has_value() || *n == 0) {
        break;
      }
      received.append(buf.data(), *n);
    }
  });
  // The reader thread is already draining, so a send larger than the socket buffer can finish
  // instead of waiting for a reader that never comes.
  ASSERT_TRUE(client->send_all(big.data(), big.size()).has_value());
  // The duplicate stays open, yet the reader sees the end: half-close, not only close.
  auto dup = duplicate_fd(client->fd());
  ASSERT_TRUE(dup.has_value());
  // Only a half-close can end the stream here, because `dup` still holds the socket open.
  client->half_close_and_close();
  reader.join();
  // Every byte of the 1 MiB arrives: 1 << 20 = 1048576.
  EXPECT_EQ(received.size(), big.size());
}

TEST(UnixSocketTest, SendToVanishedPeerIsAnErrorNotASignal) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // `a` owns fds[0]. `b` closes fds[1] at the end of its block, which leaves `a` with no peer.
  UnixStream a{UniqueFd(fds[0])};
  { UniqueFd b(fds[1]); }
  const char byte = 'x';
  auto sent = a.send_all(&byte, 1);
  ASSERT_FALSE(sent.has_value());
  // The check is reached only if the write did not end the process, and the failure comes back as
  // EPIPE.
  EXPECT_EQ(sent.error().code, EPIPE);
}

}  // namespace
}  // namespace varnoset::core
