#include "engine/core/sys/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/core/base/text.h"
#include "engine/core/sys/fd.h"

namespace varnoset::core {

Result<std::string, ReadRefusal> read_regular_file(const std::filesystem::path& path,
                                                   std::uint64_t max_bytes) {
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one for ever. It changes
  // nothing for the regular file that is then read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    const bool missing = errno == ENOENT || errno == ENOTDIR;
    return unexpected(
        ReadRefusal{missing ? ReadRefusal::Kind::Missing : ReadRefusal::Kind::Unreadable, 0});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return unexpected(ReadRefusal{ReadRefusal::Kind::Unreadable, 0});
  }
  if (!S_ISREG(st.st_mode)) {
    return unexpected(ReadRefusal{ReadRefusal::Kind::NotRegular, 0});
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) {
    return unexpected(ReadRefusal{ReadRefusal::Kind::TooLarge, max_bytes});
  }
  std::string text;
  // One byte more than the size: reading 0 there confirms the end without a second buffer.
  text.resize(static_cast<std::size_t>(size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == text.size()) {
      if (text.size() > max_bytes) {
        return unexpected(ReadRefusal{ReadRefusal::Kind::TooLarge, max_bytes});
      }
      text.resize(static_cast<std::size_t>(
          std::min<std::uint64_t>(static_cast<std::uint64_t>(text.size()) * 2, max_bytes + 1)));
    }
    ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return unexpected(ReadRefusal{ReadRefusal::Kind::Unreadable, 0});
    }
    if (n == 0) {
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  if (filled > max_bytes) {
    return unexpected(ReadRefusal{ReadRefusal::Kind::TooLarge, max_bytes});
  }
  text.resize(filled);
  return text;
}

std::optional<std::string> refusal_note(const std::filesystem::path& path,
                                        const ReadRefusal& refusal) {
  switch (refusal.kind) {
    case ReadRefusal::Kind::Missing:
    case ReadRefusal::Kind::Unreadable:
      return std::nullopt;
    case ReadRefusal::Kind::NotRegular:
      return format("warning: ignoring {} — not a regular file", path.native());
    case ReadRefusal::Kind::TooLarge:
      return format("warning: ignoring {} — larger than {} bytes", path.native(),
                    refusal.max_bytes);
  }
  return std::nullopt;
}

}  // namespace varnoset::core
