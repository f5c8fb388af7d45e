/*
 * Checks FileLock from outside the object. A second open file description probes the lock with a
 * non-blocking flock, which shows whether the lock is held, whether it survives a move, and
 * whether it ends with the object. It also checks that acquire refuses a symlink or a FIFO at the
 * lock path.
 */
#include "engine/core/sys/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "tests/support/temp_dir.h"

namespace varnoset::core {
namespace {

namespace fs = std::filesystem;

// Whether another open file description can take the lock right now (flock locks belong to open
// file descriptions, so this stands for another process).
bool free_to_lock(const fs::path& path) {
  UniqueFd other(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_TRUE(other);
  // LOCK_NB makes the probe return at once instead of waiting. When the probe succeeds it holds
  // the lock only until `other` closes on return, so probes can be repeated.
  return ::flock(other.get(), LOCK_EX | LOCK_NB) == 0;
}

TEST(FileLockTest, HeldWhileAliveAndReleasedWhenGone) {
  testing::TempDir dir;
  const auto path = dir.path() / "state.json.lock";
  {
    auto lock = FileLock::acquire(path);
    ASSERT_TRUE(lock.has_value()) << lock.error().display();
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_FALSE(free_to_lock(path));
    // The moved-to object takes over the descriptor, and the lock stays held while `moved` lives.
    // The lock is released only when both objects are gone at the closing brace.
    FileLock moved = std::move(*lock);
    EXPECT_FALSE(free_to_lock(path));
  }
  EXPECT_TRUE(free_to_lock(path));
  EXPECT_TRUE(fs::exists(path)) << "the lock file stays for the next run";
}

TEST(FileLockTest, NeverOpensThroughALinkNorAnythingButARegularFile) {
  testing::TempDir dir;
  const auto victim = dir.write("victim", "keep");
  fs::create_symlink(victim, dir.path() / "linked.lock");
  auto through_link = FileLock::acquire(dir.path() / "linked.lock");
  // acquire fails rather than opening the link's target.
  EXPECT_FALSE(through_link.has_value());
  // The target's content stays unchanged.
  EXPECT_EQ(testing::read_file(victim), "keep");

  ASSERT_EQ(::mkfifo((dir.path() / "fifo.lock").c_str(), 0600), 0);
  EXPECT_FALSE(FileLock::acquire(dir.path() / "fifo.lock").has_value());
}

}  // namespace
}  // namespace varnoset::core
