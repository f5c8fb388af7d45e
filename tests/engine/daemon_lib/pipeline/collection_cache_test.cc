/*
 * Tests collect_items_cached, which collects a project's test items through a DaemonContext and
 * keeps the list and a collection fingerprint on that context. A later call returns the kept list
 * when the tree's stamps look unchanged. A new file or an edited configuration makes it collect
 * again. A root that cannot be listed fails the call but leaves the kept list and fingerprint in
 * place. rewrite_unnoticed changes a file's content while keeping its length and modification
 * time, so only a collector that reads the content could see the change.
 */
#include "engine/daemon_lib/pipeline/collection_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace varnoset::daemon {
namespace {

using varnoset::testing::TempDir;

// Sets only the root; every other field keeps its default.
DaemonConfig config_for(const TempDir& dir) {
  DaemonConfig c;
  c.root = dir.path().string();
  return c;
}

// Rewrites `relative` with `text` of the same length and puts its old modification time back, so
// only a reader of the content could notice.
void rewrite_unnoticed(const TempDir& dir, const std::string& relative, const std::string& text) {
  auto path = dir.path() / relative;
  struct stat st {};
  // The old stamps are taken before the write, which would replace them.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  dir.write(relative, text);
  // utimensat takes the access time first and the modification time second.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(CollectionCacheTest, AnUnchangedTreeIsNotReadAgain) {
  TempDir dir;
  dir.write("test_a.py", "def test_one():\n    pass\n");
  DaemonContext context(config_for(dir));
  auto first = collect_items_cached(context);
  ASSERT_TRUE(first.has_value());
  // The test and its file's whole-file item.
  ASSERT_EQ(first->size(), 2u);
  // "test_one" and "test_two" have the same length and the old time is restored, so an equal list
  // shows the file was not read again.
  rewrite_unnoticed(dir, "test_a.py", "def test_two():\n    pass\n");
  auto second = collect_items_cached(context);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);

  // A new file changes the tree, so it is collected again: two items per file makes four.
  dir.write("test_b.py", "def test_three():\n    pass\n");
  auto third = collect_items_cached(context);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->size(), 4u);
}

TEST(CollectionCacheTest, AFailedCollectionKeepsTheCachedList) {
  TempDir dir;
  dir.write("p/test_a.py", "def test_one():\n    pass\n");
  DaemonConfig c;
  // The root is a subdirectory, so it can be renamed away while the temporary directory stays.
  c.root = (dir.path() / "p").string();
  DaemonContext context(c);
  ASSERT_TRUE(collect_items_cached(context).has_value());
  auto fingerprint = context.collection_fingerprint;
  // Only a root that cannot be listed fails a collection.
  std::filesystem::rename(dir.path() / "p", dir.path() / "q");
  EXPECT_FALSE(collect_items_cached(context).has_value());
  // A second failing call shows that a failure does not clear the kept list.
  EXPECT_FALSE(collect_items_cached(context).has_value());
  EXPECT_EQ(context.collection_fingerprint, fingerprint);
  ASSERT_TRUE(context.collected_items.has_value());
  // The kept list is still the first collection's two items.
  EXPECT_EQ(context.collected_items->size(), 2u);
}

TEST(CollectionCacheTest, ABadTestFileIsCollectedAsFarAsItCanBe) {
  TempDir dir;
  dir.write("test_a.py", "def test_one():\n    pass\n");
  dir.write("test_bad.py", "x = '\xff'\ndef test_two():\n    pass\n");
  DaemonContext context(config_for(dir));
  auto items = collect_items_cached(context);
  ASSERT_TRUE(items.has_value()) << items.error().display();
  std::vector<std::string> ids;
  for (const auto& item : *items) {
    ids.push_back(item.node_id);
  }
  // Each file's whole-file item comes before its tests, and the files come in path order.
  EXPECT_EQ(ids, (std::vector<std::string>{"test_a.py", "test_a.py::test_one", "test_bad.py",
                                           "test_bad.py::test_two"}));
}

TEST(CollectionCacheTest, AnEditedPythonFilesCollectsAgain) {
  TempDir dir;
  dir.write("pytest.ini", "[pytest]\n");
  dir.write("test_a.py", "def test_one():\n    pass\n");
  dir.write("check_b.py", "def test_two():\n    pass\n");
  DaemonContext context(config_for(dir));
  auto ids = [&] {
    std::vector<std::string> out;
    auto items = collect_items_cached(context);
    EXPECT_TRUE(items.has_value());
    // value_or gives an empty list on failure, so the comparison fails without dereferencing an
    // error.
    for (const auto& item : items.value_or(std::vector<core::CollectedItem>{})) {
      out.push_back(item.node_id);
    }
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"test_a.py", "test_a.py::test_one"}));
  // Only the configuration changes: the same list would leave check_b.py unrun.
  dir.write("pytest.ini", "[pytest]\npython_files = check_*.py\n");
  // test_a.py no longer matches python_files, so it drops out of the list.
  EXPECT_EQ(ids(), (std::vector<std::string>{"check_b.py", "check_b.py::test_two"}));
}

}  // namespace
}  // namespace varnoset::daemon
