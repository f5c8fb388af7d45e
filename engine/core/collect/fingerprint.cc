/*
 * File content fingerprints. read_file_bytes loads a whole file, and FingerprintHasher folds it
 * through four multiply-xor lanes with a length prefix and a terminator. finish() then mixes each
 * lane into eight bytes of a 32-byte digest, written out as 64 hex digits. hash_file_fingerprint
 * turns an unreadable file into the fixed text "missing".
 */
#include "engine/core/collect/fingerprint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>

#include "engine/core/sys/fd.h"

namespace varnoset::core {

namespace {

constexpr std::uint64_t kPrime = 0x100000001b3ULL;

std::uint64_t split_mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::nullopt;
  }
  struct stat st {};
  std::string data;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    // The size is only a reservation hint for regular files; reading still runs until end of file.
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;  // a directory fails here with EISDIR
    }
    if (n == 0) {
      return data;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

void FingerprintHasher::feed(std::uint8_t b) {
  std::uint64_t p = position_;
  // Each lane mixes the byte with a different view of its position, so equal bytes at different
  // offsets change the lanes differently.
  acc_[0] = (acc_[0] ^ ((b ^ p) & 0xff)) * kPrime;
  acc_[1] = (acc_[1] ^ ((b ^ std::rotl(p, 7)) & 0xff)) * kPrime;
  acc_[2] = (acc_[2] ^ ((b ^ (p >> 50)) & 0xff)) * kPrime;
  acc_[3] = (acc_[3] ^ ((b ^ (p >> 43)) & 0xff)) * kPrime;
  position_ = p + 1;
}

void FingerprintHasher::update(std::string_view bytes) {
  std::uint64_t length = bytes.size();
  // An 8-byte little-endian length prefix and a closing 0xff make segment boundaries count:
  // update("ab") then update("c") differs from update("a") then update("bc").
  for (int i = 0; i < 8; ++i) {
    feed(static_cast<std::uint8_t>(length >> (8 * i)));
  }
  for (char c : bytes) {
    feed(static_cast<std::uint8_t>(c));
  }
  feed(0xff);
}

Digest FingerprintHasher::finish() const {
  // The total count of bytes fed is mixed into every lane; an empty update alone feeds 9 bytes.
  std::uint64_t m = position_ * kPrime;
  Digest digest{};
  for (int lane = 0; lane < 4; ++lane) {
    std::uint64_t x = split_mix(acc_[lane] + m);
    for (int i = 0; i < 8; ++i) {
      digest[static_cast<std::size_t>(lane * 8 + i)] = static_cast<std::uint8_t>(x >> (8 * i));
    }
  }
  return digest;
}

std::string digest_to_hex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (std::uint8_t b : digest) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

std::optional<std::string> hash_file_bytes(const std::filesystem::path& root,
                                           const std::filesystem::path& path) {
  // With std::filesystem's operator/, an absolute path replaces root, so root is ignored in that
  // case.
  auto content = read_file_bytes(root / path);
  if (!content) {
    return std::nullopt;
  }
  FingerprintHasher hasher;
  hasher.update(*content);
  return digest_to_hex(hasher.finish());
}

std::string hash_file_fingerprint(const std::filesystem::path& root,
                                  const std::filesystem::path& path) {
  auto hex = hash_file_bytes(root, path);
  // Absent, unreadable and directory paths all give "missing", which never equals a 64-digit hex
  // text followed by the suffix.
  return hex ? *hex + "#2" : "missing";
}

}  // namespace varnoset::core
