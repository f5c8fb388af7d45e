/*
 * Compiles a pattern with PCRE2 under UTF and Unicode properties, tries JIT, and keeps the
 * compiled code and its match data together in Impl. search runs the match over the whole subject,
 * records whether it matched and keeps a view of that subject. group reads offsets from the match
 * data and slices the stored view, so it reflects only the latest search and needs that subject
 * still alive.
 */
#include "engine/core/collect/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "engine/core/base/text.h"

namespace varnoset::core {

namespace {

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

}  // namespace

struct Regex::Impl {
  std::unique_ptr<pcre2_code, CodeDeleter> code;
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> match_data;
  bool jit = false;
  std::string_view subject;  // of the last successful search
  bool matched = false;
};

Result<Regex, std::string> Regex::compile(std::string_view pattern) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  std::unique_ptr<pcre2_code, CodeDeleter> code(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP, &error_code, &error_offset, nullptr));
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof message);
    return unexpected(
        format("{} at offset {}", reinterpret_cast<const char*>(message), error_offset));
  }
  auto impl = std::make_unique<Impl>();
  // Without JIT support the interpreter runs the same pattern, only slower.
  impl->jit = pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE) == 0;
  // Sized from the pattern, so the ovector has a pair of offsets for the whole match and for each
  // capture group.
  impl->match_data.reset(pcre2_match_data_create_from_pattern(code.get(), nullptr));
  if (!impl->match_data) {
    return unexpected(std::string("out of memory for match data"));
  }
  impl->code = std::move(code);
  return Regex(std::move(impl));
}

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

bool Regex::search(std::string_view subject) {
  auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int rc;
  if (impl_->jit) {
    // The JIT entry skips the option checks of pcre2_match; it never checks UTF validity.
    rc = pcre2_jit_match(impl_->code.get(), s, subject.size(), 0, 0, impl_->match_data.get(),
                         nullptr);
  } else {
    // Skipping the UTF check relies on every subject being well-formed UTF-8.
    rc = pcre2_match(impl_->code.get(), s, subject.size(), 0, PCRE2_NO_UTF_CHECK,
                     impl_->match_data.get(), nullptr);
  }
  // Errors (a match limit hit, say) count as no match: a line the scan cannot read yields nothing.
  impl_->matched = rc > 0;
  // Kept even when nothing matched; group checks `matched` before using it.
  impl_->subject = subject;
  return impl_->matched;
}

std::optional<std::string_view> Regex::group(int index) const {
  // An index past the ovector's pair count has no offsets to read.
  if (!impl_->matched || index < 0 ||
      static_cast<std::uint32_t>(index) >= pcre2_get_ovector_count(impl_->match_data.get())) {
    return std::nullopt;
  }
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(impl_->match_data.get());
  // Group n's offsets sit at ovector[2n] and ovector[2n+1]: offsets 6 and 9 for group 2 give
  // substr(6, 3).
  PCRE2_SIZE start = ovector[2 * index];
  PCRE2_SIZE end = ovector[2 * index + 1];
  // A group that took no part in the match reads as PCRE2_UNSET.
  if (start == PCRE2_UNSET || end < start) {
    return std::nullopt;
  }
  return impl_->subject.substr(start, end - start);
}

}  // namespace varnoset::core
