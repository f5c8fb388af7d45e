/*
 * Tests keyword expressions. Text is tokenised, then parsed into word, not, and, or nodes, with
 * nesting capped, and then matched against a test's keywords. unicode_to_lower supplies the case
 * folding: an expression word matches when it is a substring of any one lower-cased keyword.
 */
#include "engine/core/collect/keyword_expr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/collect/unicode_case.h"

namespace varnoset::core {
namespace {

using Tokens = std::vector<std::string>;

// Shorthand for a single-word node.
KeywordExpr w(const char* word) { return KeywordExpr::make_word(word); }

TEST(KeywordExprTest, Tokenize) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Tokens> want;
  };
  // White space, including Unicode spaces, separates tokens. A parenthesis is always a token of
  // its own, while most other punctuation stays inside words. A comma, '*', a quote, '=' or bytes
  // that are not UTF-8 reject the whole text.
  const Case cases[] = {
      {"empty", "", Tokens{}},
      {"blank", " \t\n\u00a0\u3000", Tokens{}},
      {"parentheses touch words", "(a)or(b)", Tokens{"(", "a", ")", "or", "(", "b", ")"}},
      {"node id is one word", "mod.py::Test[1]", Tokens{"mod.py::Test[1]"}},
      {"punctuation in words", "a-b+c/d\\e_f", Tokens{"a-b+c/d\\e_f"}},
      {"unicode letters and digits", "\u00c4rger \u0661\u00bd",
       Tokens{"\u00c4rger", "\u0661\u00bd"}},
      {"comma", "a,b", std::nullopt},
      {"asterisk", "a*", std::nullopt},
      {"quote", "'a'", std::nullopt},
      {"equals", "a=b", std::nullopt},
      {"not utf-8", "caf\xe9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokenize_keyword_expr(c.text), c.want);
  }
}

TEST(KeywordExprTest, Parse) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<KeywordExpr> want;
  };
  // not binds tightest, then and, then or. A run of the same operator is one flat node, and
  // parentheses group without adding a node. Only lower-case "and", "or" and "not" are operators.
  // Any leftover token or a missing operand rejects the text.
  const Case cases[] = {
      {"and not", "slow and not db",
       KeywordExpr::make_and({w("slow"), KeywordExpr::make_not(w("db"))})},
      {"and binds tighter", "a or b and c",
       KeywordExpr::make_or({w("a"), KeywordExpr::make_and({w("b"), w("c")})})},
      {"chains stay flat", "a or b or c", KeywordExpr::make_or({w("a"), w("b"), w("c")})},
      {"parentheses add no node", "(x)", w("x")},
      {"parentheses group", "(a or b) and c",
       KeywordExpr::make_and({KeywordExpr::make_or({w("a"), w("b")}), w("c")})},
      {"not nests", "not not x", KeywordExpr::make_not(KeywordExpr::make_not(w("x")))},
      {"operators are lower case only", "AND", w("AND")},
      {"one word", "TestLogin", w("TestLogin")},
      {"not alone", "not", std::nullopt},
      {"unclosed", "(a", std::nullopt},
      {"stray close", "a)", std::nullopt},
      {"two words", "a b", std::nullopt},
      {"leftover not", "a not b", std::nullopt},
      {"operator alone", "and", std::nullopt},
      {"empty", "", std::nullopt},
      {"bad character", "a*", std::nullopt},
      {"empty parentheses", "()", std::nullopt},
      {"dangling or", "a or", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_keyword_expr(c.text), c.want);
  }
}

TEST(KeywordExprTest, NestingIsCapped) {
  auto nested = [](std::size_t depth) {
    return std::string(depth, '(') + "x" + std::string(depth, ')');
  };
  auto nots = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
      text += "not ";
    }
    return text + "x";
  };
  // Parentheses and nots are each allowed exactly kMaxKeywordNesting levels deep; one more level
  // fails.
  EXPECT_TRUE(parse_keyword_expr(nested(kMaxKeywordNesting)).has_value());
  EXPECT_FALSE(parse_keyword_expr(nested(kMaxKeywordNesting + 1)).has_value());
  EXPECT_TRUE(parse_keyword_expr(nots(kMaxKeywordNesting)).has_value());
  EXPECT_FALSE(parse_keyword_expr(nots(kMaxKeywordNesting + 1)).has_value());
  // Far deeper than any stack would survive unbounded: must simply be unusable.
  EXPECT_FALSE(parse_keyword_expr(nested(1'000'000)).has_value());
  // Two parentheses and 1200 nots nest 1202 levels in total, and the text is expected to fail.
  EXPECT_FALSE(parse_keyword_expr("(" + nots(600) + "(" + nots(600) + "x))").has_value());
}

TEST(KeywordExprTest, Matches) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> keywords;
    bool want;
  };
  const Case cases[] = {
      {"and not", "slow and not db", {"test_slow_io", "Sql"}, true},
      {"and not excluded", "slow and not db", {"test_slow_io", "db_fixture"}, false},
      {"ascii ignores case", "TestLogin", {"x", "test_testlogin_ok"}, true},
      {"substring only", "login", {"log", "in"}, false},
      {"unicode lower-casing", "\u00c4rger", {"\u00c4RGERLICH_test"}, true},
      {"sharp s is kept", "Stra\u00dfe", {"STRASSE_X"}, false},
      {"sharp s matches itself", "STRA\u00dfE", {"stra\u00dfe_x"}, true},
      {"not of nothing", "not x", {}, true},
      {"word against no keywords", "x", {}, false},
      {"or", "a or zz", {"zz_top"}, true},
      {"final sigma", "\u03bf\u03b4\u03bf\u03c2", {"\u039f\u0394\u039f\u03a3_test"}, true},
      {"medial sigma", "\u03bf\u03c3\u03bf", {"\u039f\u03a3\u039f"}, true},
      {"non-final sigma is not final",
       "\u03bf\u03b4\u03bf\u03c3",
       {"\u039f\u0394\u039f\u03a3_test"},
       false},
      {"dotted capital I", "\u0130stanbul", {"i\u0307stanbul_test"}, true},
      {"lower-cased dotted I keeps its dot", "Istanbul", {"\u0130stanbul"}, false},
      {"ascii word in a unicode keyword", "caf", {"CAF\u00c9"}, true},
      {"unicode word in an ascii keyword", "\u00e9", {"e"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every expression in the table must parse, so a parse failure stops the case instead of being
    // read as a non-match.
    auto expr = parse_keyword_expr(c.text);
    ASSERT_TRUE(expr.has_value());
    EXPECT_EQ(expr_matches(*expr, c.keywords), c.want);
  }
}

TEST(UnicodeCaseTest, Lower) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"ascii", "ABC_def", "abc_def"},
      {"latin", "\u00c4\u00d6\u00dc\u00df", "\u00e4\u00f6\u00fc\u00df"},
      {"capital sharp s", "\u1e9e", "\u00df"},
      {"cyrillic", "\u041f\u0420\u0418", "\u043f\u0440\u0438"},
      {"lone sigma", "\u03a3", "\u03c3"},
      {"final sigma before a mark-free end", "\u0391\u03a3", "\u03b1\u03c2"},
      {"sigma before a letter", "\u0391\u03a3\u0391", "\u03b1\u03c3\u03b1"},
      {"sigma after an ignorable", "\u0391.\u03a3", "\u03b1.\u03c2"},
      {"dotted capital I", "\u0130", "i\u0307"},
      {"deseret", "\U00010400", "\U00010428"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unicode_to_lower(c.text), c.want);
  }
}

}  // namespace
}  // namespace varnoset::core
