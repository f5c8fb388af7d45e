#include "engine/core/sys/file_notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/base/channel.h"
#include "tests/support/temp_dir.h"

namespace varnoset::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Closes the channel when the notifier destroys its handler, so tests can see the thread end.
struct Sender {
  std::shared_ptr<Channel<FileChange>> channel;
  ~Sender() { channel->close(); }
};

struct Watched {
  std::shared_ptr<Channel<FileChange>> changes = std::make_shared<Channel<FileChange>>();
  std::unique_ptr<FileNotifier> notifier;
  std::vector<FileChange> seen;

  explicit Watched(const fs::path& root, NotifierOptions options = {}) {
    auto sender = std::make_shared<Sender>();
    sender->channel = changes;
    auto started = FileNotifier::start(
        root,
        [sender](Result<FileChange, IoError> change) {
          if (change) {
            sender->channel->push(*change);
          }
        },
        std::move(options));
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().display());
    if (started) {
      notifier = std::move(started).value();
    }
  }

  // Collects changes until one for `path` arrives; false when none came within the deadline.
  bool wait_for(const fs::path& path) {
    auto deadline = SteadyClock::now() + 20s;
    for (;;) {
      auto popped = changes->pop_until(deadline);
      if (popped.status != PopStatus::Value) {
        return false;
      }
      seen.push_back(*popped.value);
      if (popped.value->path == path) {
        return true;
      }
    }
  }

  bool saw(const fs::path& path) const {
    for (const auto& change : seen) {
      if (change.path == path) {
        return true;
      }
    }
    return false;
  }
};

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FileNotifier, ReportsAWriteWithItsAbsolutePath) {
  testing::TempDir dir;
  auto file = dir.write("pkg/mod.py", "x = 1\n");
  Watched watched(dir.path());
  ASSERT_TRUE(watched.notifier);
  write_text(file, "x = 2\n");
  ASSERT_TRUE(watched.wait_for(file));
  EXPECT_EQ(watched.seen.back().kind, FileChange::Kind::Modified);
}

// A change is reported only once its marker arrives after it; since inotify queues events in
// order, anything a read produced would come before the marker's event.
TEST(FileNotifier, ReadingOpeningAndListingProduceNothing) {
  testing::TempDir dir;
  auto file = dir.write("pkg/mod.py", "x = 1\n");
  auto marker = dir.path() / "marker.txt";
  Watched watched(dir.path());
  ASSERT_TRUE(watched.notifier);
  EXPECT_EQ(read_text(file), "x = 1\n");
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    (void)entry;
  }
  write_text(marker, "m");
  ASSERT_TRUE(watched.wait_for(marker));
  EXPECT_FALSE(watched.saw(file));
  EXPECT_FALSE(watched.saw(dir.path() / "pkg"));
}

TEST(FileNotifier, WatchesDirectoriesCreatedAfterTheStart) {
  testing::TempDir dir;
  Watched watched(dir.path());
  ASSERT_TRUE(watched.notifier);
  // Created together with its directory: the file may exist before the directory is watched, so
  // the notifier must find it when it adds the watch.
  fs::create_directories(dir.path() / "a" / "b");
  write_text(dir.path() / "a" / "b" / "early.py", "");
  ASSERT_TRUE(watched.wait_for(dir.path() / "a" / "b" / "early.py"));
  // Once the file is reported the directory is watched; later writes arrive through its watch.
  write_text(dir.path() / "a" / "b" / "late.py", "");
  EXPECT_TRUE(watched.wait_for(dir.path() / "a" / "b" / "late.py"));
}

TEST(FileNotifier, FollowsADirectoryMovedWithinTheTree) {
  testing::TempDir dir;
  dir.write("old/mod.py", "");
  Watched watched(dir.path());
  ASSERT_TRUE(watched.notifier);
  fs::rename(dir.path() / "old", dir.path() / "new");
  ASSERT_TRUE(watched.wait_for(dir.path() / "new"));
  write_text(dir.path() / "new" / "mod.py", "x = 1\n");
  EXPECT_TRUE(watched.wait_for(dir.path() / "new" / "mod.py"));
  EXPECT_FALSE(watched.saw(dir.path() / "old" / "mod.py"));
}

TEST(FileNotifier, LeavesSkippedDirectoriesUnwatched) {
  testing::TempDir dir;
  dir.write(".git/HEAD", "ref\n");
  dir.write("src/mod.py", "");
  Watched watched(dir.path(), NotifierOptions{{".git"}});
  ASSERT_TRUE(watched.notifier);
  EXPECT_EQ(watched.notifier->watch_count(), 2u);  // the root and src
  write_text(dir.path() / ".git" / "HEAD", "other\n");
  write_text(dir.path() / "src" / "mod.py", "x = 1\n");
  ASSERT_TRUE(watched.wait_for(dir.path() / "src" / "mod.py"));
  EXPECT_FALSE(watched.saw(dir.path() / ".git" / "HEAD"));
}

TEST(FileNotifier, EndsWhenTheRootGoesAway) {
  testing::TempDir dir;
  auto root = dir.path() / "root";
  fs::create_directories(root / "sub");
  Watched watched(root);
  ASSERT_TRUE(watched.notifier);
  fs::remove_all(root);
  // The handler is destroyed when the thread ends, which closes the channel.
  auto deadline = SteadyClock::now() + 20s;
  for (;;) {
    auto popped = watched.changes->pop_until(deadline);
    ASSERT_NE(popped.status, PopStatus::TimedOut);
    if (popped.status == PopStatus::Closed) {
      break;
    }
  }
}

TEST(FileNotifier, AMissingRootIsAnError) {
  testing::TempDir dir;
  auto started = FileNotifier::start(dir.path() / "missing", [](Result<FileChange, IoError>) {});
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().display().find("cannot watch"), std::string::npos);
}

TEST(FileNotifier, DestructionEndsAnIdleWatch) {
  testing::TempDir dir;
  std::optional<Watched> watched;
  watched.emplace(dir.path());
  ASSERT_TRUE(watched->notifier);
  auto changes = watched->changes;
  watched.reset();  // must not block: the wake-up descriptor interrupts the wait
  EXPECT_TRUE(changes->is_closed());
}

}  // namespace
}  // namespace varnoset::core
