#include "engine/core/sys/temp_cleanup.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
