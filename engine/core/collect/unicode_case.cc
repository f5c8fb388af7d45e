/*
 * Lower-cases UTF-8 text by first decoding it into code points and then mapping each one. ASCII is
 * mapped by arithmetic, other code points by binary search in the generated table, and U+0130 and
 * the capital sigma are handled apart. Only a capital sigma needs its neighbours, so the
 * SigmaContext, which compiles two property regexes, is built at the first one and reused for the
 * rest of the text.
 */
#include "engine/core/collect/unicode_case.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "engine/core/base/check.h"
#include "engine/core/base/utf8.h"
#include "engine/core/collect/regex.h"

namespace varnoset::core {

namespace {

constexpr char32_t kCapitalSigma = 0x3a3;

char32_t lower_code_point(char32_t c) {
  if (c < 0x80) {
    // 'A' (65) plus 32 gives 'a' (97), and any other ASCII passes through unchanged.
    return c >= 'A' && c <= 'Z' ? c + 32 : c;
  }
  const LowerMapping* end = kLowerMappings + kLowerMappingCount;
  // lower_bound relies on the table being sorted by `from`, and a code point with no entry maps to
  // itself.
  const LowerMapping* it = std::lower_bound(
      kLowerMappings, end, c, [](const LowerMapping& m, char32_t v) { return m.from < v; });
  return it != end && it->from == c ? it->to : c;
}

// The two properties the final-sigma rule needs; compiled only for a text that has a capital sigma.
class SigmaContext {
 public:
  SigmaContext() : cased_(compile("^\\p{Cased}")), ignorable_(compile("^\\p{Case_Ignorable}")) {}

  bool cased(char32_t c) { return test(cased_, c); }
  bool ignorable(char32_t c) { return test(ignorable_, c); }

 private:
  static Regex compile(const char* pattern) {
    auto re = Regex::compile(pattern);
    VARNOSET_CHECK(re.has_value(), "valid case property regex");
    return std::move(re).value();
  }
  static bool test(Regex& re, char32_t c) {
    std::string one;
    // The code point is encoded alone, so the "^"-anchored pattern tests exactly that one
    // character.
    append_utf8(one, c);
    return re.search(one);
  }

  Regex cased_;
  Regex ignorable_;
};

// Final_Sigma: a cased letter comes before (skipping case-ignorable ones) and none comes after.
bool is_final_sigma(const std::vector<char32_t>& points, std::size_t i, SigmaContext& context) {
  std::size_t j = i;
  bool cased_before = false;
  // Walks back over case-ignorable points and lets the first other one decide. Reaching the start
  // without one means no cased letter comes before.
  while (j > 0) {
    --j;
    if (!context.ignorable(points[j])) {
      cased_before = context.cased(points[j]);
      break;
    }
  }
  if (!cased_before) {
    return false;
  }
  // After the sigma, the first point that is not case-ignorable must not be cased, and only
  // ignorable points or the end make it final. For "ΟΔΟΣ" the last Σ becomes U+03C2, while in "ΣΑ"
  // nothing cased comes before it, so it becomes U+03C3.
  for (std::size_t k = i + 1; k < points.size(); ++k) {
    if (!context.ignorable(points[k])) {
      return !context.cased(points[k]);
    }
  }
  return true;
}

}  // namespace

std::string unicode_to_lower(std::string_view text) {
  std::vector<char32_t> points;
  // Each code point takes at least one byte, so the text's size bounds the count.
  points.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    points.push_back(decode_utf8(text, pos));
  }
  std::optional<SigmaContext> context;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    char32_t c = points[i];
    if (c == 0x130) {
      out += "i\u0307";  // the one mapping to two code points
    } else if (c == kCapitalSigma) {
      if (!context) {
        context.emplace();
      }
      append_utf8(out, is_final_sigma(points, i, *context) ? 0x3c2 : 0x3c3);
    } else {
      append_utf8(out, lower_code_point(c));
    }
  }
  return out;
}

}  // namespace varnoset::core
