// FingerprintHasher: the system's 32-byte content digest (four FNV-1a style lanes, each mixing a
// different slice of the running byte position, finished with SplitMix64). Both programs compute
// it identically, so a file hashed by one is recognised as unchanged by the other.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnoset::core {

using Digest = std::array<std::uint8_t, 32>;

class FingerprintHasher {
 public:
  // One framed write: the length as 8 little-endian bytes, the bytes, then 0xff. Every write is
  // framed, so "ab" then "c" differs from "abc".
  void update(std::string_view bytes);

  // The digest of everything written; call once, after the last write.
  Digest finish() const;

 private:
  void feed(std::uint8_t byte);

  std::uint64_t acc_[4] = {0xcbf29ce484222325ULL, 0x0100000001b39e37ULL, 0x84222325cbf29ce4ULL,
                           0x9e3779b97f4a7c15ULL};
  std::uint64_t position_ = 0;
};

// 64 lowercase hex digits.
std::string digest_to_hex(const Digest& digest);

// The bare fingerprint of the file at `path` (joined to `root` unless absolute), read whole and
// hashed in one write; nothing when it cannot be read.
std::optional<std::string> hash_file_bytes(const std::filesystem::path& root,
                                           const std::filesystem::path& path);

// The suffixed form: "{hex}#2", or "missing" when the file cannot be read.
std::string hash_file_fingerprint(const std::filesystem::path& root,
                                  const std::filesystem::path& path);

}  // namespace varnoset::core
