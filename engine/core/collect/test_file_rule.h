// Which files are test files: pytest's "python_files" globs as the project's root configuration
// sets them, or "test_*.py" and "*_test.py" when it sets none. A project that names its tests
// otherwise (a Django-style "tests.py", "check_*.py") would otherwise have tests pytest runs and
// the collector never sees.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnoset::core {

class TestFileRule {
 public:
  // "test_*.py" and "*_test.py".
  TestFileRule();
  explicit TestFileRule(std::vector<std::string> globs) : globs_(std::move(globs)) {}

  // Whether a file's base name marks a test file: it ends in ".py" and some glob matches it
  // (fnmatch(3), no flags).
  bool matches(std::string_view name) const;

  const std::vector<std::string>& globs() const { return globs_; }

 private:
  std::vector<std::string> globs_;
};

// The rule of the project at `root`. Its configuration file is the first of "pytest.ini" (any,
// even without a [pytest] section), "pyproject.toml" with a [tool.pytest.ini_options] table,
// "tox.ini" with [pytest] and "setup.cfg" with [tool:pytest], as pytest picks its ini file. A
// "python_files" the readers below cannot make out, or none, gives the default rule.
TestFileRule read_test_file_rule(const std::filesystem::path& root);

// What the ini forms say: the value of "python_files" in section `section` of `text`, split at
// white space. The outer optional is empty when the section is absent (the file is not the
// configuration); the inner one when the key is absent or unreadable.
std::optional<std::optional<std::vector<std::string>>> python_files_from_ini(std::string_view text,
                                                                            std::string_view section);

// The same for pyproject.toml's [tool.pytest.ini_options]: a string (split at white space) or an
// array of strings, on one line or several.
std::optional<std::optional<std::vector<std::string>>> python_files_from_toml(std::string_view text);

}  // namespace varnoset::core
