// Reading a file the project may ship or anyone may plant (the state file, the safe-set cache, an
// outcome-cache entry) without trusting what it is: only a regular file is read, never more than a
// cap, and opening never blocks, so a FIFO, a device or a directory in its place reads as absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/core/base/result.h"

namespace varnoset::core {

// Why a file was not read.
struct ReadRefusal {
  enum class Kind {
    Missing,     // no such file
    Unreadable,  // open or read failed (permissions, I/O)
    NotRegular,  // a FIFO, a device, a directory, a socket
    TooLarge,    // more bytes than the cap
  };
  Kind kind = Kind::Missing;
  std::uint64_t max_bytes = 0;  // TooLarge: the cap
};

// The whole content of `path` when it is (or a symbolic link leads to) a regular file of at most
// `max_bytes` bytes. The size is checked before and while reading, so a file that grows meanwhile
// is refused rather than read without bound.
Result<std::string, ReadRefusal> read_regular_file(const std::filesystem::path& path,
                                                   std::uint64_t max_bytes);

// The warning for a refusal the user should hear about: "warning: ignoring {} — not a regular
// file" or "warning: ignoring {} — larger than {} bytes"; nothing for a missing or unreadable file,
// which reads as absent without a word, as it always has.
std::optional<std::string> refusal_note(const std::filesystem::path& path,
                                        const ReadRefusal& refusal);

}  // namespace varnoset::core
