/*
 * UTF-8 validation, lossy repair, decoding, encoding and white-space trimming over byte views.
 * sequence_length is the single place that checks one sequence. is_valid_utf8 walks the text with
 * it and stops at the first ill-formed sequence, and utf8_lossy walks it and replaces each one.
 * decode_utf8 does no checking of its own, so the white-space functions depend on their callers
 * passing well-formed text.
 */
#include "engine/core/base/utf8.h"

#include <cstdint>
#include <cstring>

namespace varnoset::core {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// The length of the well-formed sequence at `i`, or 0 when it is ill-formed; then `bad` is the
// length of its maximal ill-formed prefix (at least 1), which lossy conversion replaces as one.
std::size_t sequence_length(const unsigned char* s, std::size_t n, std::size_t i,
                            std::size_t& bad) {
  unsigned char b0 = s[i];
  bad = 1;
  if (b0 < 0x80) {
    return 1;
  }
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xbf;
  // C0 and C1 could only encode overlong ASCII, so two-byte leads start at C2; C0, C1, lone
  // continuation bytes and F5 and above all reach the final else.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2;
    // The second byte's range is narrowed after E0 (no overlongs), ED (no surrogates), F0 (no
    // overlongs) and F4 (nothing above U+10FFFF).
    lo = b0 == 0xe0 ? 0xa0 : 0x80;
    hi = b0 == 0xed ? 0x9f : 0xbf;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    lo = b0 == 0xf0 ? 0x90 : 0x80;
    hi = b0 == 0xf4 ? 0x8f : 0xbf;
  } else {
    return 0;
  }
  if (i + 1 >= n || s[i + 1] < lo || s[i + 1] > hi) {
    return 0;
  }
  for (std::size_t k = 2; k <= need; ++k) {
    // For E2 82 41, the third byte fails with bad = 2, so lossy conversion replaces E2 82 with one
    // U+FFFD and resumes at 41.
    bad = k;
    if (i + k >= n || !is_continuation(s[i + k])) {
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Source files are mostly ASCII: skip eight such bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      // memcpy reads the eight bytes without needing an aligned load, and the mask tests the high
      // bit of each of them.
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) {
        break;
      }
      i += 8;
    }
    if (i >= n) {
      break;
    }
    std::size_t bad = 0;
    std::size_t len = sequence_length(s, n, i, bad);
    if (len == 0) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) {
    return std::string(bytes);
  }
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    std::size_t len = sequence_length(s, bytes.size(), i, bad);
    if (len == 0) {
      // Emits the replacement character, then skips the whole maximal ill-formed prefix.
      out += "\xef\xbf\xbd";
      i += bad;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

char32_t decode_utf8(std::string_view text, std::size_t& pos) {
  auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t need = b0 >= 0xf0 ? 3 : b0 >= 0xe0 ? 2 : 1;
  // The lead keeps 5, 4 or 3 payload bits for 1, 2 or 3 continuation bytes; C3 A9 gives 3, then (3
  // << 6) | 0x29 = U+00E9.
  char32_t cp = b0 & (0x3f >> need);
  for (std::size_t k = 1; k <= need && pos + k < text.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3f);
  }
  pos += need + 1;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

bool is_unicode_white_space(char32_t c) {
  if (c < 0x80) {
    return c == ' ' || (c >= 0x09 && c <= 0x0d);
  }
  return c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
         c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::size_t leading_white_space_bytes(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      if (!is_unicode_white_space(b)) {
        break;
      }
      ++pos;
      continue;
    }
    // Decodes into a copy, so pos moves only past a white-space code point; for U+3000 followed by
    // "x" the result is 3.
    std::size_t next = pos;
    if (!is_unicode_white_space(decode_utf8(text, next))) {
      break;
    }
    pos = next;
  }
  return pos;
}

std::string_view trim_white_space(std::string_view text) {
  text.remove_prefix(leading_white_space_bytes(text));
  // Walk back over whole code points: find each one's first byte, then test it.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    // Stepping back over continuation bytes finds the lead byte of the last code point, and start
    // > 0 keeps the walk inside the view.
    while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    std::size_t pos = start;
    if (!is_unicode_white_space(decode_utf8(text, pos))) {
      break;
    }
    // For "a" followed by C2 A0, start is 1, so both bytes of the no-break space are removed,
    // leaving "a".
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace varnoset::core
