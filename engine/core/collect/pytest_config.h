// The project's pytest configuration as pytest itself finds and reads it: the first of pytest.ini,
// .pytest.ini, pyproject.toml, tox.ini and setup.cfg that holds pytest's section, in the project
// root or the nearest folder above it; ini values split as a shell splits words, TOML strings and
// arrays as TOML reads them. The collector takes from it which files hold tests and doctests, so
// that it lists what the workers' pytest runs. Plain values, owned by the caller.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnoset::core {

// One value of pytest's section: the text of an ini value or a TOML string, or a TOML array of
// strings.
struct ConfigValue {
  bool is_list = false;
  std::string text;
  std::vector<std::string> list;
};

using ConfigSection = std::map<std::string, ConfigValue, std::less<>>;

struct PytestConfig {
  std::optional<std::filesystem::path> file;  // none when no configuration was found
  ConfigSection values;

  // pytest's reading of an "args" option: a text split as a shell splits it, a list as it stands.
  // Nothing when the key is absent or its text cannot be split (an unclosed quote).
  std::optional<std::vector<std::string>> args(std::string_view key) const;

  // Sets `key` to `text` as "-o key=text" on pytest's command line sets it, over the file's value.
  void override_value(std::string_view key, std::string_view text);
};

// The configuration that applies to `root`, searched upward from it as pytest searches from the
// path it is given; an empty one when none is found.
PytestConfig find_pytest_config(const std::filesystem::path& root);

// The configuration in `file`, as pytest reads a file it is given with "-c": pytest's section of
// an ".ini" file, the "tool:pytest" section of a ".cfg" file, the table of a ".toml" file; no
// values (the file still being the configuration) when it has none or cannot be read.
PytestConfig read_pytest_config_file(const std::filesystem::path& file);

// The options pytest adds to its command line: the configuration's addopts, then the words of
// `env_addopts` (PYTEST_ADDOPTS) when given.
std::vector<std::string> pytest_addopts(const PytestConfig& config, const char* env_addopts);

// Words as a POSIX shell (and Python's shlex.split) splits them: blanks separate, quotes group,
// a backslash escapes. Nothing for an unclosed quote or a trailing backslash.
std::optional<std::vector<std::string>> shell_split(std::string_view text);

// The section `section` of ini `text` as pytest's ini reader sees it (continuation lines joined
// with "\n", comment lines dropped); nothing when the section is absent.
std::optional<ConfigSection> read_ini_section(std::string_view text, std::string_view section);

// pyproject.toml's [tool.pytest.ini_options] table: its string and string-array values (other
// values are left out); nothing when the table is absent.
std::optional<ConfigSection> read_toml_pytest_table(std::string_view text);

}  // namespace varnoset::core
