#include "engine/daemon_lib/state/dependency.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "engine/core/base/siphash.h"
#include "engine/core/base/text.h"
#include "engine/core/collect/fingerprint.h"
#include "engine/core/collect/pytest_invocation.h"
#include "engine/core/workers/test_environment.h"
#include "engine/daemon_lib/state/files_map.h"

namespace varnoset::daemon {
namespace {

std::filesystem::path full_path(const std::filesystem::path& root, std::string_view path) {
  std::filesystem::path p(path);
  return p.is_absolute() ? p : root / p;
}

// The files a run itself keeps in the project root (the state file, its lock and the temporary
// names of its writes, the daemon's cache folder): no test reads them, and a listing that counted
// them would change with the first save.
bool is_own_file(std::string_view name) {
  return starts_with(name, kStateFileName) || name == ".varnoset-cache";
}

// The folder's entry names but the run's own files, sorted and hashed; "missing" when it cannot
// be listed.
std::string listing_text(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    return std::string(kMissingHash);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != ".." && !is_own_file(name)) {
      names.emplace_back(name);
    }
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  core::FingerprintHasher hasher;
  for (const auto& name : names) {
    hasher.update(name);
  }
  return core::digest_to_hex(hasher.finish());
}

// What the path itself is when it is a symbolic link: the name it holds, which os.readlink gives
// and which a retargeted link changes; empty for anything else.
std::string link_text(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    return {};
  }
  std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
  const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
  target.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return "link " + target + " -> ";
}

// What a check of the path sees: a file's size and modification time, a folder, or something else,
// with its permission bits (os.access) and, for a link, what it names.
std::string check_text(const std::filesystem::path& path) {
  std::string link = link_text(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return link.empty() ? std::string(kMissingHash) : link + std::string(kMissingHash);
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
  if (S_ISDIR(st.st_mode)) {
    return format("{}dir {}", link, std::string(mode));
  }
  if (S_ISREG(st.st_mode)) {
    return format("{}file {} {}.{} {}", link, static_cast<unsigned long long>(st.st_size),
                  static_cast<long long>(st.st_mtim.tv_sec),
                  static_cast<long long>(st.st_mtim.tv_nsec), std::string(mode));
  }
  return format("{}other {}", link, static_cast<unsigned>(st.st_mode & S_IFMT));
}

std::string variable_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) {
    return std::string(kMissingHash);
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(core::siphash13(value)));
  return hex;
}

// A directory of the installation by its entries (a package installed or removed) with the size
// and time of each file among them (a module or .pth file there edited in place), the interpreter
// or a file of it by its size and time.
std::string installation_text(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::string(kMissingHash);
  }
  if (!S_ISDIR(st.st_mode)) {
    return check_text(path);
  }
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    return std::string(kMissingHash);
  }
  std::vector<std::string> entries;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    struct stat own {};
    if (::fstatat(::dirfd(dir), entry->d_name, &own, 0) == 0 && S_ISREG(own.st_mode)) {
      entries.push_back(format("{} {} {}.{}", name, static_cast<unsigned long long>(own.st_size),
                               static_cast<long long>(own.st_mtim.tv_sec),
                               static_cast<long long>(own.st_mtim.tv_nsec)));
    } else {
      entries.emplace_back(name);
    }
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end());
  core::FingerprintHasher hasher;
  for (const auto& entry : entries) {
    hasher.update(entry);
  }
  return "dir " + core::digest_to_hex(hasher.finish());
}

}  // namespace

DependencyKind dependency_kind(std::string_view dep) {
  if (dep.empty()) {
    return DependencyKind::Content;
  }
  switch (dep.front()) {
    case '!':
      return DependencyKind::Unseen;
    case '$':
      return DependencyKind::Variable;
    case '@':
      return DependencyKind::Installation;
    case '?':
      return DependencyKind::Check;
    default:
      return dep.back() == '/' ? DependencyKind::Listing : DependencyKind::Content;
  }
}

std::optional<std::string> dependency_text(const std::filesystem::path& root,
                                           std::string_view dep) {
  switch (dependency_kind(dep)) {
    case DependencyKind::Content:
      return file_hash_text(root, dep);
    case DependencyKind::Listing:
      return listing_text(full_path(root, dep == "./" ? std::string_view(".") : dep));
    case DependencyKind::Check:
      return check_text(full_path(root, dep.substr(1)));
    case DependencyKind::Variable:
      return variable_text(dep.substr(1));
    case DependencyKind::Installation:
      return installation_text(std::filesystem::path(dep.substr(1)));
    case DependencyKind::Unseen:
      break;
  }
  return std::nullopt;
}

std::vector<std::string> outside_config_files(const std::filesystem::path& root) {
  const core::PytestInvocation invocation = core::read_pytest_invocation(root);
  if (!invocation.config.file) {
    return {};
  }
  const std::filesystem::path file = invocation.config.file->lexically_normal();
  for (auto name : kConfigFileNames) {
    if (file == (root / name).lexically_normal()) {
      return {};
    }
  }
  return {file.string()};
}

std::map<std::string, std::string> environment_entries(
    const std::vector<std::string>& installation) {
  std::map<std::string, std::string> entries;
  for (auto& [name, digest] : core::env_fingerprint()) {
    entries.emplace("$" + name, std::move(digest));
  }
  for (const auto& path : installation) {
    entries.emplace("@" + path, installation_text(std::filesystem::path(path)));
  }
  return entries;
}

std::string installation_digest(const PersistedState& state,
                                const std::vector<std::string>& installation) {
  std::set<std::string> keys;
  for (const auto& path : installation) {
    keys.insert("@" + path);
  }
  for (const auto& [key, text] : state.files) {
    if (dependency_kind(key) == DependencyKind::Installation) {
      keys.insert(key);
    }
  }
  core::FingerprintHasher hasher;
  for (const auto& key : keys) {
    hasher.update(key);
    hasher.update(installation_text(std::filesystem::path(key.substr(1))));
  }
  return core::digest_to_hex(hasher.finish());
}

std::vector<std::string> environment_changes(const PersistedState& state,
                                             const std::set<std::string>& changed) {
  core::EnvFingerprint recorded;
  bool any = false;
  for (const auto& [key, text] : state.files) {
    auto kind = dependency_kind(key);
    if (kind == DependencyKind::Variable) {
      recorded.emplace(key.substr(1), text);
      any = true;
    } else if (kind == DependencyKind::Installation) {
      any = true;
    }
  }
  if (!any) {
    if (state.tests.empty()) {
      return {};
    }
    return {std::string(kEnvironmentUnknown)};
  }
  std::vector<std::string> changes;
  for (auto& name : core::env_differences(core::env_fingerprint(), recorded)) {
    changes.push_back("$" + name);
  }
  for (const auto& path : changed) {
    if (dependency_kind(path) == DependencyKind::Installation) {
      changes.push_back(path.substr(1));
    }
  }
  return changes;
}

std::string environment_note(const std::vector<std::string>& changes) {
  if (changes.size() == 1 && changes.front() == kEnvironmentUnknown) {
    return "the recorded outcomes are not replayed — the environment they were taken under was "
           "not recorded";
  }
  constexpr std::size_t kShown = 5;
  std::string listed;
  for (std::size_t i = 0; i < changes.size() && i < kShown; ++i) {
    listed += (i == 0 ? "" : ", ") + changes[i];
  }
  if (changes.size() > kShown) {
    listed += format(" and {} more", changes.size() - kShown);
  }
  return format(
      "the recorded outcomes are not replayed — the environment changed since they were taken: {}",
      listed);
}

}  // namespace varnoset::daemon
