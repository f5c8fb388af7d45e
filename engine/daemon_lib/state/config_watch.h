// Test-configuration files: the root's "pyproject.toml", "pytest.ini", "tox.ini" and "setup.cfg",
// and every "conftest.py" on the way from the root to a test file. Pytest reads them before any
// test runs, so a change to one can alter the outcome of every test below it, whether or not the
// test's recorded dependencies name it. The plan and the outcome cache ask here.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/daemon_lib/state/state_file.h"

namespace varnoset::daemon {

// The "conftest.py" files that exist in the directories from the root down to the directory of
// `file_part`, shallowest first ("conftest.py", "tests/conftest.py", ...).
std::vector<std::string> conftest_chain(const std::filesystem::path& root,
                                        std::string_view file_part);

// The present root configuration files, then conftest_chain: what every test of `file_part` reads.
std::vector<std::string> config_dependencies(const std::filesystem::path& root,
                                             std::string_view file_part);

// Which test files a configuration change reaches, decided once per plan. A configuration file
// counts as changed when the state knows it and its hash changed (it is in `changed`), or when it
// exists and the state does not know it (it appeared since the state was saved).
class ConfigChanges {
 public:
  ConfigChanges(std::filesystem::path root, const PersistedState& state,
                const std::set<std::string>& changed);

  // True when a configuration file governing the tests of `file_part` changed.
  bool affects(std::string_view file_part);

 private:
  bool changed_file(const std::string& path) const;
  bool directory_affected(const std::string& directory);

  std::filesystem::path root_;
  const PersistedState& state_;
  const std::set<std::string>& changed_;
  bool root_config_changed_ = false;
  std::map<std::string, bool, std::less<>>
      directories_;  // directory -> a conftest at or above it changed
};

}  // namespace varnoset::daemon
