/*
 * Exercises the JSON reader and writers end to end: parse_json turns text into a JsonValue tree or
 * an error, the parse_ok helper unwraps a success, and to_compact_json, append_json_string and
 * append_json_string_lossy turn values and strings back into text. The cases pin down how numbers
 * are classified, how escapes decode, the line and column stored for each value and each failure,
 * the nesting limit, how duplicate keys are handled, and how output escapes and repairs strings.
 */
#include "engine/core/json/json_value.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/json_test_helpers.h"

namespace varnoset::core {
namespace {

using testing::err;
using testing::parse_ok;

// Integers take the narrowest of unsigned or signed 64-bit that fits, and "-0" counts as unsigned.
// 18446744073709551616 is one past the unsigned maximum, so it becomes Float, as does any number
// with a fraction or an exponent.
TEST(JsonValueTest, ParsesNumbersByKind) {
  struct Case {
    const char* text;
    JsonType type;
  };
  const Case cases[] = {
      {"0", JsonType::Unsigned},
      {"-0", JsonType::Unsigned},
      {"18446744073709551615", JsonType::Unsigned},
      {"-1", JsonType::Integer},
      {"-9223372036854775808", JsonType::Integer},
      {"18446744073709551616", JsonType::Float},
      {"12.5", JsonType::Float},
      {"1e3", JsonType::Float},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_ok(c.text).type, c.type);
  }
  EXPECT_EQ(parse_ok("18446744073709551615").unsigned_integer, 18446744073709551615ull);
  EXPECT_EQ(parse_ok("-7").integer, -7);
  // A Float keeps its source text in string rather than a converted number.
  EXPECT_EQ(parse_ok("12.5").string, "12.5");
}

TEST(JsonValueTest, DecodesStringEscapes) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", R"("a/b.py")", "a/b.py"},
      {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"nul", R"("a\u0000b")", std::string("a\0b", 3)},
      {"two-byte", R"("\u00e9")", "\xc3\xa9"},
      {"surrogate pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"raw utf-8", "\"\xc3\xa9\xe2\x82\xac\"", "\xc3\xa9\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_ok(c.text).string, c.expected);
  }
}

TEST(JsonValueTest, RefusesBrokenEscapes) {
  const char* cases[] = {R"("\ud83d")", R"("\ude00")", R"("\ud83dx")", R"("\u12")", R"("\x")",
                         "[1,]",        "{\"a\" 1}",   "01",           "-",         "[\"a\"\n,]"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_json(text).has_value());
  }
}

TEST(JsonValueTest, PositionsOfNestedValuesAcrossLines) {
  JsonValue v = parse_ok("[\n  [1, -20],\r\n  {\"k\": [null]}\n]\n");
  ASSERT_EQ(v.items.size(), 2u);
  EXPECT_EQ(v.position, (JsonPosition{1, 1}));
  EXPECT_EQ(v.items[0].position, (JsonPosition{2, 3}));
  EXPECT_EQ(v.items[0].items[0].position, (JsonPosition{2, 4}));
  EXPECT_EQ(v.items[0].items[1].position, (JsonPosition{2, 9}));
  EXPECT_EQ(v.items[0].end, (JsonPosition{2, 10}));
  EXPECT_EQ(v.items[1].members[0].key_position, (JsonPosition{3, 6}));
  EXPECT_EQ(v.items[1].members[0].value.items[0].position, (JsonPosition{3, 13}));
  EXPECT_EQ(v.items[1].end, (JsonPosition{3, 15}));
  EXPECT_EQ(v.end, (JsonPosition{4, 1}));
}

TEST(JsonValueTest, MalformedTextFailsWithAPosition) {
  struct Case {
    const char* name;
    std::string text;
    std::string suffix;  // how the failure text ends
  };
  // A failure is placed at the last character read, with column 0 when nothing was read: "{} {}"
  // fails at column 4, the second brace, and "\"abc" fails at column 4, the c where the string
  // runs out.
  const Case cases[] = {
      {"empty", "", " at line 1 column 0"},
      {"only spaces", "  \n ", " at line 2 column 1"},
      {"two values", "{} {}", " at line 1 column 4"},
      {"garbage after", "[1]x", " at line 1 column 4"},
      {"bad literal", "tru", " at line 1 column 3"},
      {"second line", "{\"a\":\n  nul}", " at line 2 column 6"},
      {"unterminated string", "\"abc", " at line 1 column 4"},
      {"number overflow", "1e400", " at line 1 column 5"},
      {"control character", std::string("\"a\tb\""), " at line 1 column 3"},
      {"invalid utf-8", "[\"\xff\"]", " at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse_json(c.text);
    ASSERT_FALSE(v.has_value());
    // text() is the description followed by " at line L column C". The description must be plain
    // wording, without a bracketed exception tag.
    EXPECT_TRUE(v.error().text().ends_with(c.suffix)) << v.error().text();
    EXPECT_FALSE(v.error().description.starts_with("[json.exception")) << v.error().description;
    EXPECT_FALSE(v.error().description.empty());
    // The input's bytes are not echoed: they may not be valid UTF-8.
    EXPECT_EQ(v.error().description.find("last read"), std::string::npos) << v.error().description;
  }
  EXPECT_EQ(parse_json("tru").error().text(),
            "syntax error while parsing value - invalid literal at line 1 column 3");
}

TEST(JsonValueTest, AcceptsWhitespaceAroundTheValue) {
  EXPECT_TRUE(parse_json(" \t\n{\"a\": [1, 2]} \r\n ").has_value());
}

// Exactly kJsonMaxDepth nested arrays still parse. A far deeper input stops at the bracket where
// the limit tripped, column 129, not at the end of its 100000 brackets.
TEST(JsonValueTest, NestingIsBounded) {
  std::string deep(kJsonMaxDepth, '[');
  deep += std::string(kJsonMaxDepth, ']');
  EXPECT_TRUE(parse_json(deep).has_value());
  std::string too_deep(100000, '[');
  auto v = parse_json(too_deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().text(), "recursion limit exceeded at line 1 column 129");
}

// The object keeps its members in source order, duplicates included. find returns the first member
// with a key, so "a" yields 1 rather than "x", and it returns nullptr when the key is absent.
TEST(JsonValueTest, KeepsDuplicateKeysAndPositions) {
  JsonValue v = parse_ok("{\"a\": 1,\n \"b\": true,\n \"a\": \"x\"}");
  ASSERT_EQ(v.members.size(), 3u);
  EXPECT_EQ(v.members[0].key, "a");
  EXPECT_EQ(v.members[2].key, "a");
  EXPECT_EQ(v.members[2].value.string, "x");
  EXPECT_EQ(v.position, (JsonPosition{1, 1}));
  EXPECT_EQ(v.members[0].key_position, (JsonPosition{1, 4}));
  EXPECT_EQ(v.members[0].value.position, (JsonPosition{1, 7}));  // the number ends at column 7
  EXPECT_EQ(v.members[1].value.position, (JsonPosition{2, 10}));
  EXPECT_EQ(v.members[2].value.position, (JsonPosition{3, 9}));
  EXPECT_EQ(v.end, (JsonPosition{3, 10}));
  EXPECT_EQ(v.find("a")->unsigned_integer, 1u);
  EXPECT_EQ(v.find("c"), nullptr);
}

TEST(JsonValueTest, CompactTextSortsKeysAndLetsTheLastDuplicateWin) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"{ \"ready\" : \"true\", \"pid\": 12 }", "{\"pid\":12,\"ready\":\"true\"}"},
      {"{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":2,\"b\":3}"},
      {"[null, false, -3, 12.5, \"q\\\"\\\\\\n\\u0001\"]",
       "[null,false,-3,12.5,\"q\\\"\\\\\\n\\u0001\"]"},
      {"{\"\\u00e9\":{},\"Z\":[]}", "{\"Z\":[],\"\xc3\xa9\":{}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_compact_json(parse_ok(c.text)), c.want);
  }
}

TEST(JsonValueTest, StringsAreEscapedForWriting) {
  std::string out;
  // Only the quote, backslash, newline and 0x01 are escaped; 0x7f and the UTF-8 bytes of é are
  // copied as they are.
  append_json_string(out, std::string("a\"b\\c\n\x01\x7f\xc3\xa9", 10));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\u0001\x7f\xc3\xa9\"");
}

TEST(JsonValueTest, LossyStringsReplaceIllFormedUtf8) {
  struct Case {
    const char* name;
    std::string text;
    std::string verbatim;
    std::string lossy;
  };
  // The verbatim writer copies ill-formed bytes unchanged, while the lossy writer swaps each
  // ill-formed run for U+FFFD (EF BF BD). The cut sequence E2 82 becomes a single replacement, and
  // the quote after it is still escaped.
  const Case cases[] = {
      {"valid text is the same both ways", "x\n\xc3\xa9", "\"x\\n\xc3\xa9\"", "\"x\\n\xc3\xa9\""},
      {"a stray byte",
       "a\xff"
       "b",
       "\"a\xff"
       "b\"",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"a cut sequence is one replacement", "\xe2\x82\"", "\"\xe2\x82\\\"\"",
       "\"\xef\xbf\xbd\\\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string verbatim;
    append_json_string(verbatim, c.text);
    EXPECT_EQ(verbatim, c.verbatim);
    std::string lossy;
    append_json_string_lossy(lossy, c.text);
    EXPECT_EQ(lossy, c.lossy);
    // Only the lossy output is required to parse again.
    EXPECT_TRUE(parse_json(lossy).has_value());
  }
}

}  // namespace
}  // namespace varnoset::core
