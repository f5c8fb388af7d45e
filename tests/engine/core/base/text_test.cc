#include "engine/core/base/text.h"

#include <gtest/gtest.h>

namespace varnoset {
namespace {

TEST(TextTest, FormatFillsPlaceholdersInOrder) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"two args", format("{}::{}", "a.py", "test_x"), "a.py::test_x"},
      {"numbers", format("{} of {}", 3, std::uint64_t{10}), "3 of 10"},
      {"missing args leave placeholders", format("{} {}", "x"), "x {}"},
      {"braces without placeholder", format("{x}", "y"), "{x}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(TextTest, FixedDecimalAndHex) {
  EXPECT_EQ(fixed_decimal(70.0, 1), "70.0");
  EXPECT_EQ(fixed_decimal(1.5, 1), "1.5");
  EXPECT_EQ(fixed_decimal(130.6, 0), "131");
  EXPECT_EQ(hex_lower(std::string("\x00\xff\x1a", 3)), "00ff1a");
}

}  // namespace
}  // namespace varnoset
