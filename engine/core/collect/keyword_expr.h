// Keyword expressions: the -k language the daemon evaluates itself against the keywords recorded
// for each test (words, "not", "and", "or", parentheses). A text it cannot read is "unusable": the
// daemon then does no prefiltering of its own, and the workers still apply the expression.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnoset::core {

// A tree; every node owns its children.
struct KeywordExpr {
  enum class Kind { Word, Not, And, Or };

  Kind kind = Kind::Word;
  std::string word;                   // Word only
  std::vector<KeywordExpr> children;  // Not: one; And, Or: two or more, in source order

  static KeywordExpr make_word(std::string word);
  static KeywordExpr make_not(KeywordExpr child);
  static KeywordExpr make_and(std::vector<KeywordExpr> children);
  static KeywordExpr make_or(std::vector<KeywordExpr> children);

  bool operator==(const KeywordExpr&) const = default;
};

// Deeper nesting of parentheses and "not" than this makes an expression unusable. The text may come
// from another process, and the parser and evaluator recurse once per level.
inline constexpr std::size_t kMaxKeywordNesting = 1000;

// The tree of a -k text, or nothing when the expression is unusable.
std::optional<KeywordExpr> parse_keyword_expr(std::string_view text);

// The tokens of a -k text, or nothing when it holds a character no token can start with (or is not
// UTF-8).
std::optional<std::vector<std::string>> tokenize_keyword_expr(std::string_view text);

// Whether a test with these keywords is selected by `expr`.
bool expr_matches(const KeywordExpr& expr, std::span<const std::string> keywords);

}  // namespace varnoset::core
