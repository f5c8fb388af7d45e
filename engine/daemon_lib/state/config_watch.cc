/*
 * Finds which test files a configuration change reaches. conftest_chain and config_dependencies
 * list the configuration files a test file reads, root first. ConfigChanges, built once per plan,
 * checks the root configuration files once in its constructor, then answers affects by walking a
 * test file's directory up to the root and memoising each directory's answer. It holds references
 * to the state and the changed set, so both must outlive it.
 */
#include "engine/daemon_lib/state/config_watch.h"

#include <sys/stat.h>

#include "engine/daemon_lib/state/files_map.h"

namespace varnoset::daemon {
namespace {

// The directories from the root ("") down to the one holding `file_part`.
std::vector<std::string> directory_chain(std::string_view file_part) {
  // For "a/b/t.py" the chain is "", "a", "a/b"; a file at the root gives only "".
  std::vector<std::string> chain = {""};
  std::size_t slash = file_part.find('/');
  while (slash != std::string_view::npos) {
    chain.emplace_back(file_part.substr(0, slash));
    slash = file_part.find('/', slash + 1);
  }
  return chain;
}

std::string conftest_in(const std::string& directory) {
  return directory.empty() ? std::string("conftest.py") : directory + "/conftest.py";
}

bool is_file(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file counts; any stat failure counts as absent.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::vector<std::string> conftest_chain(const std::filesystem::path& root,
                                        std::string_view file_part) {
  std::vector<std::string> found;
  for (const auto& directory : directory_chain(file_part)) {
    auto conftest = conftest_in(directory);
    if (is_file(root / conftest)) {
      found.push_back(std::move(conftest));
    }
  }
  return found;
}

std::vector<std::string> config_dependencies(const std::filesystem::path& root,
                                             std::string_view file_part) {
  auto deps = present_config_files(root);
  auto chain = conftest_chain(root, file_part);
  deps.insert(deps.end(), chain.begin(), chain.end());
  return deps;
}

ConfigChanges::ConfigChanges(std::filesystem::path root, const PersistedState& state,
                             const std::set<std::string>& changed)
    : root_(std::move(root)), state_(state), changed_(changed) {
  for (auto name : kConfigFileNames) {
    std::string path(name);
    struct stat st {};
    bool exists = ::stat((root_ / path).c_str(), &st) == 0;
    // A root configuration file that changed, or that exists but is unknown to the state, marks
    // every test affected; a missing file the state knew counts only if it is in changed.
    if (changed_file(path) || (exists && !state_.files.contains(path))) {
      root_config_changed_ = true;
    }
  }
}

bool ConfigChanges::changed_file(const std::string& path) const { return changed_.contains(path); }

bool ConfigChanges::directory_affected(const std::string& directory) {
  if (auto known = directories_.find(directory); known != directories_.end()) {
    return known->second;
  }
  bool affected = false;
  if (!directory.empty()) {
    auto parent_end = directory.rfind('/');
    // The parent is resolved first, so its memo entry exists before this one; a change above marks
    // every directory below without checking its own conftest.
    affected = directory_affected(
        parent_end == std::string::npos ? std::string() : directory.substr(0, parent_end));
  }
  if (!affected) {
    auto conftest = conftest_in(directory);
    affected =
        changed_file(conftest) || (is_file(root_ / conftest) && !state_.files.contains(conftest));
  }
  directories_.emplace(directory, affected);
  return affected;
}

bool ConfigChanges::affects(std::string_view file_part) {
  if (root_config_changed_) {
    return true;
  }
  auto slash = file_part.rfind('/');
  return directory_affected(
      slash == std::string_view::npos ? std::string() : std::string(file_part.substr(0, slash)));
}

}  // namespace varnoset::daemon
