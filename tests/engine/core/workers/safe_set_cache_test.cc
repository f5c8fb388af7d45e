/*
 * Exercises the safe-set cache, a map from module path to a hash string and a safe flag, kept as
 * compact JSON in .varnoset-subinterp.json inside a directory. Serialization is checked byte for
 * byte. Parsing is checked for the shapes it accepts and the error texts it gives. Loading is
 * checked to turn every problem into an empty cache. Saving is checked to replace the file whole,
 * to keep the old file when it fails, to refuse a symbolic link and to keep permission bits.
 */
#include "engine/core/workers/safe_set_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace varnoset::core {
namespace {

namespace fs = std::filesystem;
using varnoset::testing::read_file;
using varnoset::testing::TempDir;

// A 64-character hash part; entries join it with "#2" or use "missing" as the hash string instead.
const std::string kHex(64, 'a');

TEST(SafeSetCacheTest, WritesCompactEntriesInBytewiseOrder) {
  struct Case {
    const char* name;
    SafeModuleMap entries;
    std::string expected;
  };
  // Bytewise order puts "tests/Test_a.py" before "tests/test_b.py" because 'T' (0x54) sorts before
  // 't' (0x74), and it puts "é.py" last because its first byte 0xC3 is above every ASCII byte.
  const Case cases[] = {
      {"empty cache", {}, R"({"entries":{}})"},
      {"bytewise order, hash then safe",
       {{"tests/test_b.py", {kHex + "#2", false}},
        {"tests/Test_a.py", {"missing", true}},
        {"\xc3\xa9.py", {"h", true}}},
       R"({"entries":{"tests/Test_a.py":{"hash":"missing","safe":true},"tests/test_b.py":{"hash":")" +
           kHex + R"(#2","safe":false},"é.py":{"hash":"h","safe":true}}})"},
      {"escapes quotes and controls",
       {{"a\"b\n.py", {"h", false}}},
       R"({"entries":{"a\"b\n.py":{"hash":"h","safe":false}}})"},
      // A path that is not UTF-8 must not make the whole file unreadable for the next run.
      {"ill-formed UTF-8 becomes U+FFFD",
       {{"bad\xff.py", {"h", true}}},
       R"({"entries":{"bad�.py":{"hash":"h","safe":true}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every serialized text must parse back, including the one where U+FFFD has replaced the bad
    // byte, so the output stays readable on the next run.
    const std::string text = serialize_safe_set_cache({c.entries});
    EXPECT_EQ(text, c.expected);
    EXPECT_TRUE(parse_safe_set_cache(text).has_value());
  }
}

TEST(SafeSetCacheTest, ReadsObjectAndArrayForms) {
  const SafeModuleMap expected = {{"a.py", {kHex + "#2", true}}, {"b.py", {"missing", false}}};
  struct Case {
    const char* name;
    std::string text;
  };
  // A record may be an object with hash and safe in any order, or a [hash, safe] array. The cache
  // may be an object holding entries, or a one-element array holding the map itself.
  const Case cases[] = {
      {"object form", R"({"entries":{"a.py":{"hash":")" + kHex +
                          R"(#2","safe":true},"b.py":{"hash":"missing","safe":false}}})"},
      {"entries as two-element arrays",
       R"({"entries":{"a.py":[")" + kHex + R"(#2",true],"b.py":["missing",false]}})"},
      {"cache as a one-element array, keys in any order, unknown keys skipped",
       R"([{"b.py":{"safe":false,"hash":"missing","note":[1,{"x":null}]},"a.py":[")" + kHex +
           R"(#2",true]}])"},
      {"unknown top-level key skipped",
       R"({"version":3,"entries":{"a.py":[")" + kHex + R"(#2",true],"b.py":["missing",false]}})"},
      {"a module named twice keeps the later value",
       R"({"entries":{"a.py":["old",false],"b.py":["missing",false],"a.py":[")" + kHex +
           R"(#2",true]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cache = parse_safe_set_cache(c.text);
    // Printing the error on failure shows which text was refused and why.
    ASSERT_TRUE(cache.has_value()) << cache.error();
    EXPECT_EQ(cache->entries, expected);
  }
}

TEST(SafeSetCacheTest, RefusesMalformedRecords) {
  struct Case {
    const char* name;
    std::string text;
    std::string error_part;
  };
  // Each error must contain its fragment. The not-JSON case has an empty fragment, which matches
  // any error text, so that case only requires a failure.
  const Case cases[] = {
      {"entries missing", R"({"other":{}})", "missing field `entries`"},
      {"entries twice", R"({"entries":{},"entries":{}})", "duplicate field `entries`"},
      {"cache of the wrong type", R"("x")", "expected struct SafeSetCache"},
      {"map of the wrong type", R"({"entries":[]})", "expected a map"},
      {"safe missing", R"({"entries":{"a.py":{"hash":"h"}}})", "missing field `safe`"},
      {"hash twice", R"({"entries":{"a.py":{"hash":"h","hash":"h","safe":true}}})",
       "duplicate field `hash`"},
      {"safe not a boolean", R"({"entries":{"a.py":{"hash":"h","safe":1}}})", "expected a boolean"},
      {"record of the wrong type", R"({"entries":{"a.py":true}})", "expected struct SafeModule"},
      {"array too short", R"({"entries":{"a.py":["h"]}})", "struct SafeModule with 2 elements"},
      {"array too long", R"({"entries":{"a.py":["h",true,1]}})", "invalid length 3"},
      {"not JSON", R"({"entries":)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cache = parse_safe_set_cache(c.text);
    ASSERT_FALSE(cache.has_value());
    EXPECT_NE(cache.error().find(c.error_part), std::string::npos) << cache.error();
  }
}

// Loading never reports an error. A missing, empty, truncated or wrongly shaped file each gives an
// empty cache.
TEST(SafeSetCacheTest, LoadTreatsEveryProblemAsAnEmptyCache) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
  };
  const Case cases[] = {
      {"no file", nullptr},
      {"empty file", ""},
      {"truncated", R"({"entries":{"a.py":["h",tr)"},
      {"wrong shape", R"({"entries":{"a.py":["h"]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case keeps one case's file out of the next.
    TempDir dir;
    if (c.text != nullptr) {
      dir.write(".varnoset-subinterp.json", c.text);
    }
    EXPECT_TRUE(load_safe_set_cache(dir.path()).entries.empty());
  }
}

TEST(SafeSetCacheTest, SaveThenLoadGivesTheSameVerdicts) {
  TempDir dir;
  const SafeSetCache cache{{{"a.py", {kHex + "#2", true}}, {"sub/b.py", {"missing", false}}}};
  ASSERT_TRUE(save_safe_set_cache(dir.path(), cache).has_value());
  // The path is always the directory joined with the fixed file name.
  EXPECT_EQ(safe_set_cache_path(dir.path()), dir.path() / ".varnoset-subinterp.json");
  // The file holds exactly the serializer's output, with nothing added around it.
  EXPECT_EQ(read_file(dir.path() / ".varnoset-subinterp.json"), serialize_safe_set_cache(cache));
  EXPECT_EQ(load_safe_set_cache(dir.path()), cache);

  // Rewriting replaces the file whole and leaves no temporary file behind.
  ASSERT_TRUE(save_safe_set_cache(dir.path(), SafeSetCache{}).has_value());
  // Saving an empty cache writes the same text the "empty cache" case expects.
  EXPECT_EQ(read_file(dir.path() / ".varnoset-subinterp.json"), R"({"entries":{}})");
  // A single directory entry means only the cache file is left, with no temporary file from the
  // rewrite.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(SafeSetCacheTest, FailedSaveKeepsThePreviousFile) {
  TempDir dir;
  const SafeSetCache before{{{"a.py", {"missing", true}}}};
  ASSERT_TRUE(save_safe_set_cache(dir.path(), before).has_value());
  // A directory in the cache file's place makes the final rename fail (the tests may run as root,
  // so permissions cannot be used): nothing of it may be lost, and no temporary file stays behind.
  fs::create_directory(dir.path() / "cache-as-dir");
  fs::create_directory(dir.path() / "cache-as-dir" / ".varnoset-subinterp.json");
  fs::create_directory(dir.path() / "cache-as-dir" / ".varnoset-subinterp.json" / "keep");
  // The cache file's name is taken by a non-empty directory, so this save must fail.
  auto over_dir = save_safe_set_cache(dir.path() / "cache-as-dir", before);
  EXPECT_FALSE(over_dir.has_value());
  // The surviving keep directory shows the failed save deleted nothing that stood in its way.
  EXPECT_TRUE(fs::is_directory(dir.path() / "cache-as-dir" / ".varnoset-subinterp.json" / "keep"));
  // The one entry left is the blocking directory, so the temporary file was removed after the
  // failure.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(dir.path() / "cache-as-dir"), fs::directory_iterator()),
      1);

  // The first cache, saved in the outer directory, still loads unchanged.
  EXPECT_EQ(load_safe_set_cache(dir.path()), before);
}

// A project may ship the cache's name as a link to a file it keeps (NOTES.md): the link and its
// target stay as they are. A plain file keeps its permission bits when rewritten.
TEST(SafeSetCacheTest, SaveNeverWritesThroughASymbolicLinkAndKeepsPermissions) {
  TempDir dir;
  const auto notes = dir.write("NOTES.md", "# notes\n");
  // The link target is relative, so it resolves to NOTES.md in the same directory.
  fs::create_symlink("NOTES.md", dir.path() / ".varnoset-subinterp.json");
  auto through_link = save_safe_set_cache(dir.path(), SafeSetCache{{{"a.py", {"missing", false}}}});
  ASSERT_FALSE(through_link.has_value());
  // The refusal has its own kind, IsLink, which a caller can tell apart from other write failures.
  EXPECT_EQ(through_link.error().kind, WriteError::Kind::IsLink);
  // symlink_status inspects the link itself, whereas status would follow it to NOTES.md.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.path() / ".varnoset-subinterp.json")));
  EXPECT_EQ(read_file(notes), "# notes\n");

  // Removing the link clears the way for a plain file with the same name.
  fs::remove(dir.path() / ".varnoset-subinterp.json");
  const auto target = dir.write(".varnoset-subinterp.json", "{}");
  // Mode 0640 is set so the check below can tell whether the rewrite carried the old file's bits
  // over.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(
      save_safe_set_cache(dir.path(), SafeSetCache{{{"a.py", {"missing", false}}}}).has_value());
  EXPECT_EQ(read_file(target), R"({"entries":{"a.py":{"hash":"missing","safe":false}}})");
  // Masking with perms::all keeps only the nine permission bits before comparing.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

}  // namespace
}  // namespace varnoset::core
