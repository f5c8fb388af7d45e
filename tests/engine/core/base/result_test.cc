/*
 * Tests Result: error propagation through VARNOSET_TRY, move-only values, and the void
 * specialisation.
 */
#include "engine/core/base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace varnoset {
namespace {

Result<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') {
    return unexpected(std::string("not a digit"));
  }
  // A digit character maps to its value, for example '7' gives 7.
  return c - '0';
}

Result<int, std::string> sum_digits(char a, char b) {
  auto x = parse_digit(a);
  // The test expects this to leave sum_digits with x's error, so *x and *y are read only when both
  // digits parsed.
  VARNOSET_TRY(x);
  auto y = parse_digit(b);
  VARNOSET_TRY(y);
  return *x + *y;
}

TEST(ResultTest, TryPropagatesTheFirstError) {
  EXPECT_EQ(sum_digits('1', '2').value(), 3);
  auto bad = sum_digits('1', 'x');
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "not a digit");
}

TEST(ResultTest, HoldsMoveOnlyValuesAndVoid) {
  Result<std::unique_ptr<int>, std::string> r(std::make_unique<int>(7));
  // Calling value on the moved Result hands over the unique_ptr.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 7);
  // A default-constructed Result<void> holds success.
  Result<void, std::string> ok;
  EXPECT_TRUE(ok.has_value());
  Result<void, std::string> failed = unexpected(std::string("no"));
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no");
}

}  // namespace
}  // namespace varnoset
