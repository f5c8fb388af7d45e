#include "cli/cli_main.h"

#include <gtest/gtest.h>

namespace varnoset::cli {
namespace {

TEST(CliMainTest, NoArgumentsIsAUsageError) {
  const char* argv[] = {"varnoset"};
  EXPECT_EQ(cli_main(argv), 64);
}

}  // namespace
}  // namespace varnoset::cli
