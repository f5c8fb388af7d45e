/*
 * Tests the content fingerprint: fixed digests, framing of separate writes, and hashing files
 * through a root directory, with a "#2" suffix or "missing" in the suffixed form.
 */
#include "engine/core/collect/fingerprint.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace varnoset::core {
namespace {

std::string hex_of_one_write(std::string_view content) {
  FingerprintHasher hasher;
  hasher.update(content);
  return digest_to_hex(hasher.finish());
}

TEST(FingerprintTest, WorkedValues) {
  EXPECT_EQ(hex_of_one_write(""),
            "21760a6793c09fd216f3f34c0b53d04a549dc50723be584f32ad53e094454e47");
  EXPECT_EQ(hex_of_one_write("abc"),
            "a2f2533c6f395c8c5becf78ec1f35281aabde8e16b6a19d4839fee197a12da68");
}

TEST(FingerprintTest, WritesAreFramed) {
  FingerprintHasher split;
  split.update("ab");
  split.update("c");
  // The same three bytes split across two writes give a different digest, so write boundaries are
  // part of the hash.
  EXPECT_NE(digest_to_hex(split.finish()), hex_of_one_write("abc"));
  FingerprintHasher empty_write;
  empty_write.update("");
  empty_write.update("abc");
  // Even an empty write changes the digest.
  EXPECT_NE(digest_to_hex(empty_write.finish()), hex_of_one_write("abc"));
}

TEST(FingerprintTest, Files) {
  testing::TempDir dir;
  dir.write("empty.py", "");
  dir.write("a.py", "abc");
  dir.write("sub/b.py", "abc");
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::optional<std::string> bare;
    std::string suffixed;
  };
  const std::string abc = "a2f2533c6f395c8c5becf78ec1f35281aabde8e16b6a19d4839fee197a12da68";
  const std::string empty = "21760a6793c09fd216f3f34c0b53d04a549dc50723be584f32ad53e094454e47";
  // Files with the same content hash the same whatever their names; a missing path or a directory
  // gives nullopt, or "missing" in the suffixed form.
  const Case cases[] = {
      {"empty file", "empty.py", empty, empty + "#2"},
      {"relative", "a.py", abc, abc + "#2"},
      {"same content, other name", "sub/b.py", abc, abc + "#2"},
      {"absolute path ignores the root", dir.path() / "a.py", abc, abc + "#2"},
      {"missing", "nope.py", std::nullopt, "missing"},
      {"directory", "sub", std::nullopt, "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For absolute paths the root is set to a directory that does not exist, so a match shows that
    // the root was not used.
    const std::filesystem::path root =
        c.path.is_absolute() ? std::filesystem::path("/nonexistent") : dir.path();
    EXPECT_EQ(hash_file_bytes(root, c.path), c.bare);
    EXPECT_EQ(hash_file_fingerprint(root, c.path), c.suffixed);
  }
}

}  // namespace
}  // namespace varnoset::core
