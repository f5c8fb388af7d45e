#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace varnoset {
namespace {

// Keeps the daemon library's test binary non-empty until its first real test lands.
TEST(DaemonLibSmokeTest, TempDirIsFreshAndWritable) {
  testing::TempDir dir;
  auto p = dir.write("a/b.txt", "x");
  EXPECT_EQ(testing::read_file(p), "x");
}

}  // namespace
}  // namespace varnoset
