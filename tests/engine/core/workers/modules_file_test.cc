/*
 * Tests the modules file. modules_file_text reduces items to their sorted, distinct file parts,
 * one per line. write_modules_file writes that text to a 0600 file whose name carries the pid and
 * a counter; the returned guard removes the file. A second write steps past names that are already
 * taken.
 */
#include "engine/core/workers/modules_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace varnoset::core {
namespace {

// Derives the item's path from its node id through node_id_file_part, as the items under test
// would carry it.
CollectedItem item(const std::string& id) {
  CollectedItem it;
  it.node_id = id;
  it.path = std::string(node_id_file_part(id));
  return it;
}

TEST(ModulesFileTest, TextIsSortedDistinctFileParts) {
  const std::vector<CollectedItem> items = {item("tests/b.py::t"), item("tests/a.py::C::m"),
                                            item("tests/b.py::u"), item("solo")};
  // The two tests/b.py items collapse to one line, and "solo", which has no "::", is its own file
  // part. Each line ends with a newline, and no items give an empty string.
  EXPECT_EQ(modules_file_text(items), "solo\ntests/a.py\ntests/b.py\n");
  EXPECT_EQ(modules_file_text({}), "");
}

TEST(ModulesFileTest, IsPrivateExclusiveAndRemovedByItsGuard) {
  testing::TempDir dir;
  std::filesystem::path first;
  {
    auto guard = write_modules_file(dir.path(), "a.py\n");
    ASSERT_TRUE(guard.has_value()) << guard.error().display();
    first = guard->path();
    EXPECT_EQ(testing::read_file(first), "a.py\n");
    struct stat st {};
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    const std::string prefix = "varnoset-modules-" + std::to_string(::getpid()) + "-";
    EXPECT_TRUE(first.filename().string().starts_with(prefix)) << first;
  }
  // Destroying the guard at the brace removed the file.
  EXPECT_FALSE(std::filesystem::exists(first));

  // Plant a link and a file at the next two names: both are stepped over, neither is followed nor
  // overwritten.
  const std::string stem = first.filename().string();
  // The name's shape is prefix-N.txt. rfind finds the dash before the counter, and stoull stops at
  // ".txt". For "varnoset-modules-42-7.txt", n is 7: names 8 and 9 are planted, and the next write
  // must land on 10.
  const std::size_t dash = stem.rfind('-');
  const std::uint64_t n = std::stoull(stem.substr(dash + 1));
  const auto name_for = [&](std::uint64_t k) {
    return dir.path() / (stem.substr(0, dash + 1) + std::to_string(k) + ".txt");
  };
  const auto target = dir.write("target", "keep");
  std::filesystem::create_symlink(target, name_for(n + 1));
  dir.write(name_for(n + 2).filename().string(), "squatter");
  auto guard = write_modules_file(dir.path(), "b.py\n");
  ASSERT_TRUE(guard.has_value());
  // The counter moves past occupied names instead of reusing or replacing them.
  EXPECT_EQ(guard->path(), name_for(n + 3));
  EXPECT_EQ(testing::read_file(target), "keep");
  EXPECT_EQ(testing::read_file(name_for(n + 2)), "squatter");
}

TEST(ModulesFileTest, InMissingDirectoryIsAnError) {
  testing::TempDir dir;
  auto guard = write_modules_file(dir.path() / "missing", "a.py\n");
  ASSERT_FALSE(guard.has_value());
  // A missing directory surfaces as ENOENT; nothing is created elsewhere instead.
  EXPECT_EQ(guard.error().code, ENOENT);
}

}  // namespace
}  // namespace varnoset::core
