// Unicode lower-casing with the full mappings (U+0130 becomes two code points) and the final-sigma
// rule (a capital sigma ending a word becomes U+03C2), the way the keyword matcher compares texts
// that are not pure ASCII.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnoset::core {

// The lower case of well-formed UTF-8 `text`.
std::string unicode_to_lower(std::string_view text);

// The generated table behind it: single code point mappings, sorted by `from`.
struct LowerMapping {
  char32_t from;
  char32_t to;
};
extern const LowerMapping kLowerMappings[];
extern const std::size_t kLowerMappingCount;

}  // namespace varnoset::core
