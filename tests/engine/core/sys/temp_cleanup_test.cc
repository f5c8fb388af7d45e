#include "engine/core/sys/temp_cleanup.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "engine/core/sys/temp_file_guard.h"
#include "tests/support/temp_dir.h"

namespace varnoset::core {
namespace {

namespace fs = std::filesystem;

TEST(TempCleanupTest, OnlyOurTwoNameShapesNameAnOwner) {
  struct Case {
    const char* name;
    std::optional<pid_t> owner;
  };
  const Case cases[] = {
      {"varnoset-modules-123-0.txt", 123},
      {"varnoset-pool-77-12.sock", 77},
      {"varnoset-pool-77-12.sock.lock", 77},
      {"varnoset-modules-123-0.txt.lock", std::nullopt},
      {"varnoset-modules-123.txt", std::nullopt},
      {"varnoset-modules-123-0.sock", std::nullopt},
      {"varnoset-pool-77-1.txt", std::nullopt},
      {"varnoset-modules--0.txt", std::nullopt},
      {"varnoset-modules-1x-0.txt", std::nullopt},
      {"varnoset-modules-0-0.txt", std::nullopt},
      {"varnoset-modules-99999999999-0.txt", std::nullopt},
      {"varnoset-modules-.txt", std::nullopt},
      {"x-varnoset-pool-1-1.sock", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(temp_file_owner(c.name), c.owner);
  }
}

TEST(TempCleanupTest, OurOwnFilesAreNeverSwept) {
  testing::TempDir dir;
  auto ours = dir.write("varnoset-modules-" + std::to_string(::getpid()) + "-0.txt", "x");
  EXPECT_EQ(remove_stale_temp_files(dir.path()), 0u);
  EXPECT_TRUE(fs::exists(ours));
  EXPECT_EQ(remove_stale_temp_files(dir.path() / "missing"), 0u);
}

// A process id that names nobody in our pid namespace: a child that has ended and been reaped.
pid_t a_gone_pid() {
  pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  int status = 0;
  (void)::waitpid(child, &status, 0);
  return child;
}

// A socket file at `path`, as a pool leaves it.
void bind_socket_at(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// A live run in another pid namespace sharing the temp dir: kill() says its pid is gone, but it
// holds the locks of its files, and the sweep leaves them alone until they are let go.
TEST(TempCleanupTest, FilesWhoseLockIsHeldAreKeptWhateverKillSays) {
  testing::TempDir dir;
  const std::string gone = std::to_string(a_gone_pid());
  const fs::path modules = dir.path() / ("varnoset-modules-" + gone + "-0.txt");
  const fs::path socket = dir.path() / ("varnoset-pool-" + gone + "-1.sock");
  auto modules_lock = create_locked_file(modules, 0600);
  ASSERT_TRUE(modules_lock.has_value());
  auto socket_lock = create_locked_file(socket_lock_path(socket), 0600);
  ASSERT_TRUE(socket_lock.has_value());
  bind_socket_at(socket);
  // An unlocked leftover of the same pid beside them: its run is over.
  const fs::path leftover = dir.write("varnoset-modules-" + gone + "-2.txt", "x");

  EXPECT_EQ(remove_stale_temp_files(dir.path()), 1u);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(modules));
  EXPECT_TRUE(fs::exists(fs::symlink_status(socket)));
  EXPECT_TRUE(fs::exists(socket_lock_path(socket)));

  // The run ends without tidying up (killed): its locks go with its descriptors.
  modules_lock = unexpected(IoError{});
  socket_lock = unexpected(IoError{});
  EXPECT_GE(remove_stale_temp_files(dir.path()), 2u);
  EXPECT_FALSE(fs::exists(modules));
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  EXPECT_FALSE(fs::exists(socket_lock_path(socket))) << "the lock goes with its socket";
}

TEST(TempCleanupTest, ALockedFileIsCreatedOnlyWhereTheNameIsFree) {
  testing::TempDir dir;
  const fs::path taken = dir.write("taken", "theirs");
  auto again = create_locked_file(taken, 0600);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_EQ(testing::read_file(taken), "theirs");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "link");
  EXPECT_FALSE(create_locked_file(dir.path() / "link", 0600).has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST(TempCleanupTest, AGuardIsListedOnlyWhileArmed) {
  testing::TempDir dir;
  // Every slot a guard takes is given back: far more guards than slots come and go.
  for (int i = 0; i < 1000; ++i) {
    TempFileGuard guard(dir.path() / "f");
    if (i % 2 == 0) {
      (void)guard.release();
    }
  }
  const int slot = list_for_signal_cleanup(dir.path() / "g");
  EXPECT_GE(slot, 0);
  unlist_for_signal_cleanup(slot);
}

}  // namespace
}  // namespace varnoset::core
