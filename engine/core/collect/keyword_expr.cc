/*
 * Turns a -k text into a tree and evaluates that tree against one test's keywords.
 * tokenize_keyword_expr cuts the text into parentheses and words, leaving "and", "or" and "not" as
 * ordinary word tokens. Parser reads those tokens by recursive descent, with "or" binding loosest
 * and "not" tightest, and parse_keyword_expr rejects any text with tokens left unread.
 * expr_matches then walks the tree; a word matches when it is a case-insensitive substring of some
 * keyword.
 */
#include "engine/core/collect/keyword_expr.h"

#include "engine/core/base/check.h"
#include "engine/core/base/utf8.h"
#include "engine/core/collect/regex.h"
#include "engine/core/collect/unicode_case.h"

namespace varnoset::core {

namespace {

// A word: letters and digits in the Unicode sense, and + - . / : [ \ ] _.
constexpr std::string_view kWordPattern = R"(^[\p{Alphabetic}\p{N}+\-./:\[\\\]_]+)";

// One forward pass over the tokens with no backtracking: any failure anywhere fails the whole
// parse. depth_ bounds the recursion through "not" and parentheses.
class Parser {
 public:
  explicit Parser(std::span<const std::string> tokens) : tokens_(tokens) {}

  bool at_end() const { return pos_ == tokens_.size(); }

  // or-expression: and-expression ("or" and-expression)*
  std::optional<KeywordExpr> parse_or_expr() {
    auto first = parse_and_expr();
    if (!first) {
      return std::nullopt;
    }
    std::vector<KeywordExpr> operands;
    operands.push_back(std::move(*first));
    while (next_is("or")) {
      ++pos_;
      auto operand = parse_and_expr();
      if (!operand) {
        return std::nullopt;
      }
      operands.push_back(std::move(*operand));
    }
    // A lone operand is returned bare, so an Or node always has at least two children: "a" gives
    // Word a, and "a or b or c" gives Or[a, b, c].
    return operands.size() == 1 ? std::move(operands[0])
                                : KeywordExpr::make_or(std::move(operands));
  }

 private:
  // and-expression: not-expression ("and" not-expression)*
  std::optional<KeywordExpr> parse_and_expr() {
    auto first = parse_not_expr();
    if (!first) {
      return std::nullopt;
    }
    std::vector<KeywordExpr> operands;
    operands.push_back(std::move(*first));
    while (next_is("and")) {
      ++pos_;
      auto operand = parse_not_expr();
      if (!operand) {
        return std::nullopt;
      }
      operands.push_back(std::move(*operand));
    }
    return operands.size() == 1 ? std::move(operands[0])
                                : KeywordExpr::make_and(std::move(operands));
  }

  // not-expression: "not" not-expression | "(" or-expression ")" | word
  std::optional<KeywordExpr> parse_not_expr() {
    if (at_end()) {
      return std::nullopt;
    }
    const std::string& token = tokens_[pos_];
    // A closing parenthesis or an operator cannot start an operand, so "a and", "()" and "or b"
    // all fail here.
    if (token == ")" || token == "and" || token == "or") {
      return std::nullopt;
    }
    if (token == "not" || token == "(") {
      // The check comes before descending, so at most kMaxKeywordNesting "not"s and parentheses
      // can be open at once; one more fails the parse instead of deepening the stack.
      if (depth_ == kMaxKeywordNesting) {
        return std::nullopt;
      }
      ++depth_;
      ++pos_;
      std::optional<KeywordExpr> inner;
      if (token == "not") {
        inner = parse_not_expr();
        if (inner) {
          inner = KeywordExpr::make_not(std::move(*inner));
        }
      } else {
        inner = parse_or_expr();
        if (inner && next_is(")")) {
          ++pos_;
        } else {
          inner.reset();
        }
      }
      // Both success and failure fall through to here, so depth_ is always restored.
      --depth_;
      return inner;
    }
    // Every other token is a word. The operator comparisons are case-sensitive, so "NOT" and "And"
    // are words.
    ++pos_;
    return KeywordExpr::make_word(token);
  }

  bool next_is(std::string_view token) const { return !at_end() && tokens_[pos_] == token; }

  std::span<const std::string> tokens_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;  // open "not"s and parentheses
};

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) {
      return false;
    }
  }
  return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool contains_ignoring_ascii_case(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) {
    return false;
  }
  for (std::size_t start = 0; start + needle.size() <= haystack.size(); ++start) {
    std::size_t i = 0;
    while (i < needle.size() && ascii_lower(haystack[start + i]) == ascii_lower(needle[i])) {
      ++i;
    }
    if (i == needle.size()) {
      return true;
    }
  }
  return false;
}

// "fast" matches the keyword "test_FAST_path". A pair of ASCII texts takes the byte-wise path;
// otherwise both sides go through unicode_to_lower, and the word is lowered at most once per call.
bool word_matches(std::string_view word, std::span<const std::string> keywords) {
  bool word_ascii = is_ascii(word);
  std::optional<std::string> lowered_word;
  for (const auto& keyword : keywords) {
    if (word_ascii && is_ascii(keyword)) {
      if (contains_ignoring_ascii_case(keyword, word)) {
        return true;
      }
      continue;
    }
    // Keywords come from workers' JSON and are text; anything else cannot contain a word.
    if (!is_valid_utf8(keyword)) {
      continue;
    }
    if (!lowered_word) {
      lowered_word = unicode_to_lower(word);
    }
    if (unicode_to_lower(keyword).find(*lowered_word) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

KeywordExpr KeywordExpr::make_word(std::string word) {
  KeywordExpr e;
  e.kind = Kind::Word;
  e.word = std::move(word);
  return e;
}

KeywordExpr KeywordExpr::make_not(KeywordExpr child) {
  KeywordExpr e;
  e.kind = Kind::Not;
  e.children.push_back(std::move(child));
  return e;
}

KeywordExpr KeywordExpr::make_and(std::vector<KeywordExpr> children) {
  KeywordExpr e;
  e.kind = Kind::And;
  e.children = std::move(children);
  return e;
}

KeywordExpr KeywordExpr::make_or(std::vector<KeywordExpr> children) {
  KeywordExpr e;
  e.kind = Kind::Or;
  e.children = std::move(children);
  return e;
}

// Words are greedy runs of the pattern's characters, so "a(b" gives "a", "(", "b", while "a-b"
// stays one word.
std::optional<std::vector<std::string>> tokenize_keyword_expr(std::string_view text) {
  if (!is_valid_utf8(text)) {
    return std::nullopt;
  }
  auto word_re = Regex::compile(kWordPattern);
  VARNOSET_CHECK(word_re.has_value(), "valid keyword word regex");
  std::vector<std::string> tokens;
  std::size_t pos = 0;
  for (;;) {
    pos += leading_white_space_bytes(text.substr(pos));
    if (pos == text.size()) {
      return tokens;
    }
    if (text[pos] == '(' || text[pos] == ')') {
      tokens.emplace_back(1, text[pos]);
      ++pos;
      continue;
    }
    // The pattern is anchored, so it can only match at pos. A character that neither starts a word
    // nor is a parenthesis, such as '"' or '!', makes the whole text unusable.
    if (!word_re->search(text.substr(pos))) {
      return std::nullopt;
    }
    std::string_view word = *word_re->group(0);
    tokens.emplace_back(word);
    pos += word.size();
  }
}

std::optional<KeywordExpr> parse_keyword_expr(std::string_view text) {
  auto tokens = tokenize_keyword_expr(text);
  if (!tokens) {
    return std::nullopt;
  }
  Parser parser(*tokens);
  auto expr = parser.parse_or_expr();
  // Leftover tokens, such as the "b" of "a b" or the ")" of "a) b", make the text unusable rather
  // than being ignored.
  if (!expr || !parser.at_end()) {
    return std::nullopt;
  }
  return expr;
}

// And and Or stop at the first child that settles the result. Only nesting adds recursion depth,
// so the evaluator stays within the parser's limit.
bool expr_matches(const KeywordExpr& expr, std::span<const std::string> keywords) {
  switch (expr.kind) {
    case KeywordExpr::Kind::Word:
      return word_matches(expr.word, keywords);
    case KeywordExpr::Kind::Not:
      return !expr_matches(expr.children.front(), keywords);
    case KeywordExpr::Kind::And:
      for (const auto& child : expr.children) {
        if (!expr_matches(child, keywords)) {
          return false;
        }
      }
      return true;
    case KeywordExpr::Kind::Or:
      for (const auto& child : expr.children) {
        if (expr_matches(child, keywords)) {
          return true;
        }
      }
      return false;
  }
  // Reached only for a kind value outside the enumeration.
  return false;
}

}  // namespace varnoset::core
