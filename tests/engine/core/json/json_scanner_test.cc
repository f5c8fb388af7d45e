/*
 * Runs the fast JSON scanner and the library parser side by side on the same texts. agrees reads
 * each text with both, and when the scanner takes a text, difference walks the two trees in step
 * and reports the first mismatch. check then also pins which reader accepts each case, so each
 * case records where the scanner steps aside as well as where the library refuses. Later tests
 * cover the depth limit, UTF-8 checks, skipping texts under a key, every truncation of a document,
 * and the per-depth lists the scanner keeps between scans.
 */
#include "engine/core/json/json_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/core/base/text.h"

// The scanner is the fast pass of parse_json: wherever it takes a text, its tree must be the one
// the library's reading builds (values, member order, duplicates and positions); wherever the
// library refuses a text, the scanner must decline it too. It may decline anything else.
namespace varnoset::core {
namespace {

// Positions print as "line:column" in the difference messages.
std::string describe(const JsonPosition& p) { return format("{}:{}", p.line, p.column); }

// The first difference between two trees, as a path and what differs; empty when they are equal.
std::string difference(const JsonValue& a, const JsonValue& b, const std::string& path) {
  // Kind is checked first, so a mismatch in kind is reported as such rather than as a scalar or
  // size difference.
  if (a.type != b.type) {
    return format("{}: type {} vs {}", path, static_cast<int>(a.type), static_cast<int>(b.type));
  }
  // Start and end positions both count, so a value read with the right content but ending one
  // column off is caught.
  if (a.position != b.position || a.end != b.end) {
    return format("{}: at {}..{} vs {}..{}", path, describe(a.position), describe(a.end),
                  describe(b.position), describe(b.end));
  }
  // Every scalar field is compared whatever the type, so both readers must leave the fields a type
  // does not use at equal values.
  if (a.boolean != b.boolean || a.integer != b.integer ||
      a.unsigned_integer != b.unsigned_integer || a.number != b.number || a.string != b.string) {
    return format("{}: scalar differs", path);
  }
  // Sizes are compared before the loops below, which index both sides with the same counter.
  if (a.items.size() != b.items.size() || a.members.size() != b.members.size()) {
    return format("{}: {} items, {} members vs {} items, {} members", path, a.items.size(),
                  a.members.size(), b.items.size(), b.members.size());
  }
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    // Paths grow as the walk descends, for example "$.a.y.p[1]".
    auto d = difference(a.items[i], b.items[i], format("{}[{}]", path, i));
    if (!d.empty()) {
      return d;
    }
  }
  for (std::size_t i = 0; i < a.members.size(); ++i) {
    const JsonMember& x = a.members[i];
    const JsonMember& y = b.members[i];
    // Members are compared by position, so order and duplicate keys must match, not just the set
    // of keys.
    if (x.key != y.key || x.key_position != y.key_position) {
      return format("{}: member {} is {} at {} vs {} at {}", path, i, x.key,
                    describe(x.key_position), y.key, describe(y.key_position));
    }
    auto d = difference(x.value, y.value, format("{}.{}", path, x.key));
    if (!d.empty()) {
      return d;
    }
  }
  return "";
}

// Expected scanner outcome: Takes means it read one value and nothing but the end followed.
enum class Fast { Takes, Declines };
// Expected library outcome on the same text.
enum class Library { Accepts, Refuses };

// Holds the scanner to the library on `text` and returns whether the scanner took it.
testing::AssertionResult agrees(std::string_view text, bool* taken) {
  JsonValue fast;
  JsonScanner scanner(text);
  *taken = scanner.read_value(fast) && scanner.at_end();
  // The library reads every text, so its verdict is ready when the scanner has taken the text.
  auto library = parse_json_with_library(text);
  // A decline passes here; check compares it with the case's expected Fast value.
  if (!*taken) {
    return testing::AssertionSuccess();
  }
  // Taking a text the library refuses is a failure whatever the case expects.
  if (!library.has_value()) {
    return testing::AssertionFailure()
           << "the scanner took a text the library refuses: " << library.error().text();
  }
  auto d = difference(fast, *library, "$");
  if (!d.empty()) {
    return testing::AssertionFailure() << "trees differ at " << d;
  }
  return testing::AssertionSuccess();
}

struct Case {
  const char* name;
  std::string text;
  Fast fast;
  Library library;
};

// Three checks per case: the trees agree when taken, the scanner's verdict is the expected one,
// and so is the library's.
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  bool taken = false;
  EXPECT_TRUE(agrees(c.text, &taken));
  EXPECT_EQ(taken, c.fast == Fast::Takes);
  EXPECT_EQ(parse_json_with_library(c.text).has_value(), c.library == Library::Accepts);
}

TEST(JsonScannerTest, EscapesAsTheLibraryReadsThem) {
  // A high surrogate must be followed at once by a low one. A lone surrogate of either kind, or a
  // high one followed by anything else, is declined by the scanner and refused by the library. Raw
  // DEL is allowed, but raw control characters and line breaks are not.
  const Case cases[] = {
      {"two-byte escape", R"("caf\u00e9")", Fast::Takes, Library::Accepts},
      {"surrogate pair", R"("\ud83d\ude00")", Fast::Takes, Library::Accepts},
      {"surrogate pair in capitals", R"("\uD83D\uDE00")", Fast::Takes, Library::Accepts},
      {"every short escape", R"("\/\b\f\n\r\t\"\\")", Fast::Takes, Library::Accepts},
      {"escaped NUL", R"("a\u0000b")", Fast::Takes, Library::Accepts},
      {"raw DEL", "\"\x7f\"", Fast::Takes, Library::Accepts},
      {"lone high surrogate", R"("\ud83d")", Fast::Declines, Library::Refuses},
      {"lone high surrogate then text", R"("\ud83dx")", Fast::Declines, Library::Refuses},
      {"high surrogate then a letter escape", R"("\ud83d\u0041")", Fast::Declines,
       Library::Refuses},
      {"two high surrogates", R"("\ud83d\ud83d")", Fast::Declines, Library::Refuses},
      {"lone low surrogate", R"("\ude00")", Fast::Declines, Library::Refuses},
      {"short \\u", R"("\u12")", Fast::Declines, Library::Refuses},
      {"bad hex digit", R"("\u12g4")", Fast::Declines, Library::Refuses},
      {"unknown escape", R"("\x41")", Fast::Declines, Library::Refuses},
      {"raw control character", "\"a\x01\"", Fast::Declines, Library::Refuses},
      {"raw line break", "\"a\nb\"", Fast::Declines, Library::Refuses},
      {"escaped key", R"({"\u0061":1})", Fast::Takes, Library::Accepts},
  };
  for (const Case& c : cases) {
    check(c);
  }
}

TEST(JsonScannerTest, NumberEdges) {
  // The scanner takes only integers that fit int64 or uint64, from -2^63 up to 2^64-1. It declines
  // fractions, exponents and larger integers even when the library reads them. 9223372036854775808
  // is past int64, so it takes the unsigned form, and difference compares that through the type.
  const Case cases[] = {
      {"zero", "0", Fast::Takes, Library::Accepts},
      {"minus zero", "-0", Fast::Takes, Library::Accepts},
      {"minus zero in an array", "[-0, 0]", Fast::Takes, Library::Accepts},
      {"2^64-1", "18446744073709551615", Fast::Takes, Library::Accepts},
      {"2^64", "18446744073709551616", Fast::Declines, Library::Accepts},
      {"-2^63", "-9223372036854775808", Fast::Takes, Library::Accepts},
      {"-2^63-1", "-9223372036854775809", Fast::Declines, Library::Accepts},
      {"2^63 is unsigned", "9223372036854775808", Fast::Takes, Library::Accepts},
      {"huge integer", "123456789012345678901234567890", Fast::Declines, Library::Accepts},
      {"huge negative integer", "-123456789012345678901234567890", Fast::Declines,
       Library::Accepts},
      {"fraction", "1.5", Fast::Declines, Library::Accepts},
      {"minus zero fraction", "-0.0", Fast::Declines, Library::Accepts},
      {"exponent", "1e5", Fast::Declines, Library::Accepts},
      {"beyond double", "1e309", Fast::Declines, Library::Refuses},
      {"capital exponent with sign", "[1E+2]", Fast::Declines, Library::Accepts},
      {"leading zero", "01", Fast::Declines, Library::Refuses},
      {"negative leading zero", "-01", Fast::Declines, Library::Refuses},
      {"two zeros", "00", Fast::Declines, Library::Refuses},
      {"lone minus", "-", Fast::Declines, Library::Refuses},
      {"plus sign", "+1", Fast::Declines, Library::Refuses},
      {"bare point", "1.", Fast::Declines, Library::Refuses},
      {"leading point", ".5", Fast::Declines, Library::Refuses},
      {"bare exponent", "1e", Fast::Declines, Library::Refuses},
      {"number then letters", "[1true]", Fast::Declines, Library::Refuses},
  };
  for (const Case& c : cases) {
    check(c);
  }
}

TEST(JsonScannerTest, StructureAndWhiteSpace) {
  // The byte order mark is the one case here that the library accepts and the scanner declines. A
  // form feed is not a JSON blank to either reader.
  const Case cases[] = {
      {"empty text", "", Fast::Declines, Library::Refuses},
      {"only blanks", " \n ", Fast::Declines, Library::Refuses},
      {"literals", "[true,false,null]", Fast::Takes, Library::Accepts},
      {"cut literal", "tru", Fast::Declines, Library::Refuses},
      {"literal with a tail", "truex", Fast::Declines, Library::Refuses},
      {"blanks of every kind, over lines", " \r\n\t[ 1 ,\n  \"x\"\r\n, {\"k\" :\n[]} ]\n",
       Fast::Takes, Library::Accepts},
      {"form feed is no blank", "\f1", Fast::Declines, Library::Refuses},
      {"byte order mark", "\xEF\xBB\xBF{}", Fast::Declines, Library::Accepts},
      {"two values", "1 2", Fast::Declines, Library::Refuses},
      {"trailing comma in an array", "[1,]", Fast::Declines, Library::Refuses},
      {"leading comma", "[,1]", Fast::Declines, Library::Refuses},
      {"trailing comma in an object", R"({"a":1,})", Fast::Declines, Library::Refuses},
      {"missing colon", R"({"a" 1})", Fast::Declines, Library::Refuses},
      {"number key", "{1:2}", Fast::Declines, Library::Refuses},
      {"members without comma", R"({"a":1 "b":2})", Fast::Declines, Library::Refuses},
      {"duplicate keys kept in order", R"({"a":1,"b":{"a":[]},"a":"x","a":2})", Fast::Takes,
       Library::Accepts},
      {"empty key", R"({"":0})", Fast::Takes, Library::Accepts},
  };
  for (const Case& c : cases) {
    check(c);
  }
}

TEST(JsonScannerTest, DepthLimit) {
  // Depth counts open brackets: arrays(2) is "[[]]".
  const auto arrays = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // objects(2) is {"k":{"k":0}}, two levels deep.
  const auto objects = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
      text += "{\"k\":";
    }
    return text + "0" + std::string(depth, '}');
  };
  // Both readers stop at kJsonMaxDepth. Exactly that many levels are read and one more is refused,
  // for arrays and objects alike. 100000 levels checks that a very deep text is declined rather
  // than followed down.
  const Case cases[] = {
      {"arrays at the limit", arrays(kJsonMaxDepth), Fast::Takes, Library::Accepts},
      {"arrays past the limit", arrays(kJsonMaxDepth + 1), Fast::Declines, Library::Refuses},
      {"objects at the limit", objects(kJsonMaxDepth), Fast::Takes, Library::Accepts},
      {"objects past the limit", objects(kJsonMaxDepth + 1), Fast::Declines, Library::Refuses},
      {"far past the limit", arrays(100000), Fast::Declines, Library::Refuses},
  };
  for (const Case& c : cases) {
    check(c);
  }
  // The library's refusal of deep nesting has its own description, checked without the position.
  auto refused = parse_json_with_library(arrays(kJsonMaxDepth + 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().description, "recursion limit exceeded");
}

TEST(JsonScannerTest, IllFormedUtf8) {
  // Well-formed sequences of two to four bytes are taken. Overlong forms, encoded surrogates,
  // values past U+10FFFF, cut sequences and stray bytes are declined, in keys and outside strings
  // as well, just where the library refuses.
  const Case cases[] = {
      {"euro sign", "\"\xe2\x82\xac\"", Fast::Takes, Library::Accepts},
      {"four-byte sequence", "\"\xf0\x9f\x98\x80\"", Fast::Takes, Library::Accepts},
      {"stray byte", "\"\xff\"", Fast::Declines, Library::Refuses},
      {"lone continuation byte", "\"\x80\"", Fast::Declines, Library::Refuses},
      {"overlong slash", "\"\xc0\xaf\"", Fast::Declines, Library::Refuses},
      {"encoded surrogate", "\"\xed\xa0\x80\"", Fast::Declines, Library::Refuses},
      {"past U+10FFFF", "\"\xf4\x90\x80\x80\"", Fast::Declines, Library::Refuses},
      {"cut sequence", "\"\xe2\x82\"", Fast::Declines, Library::Refuses},
      {"cut sequence before an escape", "\"\xe2\x82\\n\"", Fast::Declines, Library::Refuses},
      {"ill-formed key", "{\"\xff\":1}", Fast::Declines, Library::Refuses},
      {"ill-formed byte outside strings", "[1,\xff]", Fast::Declines, Library::Refuses},
  };
  for (const Case& c : cases) {
    check(c);
  }
}

// Texts under the skipped key read as empty strings, and are still checked: a text the scanner
// would decline anywhere else is declined there too. Keys and every other value read as usual.
TEST(JsonScannerTest, TextsUnderASkippedKeyReadEmptyButAreChecked) {
  struct SkipCase {
    const char* name;
    std::string text;
    bool taken;
  };
  // Each declined case puts a fault inside a string under "deps": a bad escape, a raw control
  // byte, a byte that is not UTF-8, or a missing closing quote. Skipped strings are therefore
  // still scanned to their end.
  const SkipCase cases[] = {
      {"plain", R"({"deps":["a.py",3,"b\u00e9"],"id":"t","n":{"deps":"x"}})", true},
      {"bad escape", R"({"deps":["a\q"],"id":"t"})", false},
      {"control character", "{\"deps\":[\"a\x01\"],\"id\":\"t\"}", false},
      {"not UTF-8", "{\"deps\":[\"\xff\"],\"id\":\"t\"}", false},
      {"unclosed", R"({"deps":["a.py)", false},
  };
  for (const SkipCase& c : cases) {
    SCOPED_TRACE(c.name);
    JsonScanner in(c.text);
    // The key is set before reading, so it applies at every depth of the value read next, as the
    // nested "n" object shows.
    in.skip_texts_under("deps");
    JsonValue value;
    // Taken means the same here as in agrees: the value was read and only the end followed.
    bool taken = in.read_value(value) && in.at_end();
    ASSERT_EQ(taken, c.taken);
    if (!taken) {
      continue;
    }
    // The library's tree supplies the expected keys and the values outside "deps".
    auto full = parse_json_with_library(c.text);
    ASSERT_TRUE(full.has_value());
    ASSERT_EQ(value.members.size(), full->members.size());
    for (std::size_t i = 0; i < value.members.size(); ++i) {
      const JsonMember& got = value.members[i];
      const JsonMember& want = full->members[i];
      EXPECT_EQ(got.key, want.key);
      if (got.key == "deps") {
        // The texts are left out of the list; what is not a text stays.
        ASSERT_EQ(got.value.type, JsonType::Array);
        ASSERT_EQ(got.value.items.size(), 1U);
        EXPECT_EQ(got.value.items[0].type, JsonType::Unsigned);
      } else if (got.key == "n") {
        // A skipped key deeper down: its text is skipped too.
        EXPECT_EQ(got.value.members.at(0).value.string, "");
      } else {
        // Under any other key, such as "id", the string is the library's string.
        EXPECT_EQ(got.value.string, want.value.string);
      }
    }
  }
}

// Every prefix of a document is refused by the library, so the scanner must decline each one; the
// whole document it takes, with the library's tree.
TEST(JsonScannerTest, TruncatedAtEveryByte) {
  struct Document {
    std::string text;
    Fast fast;
  };
  // The first document uses only what the scanner takes: escapes, integers at both ends of their
  // ranges, literals, a duplicate key and a CRLF. The second holds a fraction with an exponent, so
  // the scanner declines it whole.
  const Document documents[] = {
      {"{\"name\": \"caf\\u00e9 \\ud83d\\ude00 \xe2\x82\xac\",\n"
       " \"n\": [0, -0, -9223372036854775808, 18446744073709551615, true, false, null],\n"
       " \"nested\": {\"a\": {\"b\": []}, \"a\": {}},\r\n"
       " \"tab\": \"a\\tb\\\"c\\\\\"}",
       Fast::Takes},
      {"[{\"f\": 1.25e-3}, \"\\u0041\", -12]", Fast::Declines},
  };
  for (const auto& [doc, fast] : documents) {
    bool taken = false;
    EXPECT_TRUE(agrees(doc, &taken));
    EXPECT_EQ(taken, fast == Fast::Takes);
    EXPECT_TRUE(parse_json_with_library(doc).has_value());
    // n runs from 0 to size-1, so the empty text is included and the whole document is not.
    for (std::size_t n = 0; n < doc.size(); ++n) {
      const std::string_view prefix(doc.data(), n);
      SCOPED_TRACE(format("first {} bytes", n));
      // taken is reused here, and agrees overwrites it for each prefix.
      EXPECT_TRUE(agrees(prefix, &taken));
      // A cut document is never whole JSON: both readers turn it down.
      EXPECT_FALSE(taken);
      EXPECT_FALSE(parse_json_with_library(prefix).has_value());
    }
  }
}

// Containers gather their elements in lists the scanner keeps per depth and the thread keeps
// between scans. Whatever a scan leaves there (a read that gave up half way, a second scanner
// alive at the same time, lists grown by a very large container) must never show in another tree.
TEST(JsonScannerTest, ListsKeptBetweenScansLeaveNoTrace) {
  // wide holds 20000 members, each with a nested object and array, so one container collects far
  // more elements than any other text here.
  std::string wide = "{";
  for (int i = 0; i < 20000; ++i) {
    wide += std::string(i == 0 ? "" : ", ") + "\"k" + std::to_string(i) + "\": {\"v\": [" +
            std::to_string(i) + "]}";
  }
  wide += "}";
  // The second text is cut inside nested objects, so its read gives up with lists at several
  // depths partly filled. The texts after it must not pick up those leftovers.
  const std::string texts[] = {
      R"({"a": {"x": 1, "y": {"p": [1, 2], "q": {}}, "z": [{"m": 1}, {"n": 2, "o": 3}]},
          "b": {"x": 2}, "c": [[], [{}], {"d": {"e": {"f": [true]}}}]})",
      R"({"a": {"x": 1, "y": {"p": [1, 2], "q": {"r": )",
      R"({"only": {"one": 1}})",
      wide,
      R"([{"a": 1, "b": 2}, {"c": 3}, {"a": 4, "a": 5}])",
  };
  // The second round reads every text again after both the wide text and the cut one, so leftovers
  // from the first round meet every shape.
  for (int round = 0; round < 2; ++round) {
    for (const auto& text : texts) {
      SCOPED_TRACE(text.substr(0, 40));
      bool taken = false;
      EXPECT_TRUE(agrees(text, &taken));
      // For these texts the scanner takes exactly what the library accepts.
      EXPECT_EQ(taken, parse_json_with_library(text).has_value());
    }
  }

  // A scanner that reads piece by piece holds the thread's lists while another one reads a whole
  // text; each must build its own tree.
  const std::string outer = R"({"first": {"a": 1, "b": [1, {"c": 2}]}, "second": {"d": [3]}})";
  // pieces reads the outer object by hand with consume, read_string and read_value, pausing after
  // the first member's value.
  JsonScanner pieces(outer);
  std::string key;
  ASSERT_TRUE(pieces.consume('{'));
  ASSERT_TRUE(pieces.read_string(key) && pieces.consume(':'));
  JsonValue first;
  ASSERT_TRUE(pieces.read_value(first, 1));
  // This full read happens while pieces sits between its first and second member, with lists in
  // use by both scanners.
  bool taken = false;
  EXPECT_TRUE(agrees(texts[0], &taken));
  EXPECT_TRUE(taken);
  ASSERT_TRUE(pieces.consume(','));
  ASSERT_TRUE(pieces.read_string(key) && pieces.consume(':'));
  JsonValue second;
  ASSERT_TRUE(pieces.read_value(second, 1));
  // The outer object must close with nothing after it, so the pieces read covered the whole text.
  ASSERT_TRUE(pieces.consume('}') && pieces.at_end());
  auto whole = parse_json_with_library(outer);
  ASSERT_TRUE(whole.has_value());
  // Each piece is compared with the matching member of the library's tree, so its positions must
  // be those within the whole text.
  EXPECT_EQ(difference(first, whole->members[0].value, "$.first"), "");
  EXPECT_EQ(difference(second, whole->members[1].value, "$.second"), "");
}

}  // namespace
}  // namespace varnoset::core
