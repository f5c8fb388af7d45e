/*
 * Tests the UTF-8 helpers: validation, lossy repair, Unicode white space, and decoding and
 * encoding one code point at a time.
 */
#include "engine/core/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace varnoset::core {
namespace {

TEST(Utf8Test, Validity) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // Some cases run past eight bytes, so bytes after the first eight must be checked too.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii longer than a word", "def test_x(self):\n    pass\n", true},
      {"two to four byte forms", "\u00e9\u20ac\U0001f600", true},
      {"lone continuation", "ab\x80", false},
      {"latin-1 byte", "caf\xe9 au lait, long enough", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three byte", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"truncated at end", "abc\xe2\x82", false},
      {"invalid after eight ascii bytes", "12345678\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

TEST(Utf8Test, LossyReplacesMaximalInvalidParts) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // Each maximal invalid subpart becomes one U+FFFD: a cut-off sequence gives a single
  // replacement, while bytes that can never start a valid sequence are replaced one by one.
  const Case cases[] = {
      {"valid unchanged", "test_\u00e9.py", "test_\u00e9.py"},
      {"one bad byte", "test_\xff.py", "test_\ufffd.py"},
      {"truncated sequence is one replacement", "a\xe2\x82z", "a\ufffdz"},
      {"two bad bytes are two", "\xc0\xaf", "\ufffd\ufffd"},
      {"surrogate bytes each", "\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(c.bytes), c.want);
  }
}

TEST(Utf8Test, WhiteSpace) {
  EXPECT_EQ(leading_white_space_bytes("\t  x"), 3u);
  // Counts bytes, not characters: U+3000 takes 3 bytes and U+00A0 takes 2, which makes 5.
  EXPECT_EQ(leading_white_space_bytes("\u3000\u00a0x"), 5u);
  // The zero-width space is not counted as white space.
  EXPECT_EQ(leading_white_space_bytes("\u200bx"), 0u);
  EXPECT_EQ(trim_white_space(" \u2003Mixin\u00a0\t"), "Mixin");
  EXPECT_EQ(trim_white_space(" \t "), "");
  EXPECT_EQ(trim_white_space("\u00e9"), "\u00e9");
}

TEST(Utf8Test, DecodeAndEncodeRoundTrip) {
  std::string text = "a\u00e9\u20ac\U0001f600";
  std::string again;
  std::size_t pos = 0;
  std::vector<char32_t> points;
  while (pos < text.size()) {
    // decode_utf8 moves pos past each code point it reads, which is how the loop reaches the end.
    char32_t cp = decode_utf8(text, pos);
    points.push_back(cp);
    append_utf8(again, cp);
  }
  EXPECT_EQ(points, (std::vector<char32_t>{U'a', U'\u00e9', U'\u20ac', U'\U0001f600'}));
  EXPECT_EQ(again, text);
}

}  // namespace
}  // namespace varnoset::core
