#include "engine/core/run/modules_file.h"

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

Result<TempFileGuard, IoError> write_modules_file(const std::filesystem::path& dir, std::string_view text) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    const std::uint64_t n = g_modules_file_counter.fetch_add(1);
    const auto path = dir / format("varnoset-modules-{}-{}.txt", ::getpid(), n);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) {
        continue;
      }
      // Named in full: a TMPDIR that is missing or not writable shows here first.
      return unexpected(
          IoError::from_errno(errno).about(format("cannot create {}", path.string())));
    }
    TempFileGuard guard(path);
    VARNOSET_TRY(write_all(fd.get(), text.data(), text.size()));
    return guard;
  }
  return unexpected(IoError::from_errno(EEXIST));
}

}  // namespace varnoset::core
