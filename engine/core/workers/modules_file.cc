#include "engine/core/workers/modules_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "engine/core/base/text.h"
#include "engine/core/sys/fd.h"

namespace varnoset::core {
namespace {

std::atomic<std::uint64_t> g_modules_file_counter{0};

// Enough to step over names left by crashed runs of an earlier process with our pid; beyond that
// somebody is squatting on the names on purpose.
constexpr int kMaxNameAttempts = 1000;

}  // namespace

std::string modules_file_text(std::span<const CollectedItem> items) {
  std::vector<std::string_view> parts;
  parts.reserve(items.size());
  for (const CollectedItem& item : items) {
    parts.push_back(node_id_file_part(item.node_id));
  }
  std::sort(parts.begin(), parts.end());
  parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
  std::string text;
  for (std::string_view part : parts) {
    text.append(part);
    text.push_back('\n');
  }
  return text;
}

Result<TempFileGuard, IoError> write_modules_file(const std::filesystem::path& dir,
                                                  std::string_view text) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    const std::uint64_t n = g_modules_file_counter.fetch_add(1);
    const auto path = dir / format("varnoset-modules-{}-{}.txt", ::getpid(), n);
    auto fd = create_locked_file(path, 0600);
    if (!fd) {
      if (fd.error().code == EEXIST) {
        continue;
      }
      // Named in full: a TMPDIR that is missing or not writable shows here first.
      return unexpected(std::move(fd).error().about(format("cannot create {}", path.string())));
    }
    TempFileGuard guard(path);
    VARNOSET_TRY(write_all(fd->get(), text.data(), text.size()));
    // Held for the run: the sweep of another program removes only files whose lock it can take.
    guard.hold_lock(std::move(*fd));
    return guard;
  }
  return unexpected(IoError::from_errno(EEXIST));
}

}  // namespace varnoset::core
