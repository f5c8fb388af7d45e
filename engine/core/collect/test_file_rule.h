// Which files hold tests: pytest's "python_files" globs as the project's configuration sets them
// ("test_*.py" and "*_test.py" when it sets none), and the files pytest collects doctests from:
// text files matching "--doctest-glob" ("test*.txt" by default) and, under "--doctest-modules",
// every Python module. A project that names its tests otherwise (a Django-style "tests.py",
// "tests/check_*.py") would otherwise have tests pytest runs and the collector never sees.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/collect/pytest_config.h"

namespace varnoset::core {

class TestFileRule {
 public:
  // "test_*.py" and "*_test.py", and doctests in "test*.txt" files.
  TestFileRule();
  explicit TestFileRule(std::vector<std::string> globs);

  // Whether a file is a test module: its name ends in ".py" and some glob matches it. A glob
  // without "/" matches the base name `name`; one with "/" matches the end of the file's absolute
  // path `abs_path`, as pytest matches it (fnmatch(3), no flags, so "*" crosses "/").
  bool matches(std::string_view name, std::string_view abs_path) const;
  bool matches(std::string_view name) const { return matches(name, name); }

  // Whether a file that is not a Python module may hold doctests pytest collects: some doctest
  // glob matches it, by the same rule as above.
  bool is_doctest_text(std::string_view name, std::string_view abs_path) const;

  // Whether pytest collects the doctests of every Python module ("--doctest-modules").
  bool doctest_modules() const { return doctest_modules_; }

  // Whether pytest's doctest plugin is on ("-p no:doctest" turns it off).
  bool doctest_plugin() const { return doctest_plugin_; }

  // Whether some glob holds "/", so that matching needs the file's absolute path at all.
  bool needs_path() const;

  const std::vector<std::string>& globs() const { return globs_; }
  const std::vector<std::string>& doctest_globs() const { return doctest_globs_; }

  // Reads pytest's doctest options from its command-line words (the configuration's addopts and
  // PYTEST_ADDOPTS): "--doctest-modules", "--doctest-glob" and "-p no:doctest".
  void apply_options(const std::vector<std::string>& words);

 private:
  std::vector<std::string> globs_;
  std::vector<std::string> doctest_globs_;
  bool doctest_modules_ = false;
  bool doctest_plugin_ = true;
};

// The rule of the project at `root`, from the configuration that applies to it (the one "-c" in
// PYTEST_ADDOPTS names, else the one found upward from the root, as pytest finds it) and
// PYTEST_ADDOPTS. A "python_files" that cannot be read, or none,
// gives the default globs.
TestFileRule read_test_file_rule(const std::filesystem::path& root);

// The rule of a configuration already read, with pytest's command-line words `words` (its addopts
// and PYTEST_ADDOPTS).
TestFileRule test_file_rule(const PytestConfig& config, const std::vector<std::string>& words);

// Whether a Python module's text may hold a doctest: some line starts, after blanks, with ">>>".
// A module without one has none for pytest to collect.
bool may_hold_doctests(std::string_view text);

}  // namespace varnoset::core
