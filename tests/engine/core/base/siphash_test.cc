#include "engine/core/base/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace varnoset::core {
namespace {

std::string bytes_0_to(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += static_cast<char>(i);
  }
  return s;
}

// Expected values come from CPython's own string hash, which is SipHash-1-3 and uses the zero key
// when PYTHONHASHSEED=0: hash(b"abc") & (2**64 - 1). The empty input (which CPython maps to 0)
// comes from a separate reference implementation of the algorithm.
TEST(SipHashTest, ZeroKeyDigests) {
  struct Case {
    const char* name;
    std::string input;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"empty", "", 0xd1fba762150c532cULL},
      {"one byte", "a", 0x407448d2b89b1813ULL},
      {"three bytes", "abc", 0xc03bc3a0042630f2ULL},
      {"one full block", "abcdefgh", 0x3f7b849c0b8e35eaULL},
      {"block and tail", "hello, world: fifteen+", 0x01ce227fdd35ee09ULL},
      {"bytes 0..63", bytes_0_to(64), 0x75e05fd5bbc870c6ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(siphash13(c.input), c.want);
  }
}

TEST(SipHashTest, StreamingMatchesOneWrite) {
  std::string input = bytes_0_to(64);
  for (std::size_t cut : {0, 1, 7, 8, 9, 33, 64}) {
    SCOPED_TRACE(cut);
    SipHasher13 hasher;
    hasher.write(std::string_view(input).substr(0, cut));
    hasher.write(std::string_view(input).substr(cut));
    EXPECT_EQ(hasher.finish(), siphash13(input));
  }
}

}  // namespace
}  // namespace varnoset::core
