/*
 * Tests the text helpers: placeholder formatting, fixed-point and hex output, list joining, and
 * strict parsing of unsigned 64-bit integers.
 */
#include "engine/core/base/text.h"

#include <gtest/gtest.h>

#include <vector>

namespace varnoset {
namespace {

TEST(TextTest, FormatFillsPlaceholdersInOrder) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // Arguments fill "{}" in order. A placeholder without an argument stays as written, and "{x}" is
  // not a placeholder, so its argument is not used.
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
  // Rounds to the requested number of digits: 130.6 with zero digits gives "131".
  EXPECT_EQ(fixed_decimal(130.6, 0), "131");
  // The length 3 must be given, because the literal contains a NUL byte and would otherwise end
  // before it.
  EXPECT_EQ(hex_lower(std::string("\x00\xff\x1a", 3)), "00ff1a");
  using std::chrono::nanoseconds;
  EXPECT_EQ(fixed_seconds(nanoseconds(60'000'000'000), 1), "60.0");
  EXPECT_EQ(fixed_seconds(nanoseconds(1'450'000'000), 1), "1.4");  // 1.45 is just below in binary
  EXPECT_EQ(fixed_seconds(nanoseconds(2'500'000'000), 0), "2");    // half to even
  EXPECT_EQ(fixed_seconds(nanoseconds(0), 0), "0");
}

TEST(TextTest, AppendList) {
  // each(out) returns a per-item callback that writes into the same string append_list is
  // building.
  const auto each = [](std::string& out) { return [&out](int n) { out += std::to_string(n); }; };
  std::string out = "x=";
  // append_list appends to what the string already holds; an empty list still gives "[]".
  append_list(out, std::vector<int>{}, ",", each(out));
  EXPECT_EQ(out, "x=[]");
  out.clear();
  append_list(out, std::vector<int>{7}, ", ", each(out));
  EXPECT_EQ(out, "[7]");
  out.clear();
  append_list(out, std::vector<int>{1, 2, 3}, ", ", each(out));
  EXPECT_EQ(out, "[1, 2, 3]");
}

TEST(TextTest, ParseU64) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  // Accepted input is ASCII digits with at most one leading '+' and any leading zeros, up to
  // 18446744073709551615. One more is rejected as overflow. A '-' sign, even on zero, and spaces,
  // underscores, hex and exponents are all rejected.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"+18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE is no ASCII digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_u64(c.text), c.want);
  }
}

}  // namespace
}  // namespace varnoset
