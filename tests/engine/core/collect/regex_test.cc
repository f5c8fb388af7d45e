/*
 * Checks the Regex wrapper. compile gives either a compiled pattern or an error text. search runs
 * a match and keeps the captures of that attempt, and group reads them back by index. The cases
 * cover optional and out-of-range groups, a failed search clearing earlier captures, the Unicode
 * word and space class constants, and a compiled pattern that still works after a move.
 */
#include "engine/core/collect/regex.h"

#include <gtest/gtest.h>

#include <string>

namespace varnoset::core {
namespace {

TEST(RegexTest, CapturesGroupsAndReportsAbsentOnes) {
  auto re = Regex::compile(R"(^(a)(b)?(c))");
  ASSERT_TRUE(re.has_value());
  ASSERT_TRUE(re->search("ac"));
  EXPECT_EQ(re->group(0), "ac");
  EXPECT_EQ(re->group(1), "a");
  // Group 2 is optional and took no part in matching "ac", so it reads as nullopt rather than as
  // an empty string. Group 4 is past the last group and reads the same way.
  EXPECT_EQ(re->group(2), std::nullopt);
  EXPECT_EQ(re->group(3), "c");
  EXPECT_EQ(re->group(4), std::nullopt);
  EXPECT_FALSE(re->search("xac"));  // "^" anchors at the start of the subject
  // A failed search leaves no captures behind: the "a" captured by the previous search is gone.
  EXPECT_EQ(re->group(1), std::nullopt);
}

TEST(RegexTest, BadPatternIsAnError) {
  auto re = Regex::compile("(unclosed");
  ASSERT_FALSE(re.has_value());
  EXPECT_NE(re.error().find("offset"), std::string::npos);
}

TEST(RegexTest, UnicodeClasses) {
  // Each class goes between "^" and "+$", so a case passes only when every character of the text
  // belongs to the class.
  auto word = Regex::compile("^" + std::string(kUnicodeWordClass) + "+$");
  auto space = Regex::compile("^" + std::string(kUnicodeSpaceClass) + "+$");
  ASSERT_TRUE(word.has_value());
  ASSERT_TRUE(space.has_value());
  struct Case {
    const char* name;
    std::string text;
    bool word;
    bool space;
  };
  const Case cases[] = {
      {"ascii identifier", "test_x9", true, false},
      {"combining acute accent",
       "caf"
       "e\u0301",
       true, false},
      {"devanagari vowel sign", "\u0915\u093f", true, false},
      {"greek and cjk", "\u03b1\u4e2d", true, false},
      {"zero width joiner", "a\u200db", true, false},
      {"connector punctuation", "a\u203fb", true, false},
      {"arabic-indic digit", "\u0661", true, false},
      {"hyphen", "a-b", false, false},
      {"tab and blank", "\t ", false, true},
      {"no-break and ideographic space", "\u00a0\u3000", false, true},
      {"next line", "\u0085", false, true},
      {"zero width space is no space", "\u200b", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(word->search(c.text), c.word);
    EXPECT_EQ(space->search(c.text), c.space);
  }
}

TEST(RegexTest, MovedRegexKeepsWorking) {
  auto re = Regex::compile("^x(y)");
  ASSERT_TRUE(re.has_value());
  // The value is moved out of the expected, so the compiled pattern must still search after it
  // changes owner.
  Regex moved = std::move(re).value();
  ASSERT_TRUE(moved.search("xyz"));
  EXPECT_EQ(moved.group(1), "y");
}

}  // namespace
}  // namespace varnoset::core
