/*
 * Runs the daemon program with no arguments and expects exit code 64, with exactly its one-line
 * usage on stderr.
 */
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace varnoset {
namespace {

TEST(ProgramsTest, DaemonWithoutArgumentsPrintsUsage) {
  auto out = testing::run_command({VARNOSET_DAEMON_BIN});
  EXPECT_EQ(out.exit_code, 64);
  EXPECT_EQ(out.err,
            "usage: varnoset-daemon <run [--all]|serve|watch|probe|bench [iters]> <root>\n");
}

}  // namespace
}  // namespace varnoset
