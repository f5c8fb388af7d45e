// SipHash-1-3 (one compression round, three finalisation rounds, 64-bit output) under the all-zero
// 128-bit key. It names the daemon's socket and fingerprints the source tree, so its output must
// stay stable across builds; the key is fixed and public: this is not a keyed MAC here.
#pragma once

#include <cstdint>
#include <string_view>

namespace varnoset::core {

// Streaming: several writes hash like one write of their concatenation.
class SipHasher13 {
 public:
  SipHasher13() = default;
  SipHasher13(std::uint64_t k0, std::uint64_t k1);

  void write(std::string_view bytes);
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);

  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;  // up to 7 pending bytes, little-endian
  std::size_t tail_bytes_ = 0;
  std::uint64_t length_ = 0;  // total bytes written
};

// One-shot digest under the zero key.
std::uint64_t siphash13(std::string_view bytes);

}  // namespace varnoset::core
