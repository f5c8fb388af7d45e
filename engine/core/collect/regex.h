// Regex: one compiled regular expression (UTF-8, Unicode character properties, JIT-compiled when
// the platform allows) with the match data of its last search. A Regex owns both; it is used by one
// thread at a time, and every subject it searches must be well-formed UTF-8.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/base/result.h"

namespace varnoset::core {

// The Unicode-standard word class (letters, marks, decimal digits, connector punctuation, join
// controls). The engine's own \w under Unicode properties leaves marks out, so an identifier with a
// combining mark would not match; patterns spell this class out where they mean a word character.
inline constexpr std::string_view kUnicodeWordClass =
    "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]";

// Unicode White_Space, as one class.
inline constexpr std::string_view kUnicodeSpaceClass = "\\p{White_Space}";

class Regex {
 public:
  // Compiles `pattern`; the error is the engine's message with the offset where it failed.
  static Result<Regex, std::string> compile(std::string_view pattern);

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex();

  // Searches `subject` (well-formed UTF-8; it is not checked again). "^" anchors at its start.
  bool search(std::string_view subject);

  // Capture group `index` of the last successful search, as a view into its subject; nothing when
  // the group took no part in the match.
  std::optional<std::string_view> group(int index) const;

 private:
  struct Impl;
  explicit Regex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnoset::core
