/*
 * SipHash-1-3 over a byte stream. Bytes gather little-endian into 64-bit words, and each full word
 * goes through one compression round. finish() mixes in the last partial word and the length, then
 * runs three finalisation rounds.
 */
#include "engine/core/base/siphash.h"

#include <bit>

namespace varnoset::core {

namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  // One SipRound: add, rotate and xor steps over the four state words.
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

}  // namespace

// k0 is mixed into v0 and v2, and k1 into v1 and v3.
SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1) {
  v0_ ^= k0;
  v1_ ^= k1;
  v2_ ^= k0;
  v3_ ^= k1;
}

void SipHasher13::compress(std::uint64_t m) {
  State s{v0_, v1_, v2_, v3_};
  s.v3 ^= m;
  s.round();
  s.v0 ^= m;
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHasher13::write(std::string_view bytes) {
  length_ += bytes.size();
  for (char c : bytes) {
    // Byte j of the pending word lands in bits 8j to 8j+7, so the tail fills little-endian across
    // separate writes.
    tail_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(c)) << (8 * tail_bytes_);
    if (++tail_bytes_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_bytes_ = 0;
    }
  }
}

std::uint64_t SipHasher13::finish() const {
  // The shift keeps only the low byte of the length, so 300 bytes put 300 mod 256 = 44 in the top
  // byte.
  std::uint64_t b = (length_ << 56) | tail_;
  // Works on a copy of the state, so writing can go on after finish() and finish() can be called
  // again.
  State s{v0_, v1_, v2_, v3_};
  s.v3 ^= b;
  s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(std::string_view bytes) {
  SipHasher13 hasher;
  hasher.write(bytes);
  return hasher.finish();
}

}  // namespace varnoset::core
