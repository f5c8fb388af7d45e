/*
 * Tests the typed readers that sit on parsed JSON: each scalar, list and map reader returns a
 * Result holding a value or a JsonError placed at the offending value. read_json_record walks an
 * object or array against a JsonRecordShape and hands each field to a callback by its index. The
 * file also checks number kinds, error positions, nesting, duplicate keys and compact output of
 * the parser itself. read_pair shows the intended pattern: the callback converts one field with a
 * reader and forwards its error, and any record error is returned in place of the struct.
 */
#include "engine/core/json_record.h"

#include <gtest/gtest.h>

#include <string>

namespace varnoset::core {
namespace {

// Records a test failure carrying the error text but still returns an empty JsonValue, so a bad
// case fails its own expectations instead of stopping the whole test.
JsonValue parse_ok(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
  return v ? std::move(*v) : JsonValue{};
}

// -9223372036854775808 is the signed 64-bit minimum and is still an Integer, while 2^64 becomes
// Float.
TEST(JsonRecordTest, ParsesNumbersByKind) {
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
  EXPECT_EQ(parse_ok("12.5").string, "12.5");
}

TEST(JsonRecordTest, MalformedTextFailsWithAPosition) {
  struct Case {
    const char* name;
    std::string text;
    std::string suffix;  // how the failure text ends
  };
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
    EXPECT_TRUE(v.error().text().ends_with(c.suffix)) << v.error().text();
    EXPECT_FALSE(v.error().description.starts_with("[json.exception")) << v.error().description;
    EXPECT_FALSE(v.error().description.empty());
    // The input's bytes are not echoed: they may not be valid UTF-8.
    EXPECT_EQ(v.error().description.find("last read"), std::string::npos) << v.error().description;
  }
  EXPECT_EQ(parse_json("tru").error().text(), "syntax error while parsing value - invalid literal at line 1 column 3");
}

TEST(JsonRecordTest, AcceptsWhitespaceAroundTheValue) {
  EXPECT_TRUE(parse_json(" \t\n{\"a\": [1, 2]} \r\n ").has_value());
}

TEST(JsonRecordTest, NestingIsBounded) {
  std::string deep(kJsonMaxDepth, '[');
  deep += std::string(kJsonMaxDepth, ']');
  EXPECT_TRUE(parse_json(deep).has_value());
  std::string too_deep(100000, '[');
  auto v = parse_json(too_deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().text(), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonRecordTest, KeepsDuplicateKeysAndPositions) {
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

// Compact output writes a repeated key once with its last value, so "b" comes out as 3.
TEST(JsonRecordTest, CompactTextSortsKeysAndLetsTheLastDuplicateWin) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"{ \"ready\" : \"true\", \"pid\": 12 }", "{\"pid\":12,\"ready\":\"true\"}"},
      {"{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":2,\"b\":3}"},
      {"[null, false, -3, 12.5, \"q\\\"\\\\\\n\\u0001\"]", "[null,false,-3,12.5,\"q\\\"\\\\\\n\\u0001\"]"},
      {"{\"\\u00e9\":{},\"Z\":[]}", "{\"Z\":[],\"\xc3\xa9\":{}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_compact_json(parse_ok(c.text)), c.want);
  }
}

// Turns a reader's Result into its error text, or an empty string on success, so the table
// compares one string per case.
template <typename R>
std::string err(const R& r) {
  return r ? std::string() : r.error().text();
}

// Each reader error names the JSON found and the type wanted, placed at the value that failed. In
// "[\"a\", true]" that is the e of true at column 10, while a map or sequence is placed at its
// opening bracket, column 1.
TEST(JsonRecordTest, FieldReaderDescriptions) {
  struct Case {
    const char* name;
    const char* text;
    std::string (*read)(const JsonValue&);
  };
  // 4294967295 is the largest u32 and is accepted, while 4294967296 and 9223372036854775808 exceed
  // u32 and i64. A quoted "7" is not taken as a number.
  const Case cases[] = {
      {"bool from null", "null", [](const JsonValue& v) { return err(json_bool(v)); }},
      {"string from int", "12", [](const JsonValue& v) { return err(json_string(v)); }},
      {"u64 negative", "-1", [](const JsonValue& v) { return err(json_u64(v)); }},
      {"u64 fraction", "1.5", [](const JsonValue& v) { return err(json_u64(v)); }},
      {"u32 too big", "4294967296", [](const JsonValue& v) { return err(json_u32(v)); }},
      {"u32 largest", "4294967295", [](const JsonValue& v) { return err(json_u32(v)); }},
      {"u64 from string", "\"7\"", [](const JsonValue& v) { return err(json_u64(v)); }},
      {"i64 too big", "9223372036854775808", [](const JsonValue& v) { return err(json_i64(v)); }},
      {"list from map", "{}", [](const JsonValue& v) { return err(json_string_list(v)); }},
      {"list element", "[\"a\", true]", [](const JsonValue& v) { return err(json_string_list(v)); }},
      {"bool from seq", "[]", [](const JsonValue& v) { return err(json_bool(v)); }},
  };
  // Empty: accepted.
  const std::string wants[] = {
      "invalid type: null, expected a boolean at line 1 column 4",
      "invalid type: integer `12`, expected a string at line 1 column 2",
      "invalid value: integer `-1`, expected u64 at line 1 column 2",
      "invalid type: floating point `1.5`, expected u64 at line 1 column 3",
      "invalid value: integer `4294967296`, expected u32 at line 1 column 10",
      "",
      "invalid type: string \"7\", expected u64 at line 1 column 3",
      "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19",
      "invalid type: map, expected a sequence at line 1 column 1",
      "invalid type: boolean `true`, expected a string at line 1 column 10",
      "invalid type: sequence, expected a boolean at line 1 column 1",
  };
  // wants is indexed in step with cases, so the two arrays must keep the same order and length.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(cases[i].read(parse_ok(cases[i].text)), wants[i]);
  }
}

// A value made with from_string has no source position, so its error text ends without the " at
// line ... column ..." suffix.
TEST(JsonRecordTest, ValuesBuiltInMemoryHaveNoPosition) {
  auto r = json_bool(JsonValue::from_string("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "invalid type: string \"x\", expected a boolean");
}

// The flag in each entry marks a required field: name, marked true, must appear, while flag,
// marked false, may be left out. A field's index in this array is what the callback receives.
constexpr JsonField kPairFields[] = {{"name", true}, {"count", false}, {"flag", false}};
constexpr JsonRecordShape kPair{"Pair", kPairFields};

// The defaults give absent optional fields a known value.
struct Pair {
  std::string name;
  std::uint64_t count = 0;
  bool flag = false;
};

// read_json_record calls the lambda for each field it meets, passing the field's index into
// kPairFields. The lambda stores the converted value in p and returns the reader's error
// unchanged, and that error comes back out of read_json_record.
Result<Pair, JsonError> read_pair(const JsonValue& v) {
  Pair p;
  auto r = read_json_record(v, kPair, [&](std::size_t field, const JsonValue& f) -> Result<void, JsonError> {
    switch (field) {
      case 0: {
        auto s = json_string(f);
        if (!s) return unexpected(s.error());
        p.name = *s;
        return {};
      }
      case 1: {
        auto n = json_u64(f);
        if (!n) return unexpected(n.error());
        p.count = *n;
        return {};
      }
      // Index 2, flag, is the only field left after name and count.
      default: {
        auto b = json_bool(f);
        if (!b) return unexpected(b.error());
        p.flag = *b;
        return {};
      }
    }
  });
  if (!r) {
    return unexpected(r.error());
  }
  return p;
}

// Object and array forms both decode. An array may omit trailing optional fields, but its length
// is still measured against all three.
TEST(JsonRecordTest, RecordsInObjectAndArrayForm) {
  struct Case {
    const char* name;
    const char* text;
    std::string want_error;  // empty: decodes to name "n", count 3
  };
  // Errors point where the record was judged: a missing field at the closing brace (column 11 of
  // {"count":3}), a duplicate at the closing quote of the repeated key, and a bad length at the
  // closing bracket. A field's conversion error wins over a later missing or duplicate field,
  // since each value is converted as it is met. Unknown keys are skipped at any depth, even when
  // repeated.
  const Case cases[] = {
      {"object", "{\"count\":3,\"name\":\"n\"}", ""},
      {"object with unknown keys", "{\"x\":{\"deep\":[1,{}]},\"name\":\"n\",\"count\":3,\"x\":null}", ""},
      {"array", "[\"n\",3]", ""},
      {"full array", "[\"n\",3,false]", ""},
      {"duplicate", "{\"name\":\"n\",\n\"name\":\"m\"}", "duplicate field `name` at line 2 column 6"},
      {"missing", "{\"count\":3}", "missing field `name` at line 1 column 11"},
      {"short array", "[]", "invalid length 0, expected struct Pair with 3 elements at line 1 column 2"},
      {"long array", "[\"n\",3,true,4]", "invalid length 4, expected fewer elements in array at line 1 column 14"},
      {"wrong type", "12", "invalid type: integer `12`, expected struct Pair at line 1 column 2"},
      {"string", "\"n\"", "invalid type: string \"n\", expected struct Pair at line 1 column 3"},
      {"field type before missing", "{\"count\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {"field type before duplicate", "{\"count\":null,\"count\":1}",
       "invalid type: null, expected u64 at line 1 column 13"},
      {"null field", "{\"name\":\"n\",\"flag\":null}", "invalid type: null, expected a boolean at line 1 column 23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = read_pair(parse_ok(c.text));
    if (c.want_error.empty()) {
      ASSERT_TRUE(p.has_value()) << p.error().text();
      EXPECT_EQ(p->name, "n");
      EXPECT_EQ(p->count, 3u);
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().text(), c.want_error);
    }
  }
}

TEST(JsonRecordTest, MapsAndLists) {
  // json_map keeps its keys ordered, so begin() is "a", and for the repeated key "b" the later [4]
  // replaces [1]. Each value is read by a nested json_list with json_u32.
  auto m = json_map<std::vector<std::uint32_t>>(parse_ok("{\"b\":[1],\"a\":[2,3],\"b\":[4]}"), [](const JsonValue& v) {
    return json_list<std::uint32_t>(v, json_u32);
  });
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(m->begin()->first, "a");
  EXPECT_EQ(m->at("b"), std::vector<std::uint32_t>{4});
  auto bad = json_map<std::uint32_t>(parse_ok("[]"), json_u32);
  ASSERT_FALSE(bad.has_value());
  // Only the description is compared, so no position is checked here.
  EXPECT_EQ(bad.error().description, "invalid type: sequence, expected a map");
}

TEST(JsonRecordTest, StringsAreEscapedForWriting) {
  std::string out;
  // Only the quote, backslash, newline and 0x01 are escaped; 0x7f and the UTF-8 bytes are copied
  // as they are.
  append_json_string(out, std::string("a\"b\\c\n\x01\x7f\xc3\xa9", 10));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\u0001\x7f\xc3\xa9\"");
}

}  // namespace
}  // namespace varnoset::core
