#include "engine/daemon_lib/state/tree_fingerprint.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "engine/core/base/text.h"
#include "engine/core/collect/regex_collector.h"
#include "engine/core/collect/test_file_rule.h"
#include "engine/core/sys/fd.h"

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

// Whether the conftest.py in `directory` has a collector of its own: then any file at or below that
// folder may be a test file to pytest, whatever its name.
bool has_own_collector(const std::filesystem::path& directory) {
  auto text = read_whole_file(directory / "conftest.py");
  return text && text->find("pytest_collect_file") != std::string::npos;
}

// A file the walk does not count, with what stat(2) said of it and whether a conftest at or above
// its folder collects files itself.
using OtherFileVisitor = std::function<void(std::string_view relative, std::string_view name,
                                            const std::filesystem::path& path,
                                            const struct stat& followed, bool under_collector)>;

void walk(const std::filesystem::path& directory, std::string_view relative_dir,
          const TreeFileVisitor& visit, const OtherFileVisitor* other, bool under_collector) {
  if (other != nullptr && !under_collector) {
    under_collector = has_own_collector(directory);
  }
  for (const auto& name : sorted_entry_names(directory)) {
    std::filesystem::path path = directory / name;
    std::string relative = relative_dir.empty() ? name : std::string(relative_dir) + "/" + name;
    struct stat followed {};
    bool found = ::stat(path.c_str(), &followed) == 0;
    if (found && S_ISDIR(followed.st_mode)) {
      if (!core::is_skipped_dir(name)) {
        walk(path, relative, visit, other, under_collector);
      }
      continue;
    }
    if (!is_counted_file(name)) {
      if (found && other != nullptr) {
        (*other)(relative, name, path, followed, under_collector);
      }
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

void hash_counted_file(std::string_view relative, const FileStamp& stamp, std::string& input,
                       core::SipHasher13& hasher) {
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
}

}  // namespace

void walk_tree_files(const std::filesystem::path& directory, std::string_view relative_dir,
                     const TreeFileVisitor& visit) {
  walk(directory, relative_dir, visit, nullptr, false);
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
    hash_counted_file(relative, stamp, input, hasher);
  });
}

std::uint64_t tree_fingerprint(const std::filesystem::path& root) {
  core::SipHasher13 hasher;
  std::string input;
  // Besides the counted files, what else pytest's collection may take: by name and stamp, the text
  // files the project's own doctest globs name; by name alone, every other file (but hidden ones,
  // an editor's) below a conftest that collects files itself. A new or removed one changes what
  // pytest collects; an edit of one that its collection read is the warm image's input already.
  const core::TestFileRule rule = core::read_test_file_rule(root);
  const OtherFileVisitor other = [&](std::string_view relative, std::string_view name,
                                     const std::filesystem::path& path, const struct stat& followed,
                                     bool under_collector) {
    bool doctest = rule.is_doctest_text(name, path.native());
    if (!doctest && (!under_collector || name.starts_with("."))) {
      return;
    }
    input.clear();
    input.push_back(doctest ? '\x01' : '\x02');
    input.append(relative);
    append_le(input, relative.size(), 8);
    if (doctest) {
      append_le(input, static_cast<std::uint64_t>(followed.st_size), 8);
      append_le(input, static_cast<std::uint64_t>(followed.st_mtim.tv_sec), 8);
      append_le(input, static_cast<std::uint32_t>(followed.st_mtim.tv_nsec), 4);
    }
    hasher.write(input);
  };
  walk(
      root, "",
      [&](std::string_view relative, const FileStamp& stamp) {
        hash_counted_file(relative, stamp, input, hasher);
      },
      &other, false);
  return hasher.finish();
}

}  // namespace varnoset::daemon
