/*
 * Checks the typed readers that turn parsed JSON values into C++ values. json_bool, json_string,
 * the integer readers and json_string_list each return a value or a JsonError. The error text
 * names what was found and what was expected and, for parsed input, the line and column.
 * read_json_record walks an object or array against a JsonRecordShape and calls back once for each
 * field present. json_map and json_list build containers with an element reader, and
 * decode_json_text runs parsing and decoding together, giving either failure as text.
 */
#include "engine/core/json/json_record.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/json_test_helpers.h"

namespace varnoset::core {
namespace {

using testing::err;
using testing::parse_ok;

TEST(JsonRecordTest, FieldReaderDescriptions) {
  struct Case {
    const char* name;
    const char* text;
    std::string (*read)(const JsonValue&);
  };
  // Each lambda reads the parsed value with one reader and turns the result into its error text
  // through err. The wants below line up with these cases by index.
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
      {"list element", "[\"a\", true]",
       [](const JsonValue& v) { return err(json_string_list(v)); }},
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
  // Indexing both arrays together keeps each case paired with its expected text.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Scalar errors point at the value's last character: "null" at column 4, and "true" inside the
    // list at column 10. Errors about an array or object point at its opening bracket, column 1.
    // "u32 largest" is 2^32-1, the top of the range, and is accepted.
    EXPECT_EQ(cases[i].read(parse_ok(cases[i].text)), wants[i]);
  }
}

TEST(JsonRecordTest, ValuesBuiltInMemoryHaveNoPosition) {
  // A value built in memory was never parsed, so its error text ends after the description, with
  // no line or column.
  auto r = json_bool(JsonValue::from_string("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "invalid type: string \"x\", expected a boolean");
}

// The second value marks a field that must be present. Only name is marked, so an object or an
// array may leave out count and flag.
constexpr JsonField kPairFields[] = {{"name", true}, {"count", false}, {"flag", false}};
// The shape's name appears in errors as "expected struct Pair".
constexpr JsonRecordShape kPair{"Pair", kPairFields};

struct Pair {
  std::string name;
  std::uint64_t count = 0;
  bool flag = false;
};

// read_json_record calls back with each present field's index in kPairFields and its value. The
// callback stores the decoded value or passes the reader's error back unchanged, and that error
// becomes the record's error.
Result<Pair, JsonError> read_pair(const JsonValue& v) {
  Pair p;
  auto r = read_json_record(v, kPair,
                            [&](std::size_t field, const JsonValue& f) -> Result<void, JsonError> {
                              // Indexes follow kPairFields: 0 is name, 1 is count, and any other
                              // index is flag, the third field.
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

TEST(JsonRecordTest, RecordsInObjectAndArrayForm) {
  struct Case {
    const char* name;
    const char* text;
    std::string want_error;  // empty: decodes to name "n", count 3
  };
  // The errors show the order of checks. A field's type error comes before a missing required
  // field ("count":-1 with no name) and before a duplicate key, whose second value is never
  // reached. An unknown key may repeat without error. The array form takes two or three elements.
  // "Long array" is reported at column 14, its closing bracket.
  const Case cases[] = {
      {"object", "{\"count\":3,\"name\":\"n\"}", ""},
      {"object with unknown keys",
       "{\"x\":{\"deep\":[1,{}]},\"name\":\"n\",\"count\":3,\"x\":null}", ""},
      {"array", "[\"n\",3]", ""},
      {"full array", "[\"n\",3,false]", ""},
      {"duplicate", "{\"name\":\"n\",\n\"name\":\"m\"}",
       "duplicate field `name` at line 2 column 6"},
      {"missing", "{\"count\":3}", "missing field `name` at line 1 column 11"},
      {"short array", "[]",
       "invalid length 0, expected struct Pair with 3 elements at line 1 column 2"},
      {"long array", "[\"n\",3,true,4]",
       "invalid length 4, expected fewer elements in array at line 1 column 14"},
      {"wrong type", "12", "invalid type: integer `12`, expected struct Pair at line 1 column 2"},
      {"string", "\"n\"", "invalid type: string \"n\", expected struct Pair at line 1 column 3"},
      {"field type before missing", "{\"count\":-1}",
       "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {"field type before duplicate", "{\"count\":null,\"count\":1}",
       "invalid type: null, expected u64 at line 1 column 13"},
      {"null field", "{\"name\":\"n\",\"flag\":null}",
       "invalid type: null, expected a boolean at line 1 column 23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = read_pair(parse_ok(c.text));
    if (c.want_error.empty()) {
      // If the decode fails unexpectedly, its error text is printed with the failure.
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
  // A repeated key keeps its last value, so "b" ends as [4]. Keys come out sorted, so "a" is first
  // though written second.
  auto m = json_map<std::vector<std::uint32_t>>(
      parse_ok("{\"b\":[1],\"a\":[2,3],\"b\":[4]}"),
      [](const JsonValue& v) { return json_list<std::uint32_t>(v, json_u32); });
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(m->begin()->first, "a");
  EXPECT_EQ(m->at("b"), std::vector<std::uint32_t>{4});
  auto bad = json_map<std::uint32_t>(parse_ok("[]"), json_u32);
  ASSERT_FALSE(bad.has_value());
  // Only the description is compared, without the position part of the text.
  EXPECT_EQ(bad.error().description, "invalid type: sequence, expected a map");
}

TEST(JsonRecordTest, DecodeJsonTextGivesEitherFailureAsText) {
  const auto u32 = [](const JsonValue& v) { return json_u32(v); };
  // Blanks around the value are allowed.
  auto ok = decode_json_text(" 7 ", u32);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 7u);

  // A text that does not parse fails with the parser's own error text. One that parses but has the
  // wrong type fails with the reader's text, so the caller gets a plain string either way.
  auto unreadable = decode_json_text("[1,", u32);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), parse_json("[1,").error().text());

  auto undecodable = decode_json_text("\n\"x\"", u32);
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_EQ(undecodable.error(), json_u32(parse_ok("\n\"x\"")).error().text());
  EXPECT_NE(undecodable.error().find("line 2"), std::string::npos) << undecodable.error();
}

}  // namespace
}  // namespace varnoset::core
