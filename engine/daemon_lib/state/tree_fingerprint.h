// The tree fingerprint: one 64-bit hash over the names, sizes and modification times of every
// Python file, test-configuration file and doctest text file below a project root, and the names
// of the files a conftest's own collector may take. It tells the daemon whether its cached
// collection and its warm pool still match the source tree without reading any file's content but
// the conftests'. It lives in memory only; only its equality between two calls matters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "engine/core/base/siphash.h"

namespace varnoset::daemon {

// What the walk records of one counted file: its own size and modification time (of a symbolic
// link, the link's own).
struct FileStamp {
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime_sec;
  std::uint32_t mtime_nsec = 0;

  bool operator==(const FileStamp&) const = default;
};

// Called for each counted file, in walk order, with its path relative to the root ("/"-joined).
using TreeFileVisitor = std::function<void(std::string_view relative, const FileStamp& stamp)>;

// Walks `directory` (below `root`) depth first in bytewise name order, skipping the fixed list of
// tool and environment directories, and visits every ".py", "tox.ini", "setup.cfg", "pytest.ini"
// and "pyproject.toml" file. What cannot be listed or read is left out silently.
void walk_tree_files(const std::filesystem::path& directory, std::string_view relative_dir,
                     const TreeFileVisitor& visit);

// Appends the tree input of `directory` (below `root`): per counted file its path components,
// their total length, its size and modification time, all little-endian.
void hash_tree_entries(const std::filesystem::path& directory, const std::filesystem::path& root,
                       core::SipHasher13& hasher);

// SipHash-1-3 under the zero key of the whole tree input, followed by the files pytest's collection
// may take that the walk above does not count: the text files the project's doctest globs name
// (name, size and time) and, below a folder whose conftest.py has a `pytest_collect_file`, every
// other file but a hidden one (its name only). Never fails.
std::uint64_t tree_fingerprint(const std::filesystem::path& root);

}  // namespace varnoset::daemon
