#include "engine/core/sys/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "engine/core/base/text.h"
#include "engine/core/sys/fd.h"

namespace varnoset::core {
namespace {

// Names temporary files; with the process id it keeps two writers from sharing one name.
std::atomic<std::uint64_t> temp_counter{0};

std::filesystem::path write_target(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
    auto target = std::filesystem::canonical(path, ec);
    if (!ec) {
      return target;
    }
  }
  return path;
}

}  // namespace

Result<void, IoError> write_file_atomically(const std::filesystem::path& path,
                                            std::string_view text) {
  const auto target = write_target(path);
  auto temp = target;
  temp += format(".tmp-{}-{}", static_cast<long long>(::getpid()), temp_counter.fetch_add(1));

  struct stat old_stat {};
  const bool had_file = ::stat(target.c_str(), &old_stat) == 0 && S_ISREG(old_stat.st_mode);

  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) {
    return unexpected(IoError::from_errno(errno));
  }
  auto fail = [&](int err) -> Result<void, IoError> {
    fd.reset();
    // The temporary file holds nothing anyone reads; a failed removal only leaves litter.
    (void)::unlink(temp.c_str());
    return unexpected(IoError::from_errno(err));
  };
  if (had_file && ::fchmod(fd.get(), old_stat.st_mode & 07777) != 0) {
    return fail(errno);
  }
  auto written = write_all(fd.get(), text.data(), text.size());
  if (!written) {
    return fail(written.error().code);
  }
  // Flushed before the rename so that a crash right after it cannot leave an empty file in place
  // of the old one.
  if (::fsync(fd.get()) != 0) {
    return fail(errno);
  }
  if (::close(fd.release()) != 0) {
    return fail(errno);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail(errno);
  }
  return {};
}

}  // namespace varnoset::core
