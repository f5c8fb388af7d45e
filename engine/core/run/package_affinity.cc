/*
 * Picks a lane's next batch by how many packages it shares with the last one, and finds each test
 * file's package chain on disk. chain_of tries every folder prefix of a file. has_package_conftest
 * remembers its answer per folder in known_, so each folder costs at most two stat calls for the
 * finder's lifetime.
 */
#include "engine/core/run/package_affinity.h"

#include <sys/stat.h>

namespace varnoset::core {

std::size_t shared_packages(const PackageChain& a, const PackageChain& b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) {
    ++n;
  }
  return n;
}

std::size_t pick_next_batch(std::span<const PackageChain> queued, const PackageChain* last) {
  std::size_t best = queued.size() - 1;
  if (last == nullptr || last->empty()) {
    return best;
  }
  std::size_t best_shared = shared_packages(queued[best], *last);
  // Scans from the end toward the front and replaces only on a strict gain, so among equal shares
  // the batch nearest the end wins: shares 2, 2, 1 at indices 0, 1, 2 give index 1.
  for (std::size_t i = queued.size() - 1; i-- > 0;) {
    const std::size_t shared = shared_packages(queued[i], *last);
    if (shared > best_shared) {
      best = i;
      best_shared = shared;
    }
  }
  return best;
}

PackageChain PackageFinder::chain_of(std::string_view file) {
  PackageChain chain;
  if (root_.empty()) {
    return chain;
  }
  for (std::size_t slash = file.find('/'); slash != std::string_view::npos;
       slash = file.find('/', slash + 1)) {
    // Each prefix before a slash is a folder: "a/b/t.py" tries "a", then "a/b", which gives the
    // chain its outermost-first order.
    std::string folder(file.substr(0, slash));
    if (has_package_conftest(folder)) {
      chain.push_back(std::move(folder));
    }
  }
  return chain;
}

bool PackageFinder::has_package_conftest(const std::string& folder) {
  auto [it, inserted] = known_.try_emplace(folder, false);
  if (inserted) {
    it->second = is_file(folder, "__init__.py") && is_file(folder, "conftest.py");
  }
  return it->second;
}

bool PackageFinder::is_file(const std::string& folder, const char* name) const {
  struct stat st {};
  const std::filesystem::path path = root_ / folder / name;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace varnoset::core
