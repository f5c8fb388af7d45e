/*
 * Decides with fnmatch(3) globs which file names and paths count as test modules or as doctest
 * text files. test_file_rule starts from the configuration's "python_files" list, or from the two
 * default globs when the configuration yields none, and then lets apply_options read the doctest
 * words. read_test_file_rule first reads that configuration and those words for a root. The
 * doctest globs stay "test*.txt" unless some "--doctest-glob" word replaces them.
 */
#include "engine/core/collect/test_file_rule.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "engine/core/collect/pytest_invocation.h"

namespace varnoset::core {

namespace {

bool glob_matches(const std::string& glob, std::string_view name, std::string_view abs_path) {
  if (glob.find('/') == std::string::npos) {
    return ::fnmatch(glob.c_str(), std::string(name).c_str(), 0) == 0;
  }
  // pytest matches a glob holding a separator against the whole absolute path, after "*/".
  std::string pattern = glob.starts_with('/') ? glob : "*/" + glob;
  return ::fnmatch(pattern.c_str(), std::string(abs_path).c_str(), 0) == 0;
}

bool any_matches(const std::vector<std::string>& globs, std::string_view name,
                 std::string_view abs_path) {
  for (const auto& glob : globs) {
    if (glob_matches(glob, name, abs_path)) {
      return true;
    }
  }
  return false;
}

}  // namespace

TestFileRule::TestFileRule() : TestFileRule(std::vector<std::string>{"test_*.py", "*_test.py"}) {}

TestFileRule::TestFileRule(std::vector<std::string> globs)
    : globs_(std::move(globs)), doctest_globs_{"test*.txt"} {}

bool TestFileRule::matches(std::string_view name, std::string_view abs_path) const {
  return name.ends_with(".py") && any_matches(globs_, name, abs_path);
}

bool TestFileRule::is_doctest_text(std::string_view name, std::string_view abs_path) const {
  return doctest_plugin_ && !name.ends_with(".py") && any_matches(doctest_globs_, name, abs_path);
}

bool TestFileRule::needs_path() const {
  auto has_slash = [](const std::string& glob) { return glob.find('/') != std::string::npos; };
  return std::any_of(globs_.begin(), globs_.end(), has_slash) ||
         std::any_of(doctest_globs_.begin(), doctest_globs_.end(), has_slash);
}

void TestFileRule::apply_options(const std::vector<std::string>& words) {
  // Globs named by the words replace the current doctest globs only when at least one appears.
  // Words after "--" are never read.
  std::vector<std::string> globs;
  constexpr std::string_view kGlob = "--doctest-glob";
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (word == "--") {
      break;
    }
    if (word == "--doctest-modules") {
      doctest_modules_ = true;
    } else if (word == kGlob && i + 1 < words.size()) {
      globs.push_back(words[++i]);
    } else if (word.starts_with(kGlob) && word.size() > kGlob.size() && word[kGlob.size()] == '=') {
      globs.emplace_back(word.substr(kGlob.size() + 1));
    } else if ((word == "-p" && i + 1 < words.size() && words[i + 1] == "no:doctest") ||
               word == "-pno:doctest") {
      doctest_plugin_ = false;
      // In the two-word form the index also steps over "no:doctest".
      i += word == "-p" ? 1 : 0;
    }
  }
  if (!globs.empty()) {
    doctest_globs_ = std::move(globs);
  }
  // This is applied after the loop, so "-p no:doctest" cancels "--doctest-modules" whichever of
  // the two comes first.
  doctest_modules_ = doctest_modules_ && doctest_plugin_;
}

TestFileRule read_test_file_rule(const std::filesystem::path& root) {
  PytestInvocation invocation = read_pytest_invocation(root);
  return test_file_rule(invocation.config, invocation.words);
}

TestFileRule test_file_rule(const PytestConfig& config, const std::vector<std::string>& words) {
  auto globs = config.args("python_files");
  // Globs from the configuration replace both default module globs, and the doctest default stays
  // either way.
  TestFileRule rule = globs ? TestFileRule(std::move(*globs)) : TestFileRule();
  rule.apply_options(words);
  return rule;
}

bool may_hold_doctests(std::string_view text) {
  std::size_t pos = 0;
  // A ">>>" counts only when blanks alone separate it from the start of the text or of a line. So
  // "    >>> f()" counts and "x = a >>> b" does not, and the search then resumes three bytes
  // later.
  while ((pos = text.find(">>>", pos)) != std::string_view::npos) {
    std::size_t start = pos;
    while (start > 0 && (text[start - 1] == ' ' || text[start - 1] == '\t')) {
      --start;
    }
    if (start == 0 || text[start - 1] == '\n' || text[start - 1] == '\r') {
      return true;
    }
    pos += 3;
  }
  return false;
}

}  // namespace varnoset::core
