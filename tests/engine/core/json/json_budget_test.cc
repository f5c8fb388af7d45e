#include "engine/core/json/json_budget.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/core/json/json_value.h"

namespace varnoset::core {
namespace {

// `count` copies of `item` joined by commas inside `open` ... `close`.
std::string repeated(const std::string& open, const std::string& item, std::size_t count,
                     const std::string& close) {
  std::string text = open;
  text.reserve(open.size() + count * (item.size() + 1) + close.size());
  for (std::size_t i = 0; i < count; ++i) {
    text += i == 0 ? "" : ",";
    text += item;
  }
  return text + close;
}

TEST(JsonBudgetTest, CountsEveryValueAndTheBytesOfItsStrings) {
  struct Case {
    const char* text;
    std::uint64_t values;
    std::uint64_t string_bytes;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"[0,0,0]", 4, 0},
      {R"({"a":"bc"})", 3, 3},
      {R"(["a\"b", -1.5e3, true, null])", 5, 4},
      {R"({"k": [ {}, [] ] })", 5, 1},
      {R"(["x:,]{[" , 12])", 3, 6},  // punctuation inside a string is text
      {R"(["unterminated)", 2, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto census = json_census(c.text);
    EXPECT_EQ(census.values, c.values);
    EXPECT_EQ(census.string_bytes, c.string_bytes);
  }
}

TEST(JsonBudgetTest, ATextOfTinyValuesIsOverBudgetAndOneOfRealTextsIsNot) {
  // 4 MB of tiny values: a tree of them would take over 100 times the text.
  const std::string junk = repeated("[", "0", 2'000'000, "]");
  auto cost = json_tree_over_budget(junk);
  ASSERT_TRUE(cost.has_value());
  EXPECT_GT(*cost, 50 * junk.size());
  // Node ids as a request carries them: long strings, few values.
  const std::string ids =
      repeated("[", R"("tests/test_module.py::TestSomething::test_case_number_1234")", 60'000, "]");
  EXPECT_FALSE(json_tree_over_budget(ids).has_value());
  // Small texts are never refused, whatever their shape.
  EXPECT_FALSE(json_tree_over_budget(repeated("[", "0", 1000, "]")).has_value());
}

TEST(JsonBudgetTest, TheReasonNamesTheCostInWholeMegabytes) {
  EXPECT_EQ(json_over_budget_reason((std::uint64_t{600} << 20) + 1),
            "reading it would take about 601 MB, more than 10 times its size");
}

}  // namespace
}  // namespace varnoset::core
