// pytest runs a package's modules one after another and keeps its package-scoped fixtures set up
// until the first test outside it. A lane that left a package and came back would set them up a
// second time, which pytest never does and which tests that count their set-ups notice. So a lane
// that has just run a module of such a package takes next, among the queued batches, one as deep
// inside the same packages as any: it leaves a package only once nothing of it is queued, and then
// never comes back to it. Between packages (and where there are none) the queue's own order,
// heaviest first, stands.
//
// pytest ties a package fixture to the package whose conftest.py defines it (one defined anywhere
// else lives for the session), so only a folder with both an `__init__.py` and a `conftest.py` can
// hold one, and only such folders bind a lane: elsewhere the heaviest-first order is kept whole.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace varnoset::core {

// The packages with a conftest a test file sits in, outermost first: each folder between the root
// and the file that holds an `__init__.py` and a `conftest.py`, as root-relative "/"-separated
// paths.
using PackageChain = std::vector<std::string>;

// How many packages, counted from the outermost, two chains share.
std::size_t shared_packages(const PackageChain& a, const PackageChain& b);

// The index in `queued` of the batch a lane takes next, the queue being taken from its end: after
// a module whose packages were `last` (null before the lane's first batch), the batch nearest the
// end among those that share the most packages with it; the last batch when none shares any.
// `queued` must not be empty.
std::size_t pick_next_batch(std::span<const PackageChain> queued, const PackageChain* last);

// Finds the package chain of root-relative test files, asking the file system once per folder.
// Not thread-safe: the lanes' queue calls it under its lock.
class PackageFinder {
 public:
  // An empty root finds no packages at all.
  explicit PackageFinder(std::filesystem::path root) : root_(std::move(root)) {}

  PackageChain chain_of(std::string_view file);

 private:
  bool has_package_conftest(const std::string& folder);
  bool is_file(const std::string& folder, const char* name) const;

  std::filesystem::path root_;
  std::unordered_map<std::string, bool> known_;
};

}  // namespace varnoset::core
