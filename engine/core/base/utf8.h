// UTF-8 helpers: validation (the collector reads files and the client its arguments as UTF-8),
// lossy conversion of file names, code point decoding and the Unicode White_Space test.
// Everything works on byte views and owns nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnoset::core {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The code point starting at `pos` of well-formed UTF-8 `text`; advances `pos` past it.
char32_t decode_utf8(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t code_point);

// The Unicode White_Space property (tab, space, NBSP, ideographic space, ...).
bool is_unicode_white_space(char32_t code_point);

// The number of bytes of Unicode white space at the start of well-formed UTF-8 `text`.
std::size_t leading_white_space_bytes(std::string_view text);

// `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace varnoset::core
