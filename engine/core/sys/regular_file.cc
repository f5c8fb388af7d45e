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
  // The text grows by appending what each read brought into a small buffer, not by reading into
  // a string sized beforehand: sizing a std::string writes zeros to every byte of it first, a
  // whole extra pass over a large file (and the page faults all come before the first read).
  // Room for the expected size plus one byte, so reading nothing more there confirms the end
  // without the text moving.
  std::string text;
  text.reserve(static_cast<std::size_t>(size) + 1);
  constexpr std::size_t kChunk = std::size_t{64} << 10;
  char chunk[kChunk];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, kChunk);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return unexpected(ReadRefusal{ReadRefusal::Kind::Unreadable, 0});
    }
    if (n == 0) {
      break;
    }
    // A file that grew past the cap while read is refused without reading on to its end.
    if (static_cast<std::uint64_t>(text.size()) + static_cast<std::uint64_t>(n) > max_bytes) {
      return unexpected(ReadRefusal{ReadRefusal::Kind::TooLarge, max_bytes});
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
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
