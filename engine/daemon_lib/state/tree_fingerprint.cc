#include "engine/daemon_lib/state/tree_fingerprint.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "engine/core/base/text.h"
#include "engine/core/collect/regex_collector.h"

namespace varnoset::daemon {
namespace {

constexpr std::array<std::string_view, 5> kConfigNames = {"tox.ini", "setup.cfg", "pytest.ini",
                                                          ".pytest.ini", "pyproject.toml"};

// Python files, pytest's configuration files, and text files of pytest's default doctest glob
// ("test*.txt"): a new or edited one changes what a collection finds.
bool is_counted_file(std::string_view name) {
  return ends_with(name, ".py") ||
         std::find(kConfigNames.begin(), kConfigNames.end(), name) != kConfigNames.end() ||
         (name.starts_with("test") && ends_with(name, ".txt"));
}

std::vector<std::string> sorted_entry_names(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  ::closedir(dir);
  // std::string compares as unsigned bytes: a name sorts before its extensions.
  std::sort(names.begin(), names.end());
  return names;
}

void append_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
}

}  // namespace

void walk_tree_files(const std::filesystem::path& directory, std::string_view relative_dir,
                     const TreeFileVisitor& visit) {
  for (const auto& name : sorted_entry_names(directory)) {
    std::filesystem::path path = directory / name;
    std::string relative = relative_dir.empty() ? name : std::string(relative_dir) + "/" + name;
    struct stat followed {};
    if (::stat(path.c_str(), &followed) == 0 && S_ISDIR(followed.st_mode)) {
      if (!core::is_skipped_dir(name)) {
        walk_tree_files(path, relative, visit);
      }
      continue;
    }
    if (!is_counted_file(name)) {
      continue;
    }
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) {
      continue;
    }
    FileStamp stamp;
    stamp.size = static_cast<std::uint64_t>(own.st_size);
    stamp.mtime_sec = static_cast<std::int64_t>(own.st_mtim.tv_sec);
    stamp.mtime_nsec = static_cast<std::uint32_t>(own.st_mtim.tv_nsec);
    visit(relative, stamp);
  }
}

void hash_tree_entries(const std::filesystem::path& directory, const std::filesystem::path& root,
                       core::SipHasher13& hasher) {
  // The walk below starts at the root, so every visited path has the root as its prefix and its
  // components are exactly the names the walk joined.
  std::string relative_dir;
  std::error_code ec;
  auto rel = std::filesystem::relative(directory, root, ec);
  if (!ec && rel != ".") {
    relative_dir = rel.generic_string();
  }
  std::string input;
  walk_tree_files(directory, relative_dir, [&](std::string_view relative, const FileStamp& stamp) {
    input.clear();
    std::uint64_t total = 0;
    std::size_t start = 0;
    while (start <= relative.size()) {
      auto slash = relative.find('/', start);
      auto end = slash == std::string_view::npos ? relative.size() : slash;
      auto piece = relative.substr(start, end - start);
      if (piece != ".") {
        input.append(piece);
        total += piece.size();
      }
      if (slash == std::string_view::npos) {
        break;
      }
      start = slash + 1;
    }
    append_le(input, total, 8);
    append_le(input, stamp.size, 8);
    if (stamp.mtime_sec) {
      append_le(input, static_cast<std::uint64_t>(*stamp.mtime_sec), 8);
      append_le(input, stamp.mtime_nsec, 4);
    }
    hasher.write(input);
  });
}

std::uint64_t tree_fingerprint(const std::filesystem::path& root) {
  core::SipHasher13 hasher;
  hash_tree_entries(root, root, hasher);
  return hasher.finish();
}

}  // namespace varnoset::daemon
