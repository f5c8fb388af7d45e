/*
 * Checks when the single siphash13 value that tree_fingerprint makes for a project tree changes.
 * Each table case builds a fresh TempDir with one module and one test, hashes it twice, makes one
 * edit and hashes it again. Source files, test configuration and files the project's own pytest
 * collection takes count toward the value. Readmes, data files, __pycache__, .git and empty
 * directories do not. The last two tests pin the hash input itself: the empty input for an empty
 * or absent tree, and the exact bytes for one file.
 */
#include "engine/daemon_lib/state/tree_fingerprint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/temp_dir.h"

namespace varnoset::daemon {
namespace {

namespace fs = std::filesystem;
using varnoset::testing::TempDir;

TEST(TreeFingerprintTest, ChangesOnlyWithCountedFiles) {
  struct Case {
    const char* name;
    std::function<void(TempDir&)> edit;
    bool changes;
  };
  // A rename counts, so paths are part of the input. test_usage.txt counts while usage.txt, with
  // the same contents, does not, so for these text files the name decides.
  const Case cases[] = {
      {"content edited", [](TempDir& d) { d.write("pkg/mod.py", "A = 22\n"); }, true},
      {"same bytes, new time",
       [](TempDir& d) {
         // times[0] with UTIME_OMIT keeps the access time, and times[1] sets the modification time
         // to one second after the epoch. Only the time differs from before, and the case still
         // expects a change.
         struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
         ::utimensat(AT_FDCWD, (d.path() / "pkg/mod.py").c_str(), times, 0);
       },
       true},
      {"a readme", [](TempDir& d) { d.write("README.md", "hi\n"); }, false},
      {"a data file", [](TempDir& d) { d.write("pkg/data.json", "{}\n"); }, false},
      {"under __pycache__", [](TempDir& d) { d.write("pkg/__pycache__/mod.py", "x\n"); }, false},
      {"under .git", [](TempDir& d) { d.write(".git/hook.py", "x\n"); }, false},
      {"an empty directory", [](TempDir& d) { fs::create_directories(d.path() / "empty"); }, false},
      {"a renamed file",
       [](TempDir& d) { fs::rename(d.path() / "pkg/mod.py", d.path() / "pkg/mod2.py"); }, true},
      {"setup.cfg in a subdirectory", [](TempDir& d) { d.write("pkg/setup.cfg", "\n"); }, true},
      {"a conftest", [](TempDir& d) { d.write("conftest.py", "\n"); }, true},
      {"a hidden pytest.ini", [](TempDir& d) { d.write("pkg/.pytest.ini", "[pytest]\n"); }, true},
      {"a doctest text file", [](TempDir& d) { d.write("docs/test_usage.txt", ">>> 1\n1\n"); },
       true},
      {"another text file", [](TempDir& d) { d.write("docs/usage.txt", ">>> 1\n1\n"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("pkg/mod.py", "A = 1\n");
    dir.write("tests/test_mod.py", "def test_a():\n    pass\n");
    auto before = tree_fingerprint(dir.path());
    // Hashing an unchanged tree twice must agree, so any difference at the next check comes from
    // the edit alone.
    EXPECT_EQ(tree_fingerprint(dir.path()), before);
    c.edit(dir);
    EXPECT_EQ(tree_fingerprint(dir.path()) != before, c.changes);
  }
}

// A file pytest's collection takes only because the project says so (its doctest glob, a conftest's
// own collector) is new to the collection when it appears or leaves; an edit of one that the
// collection read is left to the warm image's inputs.
TEST(TreeFingerprintTest, CountsTheFilesTheProjectsCollectionTakes) {
  struct Case {
    const char* name;
    std::function<void(TempDir&)> edit;
    bool changes;
  };
  // Below the collecting conftest only a file's presence counts, so editing cases/old.yaml leaves
  // the value alone. guide.rst, named by the doctest glob, counts on an edit too. A hidden swap
  // file never counts.
  const Case cases[] = {
      {"a file below the collecting conftest", [](TempDir& d) { d.write("cases/new.yaml", "a\n"); },
       true},
      {"in a folder below it", [](TempDir& d) { d.write("cases/deep/new.json", "{}\n"); }, true},
      {"a file removed", [](TempDir& d) { fs::remove(d.path() / "cases/old.yaml"); }, true},
      {"a hidden file there", [](TempDir& d) { d.write("cases/.old.yaml.swp", "x\n"); }, false},
      {"an edit of one there", [](TempDir& d) { d.write("cases/old.yaml", "b: ok\n"); }, false},
      {"beside a conftest that collects nothing",
       [](TempDir& d) { d.write("plain/new.yaml", "a\n"); }, false},
      {"a text file the doctest glob names",
       [](TempDir& d) { d.write("docs/more.rst", ">>> 1\n"); }, true},
      {"an edit of one", [](TempDir& d) { d.write("docs/guide.rst", ">>> 22\n22\n"); }, true},
      {"a text file it does not name", [](TempDir& d) { d.write("docs/notes.md", "x\n"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("pytest.ini", "[pytest]\naddopts = --doctest-glob=*.rst\n");
    dir.write("cases/conftest.py", "def pytest_collect_file(parent, file_path):\n    pass\n");
    dir.write("cases/old.yaml", "a: ok\n");
    dir.write("plain/conftest.py", "import pytest\n");
    dir.write("docs/guide.rst", ">>> 1\n1\n");
    auto before = tree_fingerprint(dir.path());
    EXPECT_EQ(tree_fingerprint(dir.path()), before);
    c.edit(dir);
    EXPECT_EQ(tree_fingerprint(dir.path()) != before, c.changes);
  }
}

TEST(TreeFingerprintTest, AnEmptyOrMissingTreeHashesTheEmptyInput) {
  TempDir dir;
  // An empty directory and a path that does not exist both give the hash of the empty input, so a
  // missing tree is not an error.
  EXPECT_EQ(tree_fingerprint(dir.path()), core::siphash13(""));
  EXPECT_EQ(tree_fingerprint(dir.path() / "absent"), core::siphash13(""));
}

TEST(TreeFingerprintTest, TheInputListsNameBytesSizeAndTime) {
  TempDir dir;
  auto file = dir.write("a/b.py", "xyz");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  std::string input = "ab.py";
  // Appends the n low bytes of v, least significant first. For example, 1700000000 is 0x6553F100,
  // so le(1700000000, 8) adds 00 F1 53 65 00 00 00 00.
  auto le = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) {
      input.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
  };
  // After the name come the value 5 and the size 3, in eight bytes each. Then come the
  // modification seconds set above, in eight bytes, and its 5 nanoseconds, in four.
  le(5, 8);
  le(3, 8);
  le(1700000000, 8);
  le(5, 4);
  EXPECT_EQ(tree_fingerprint(dir.path()), core::siphash13(input));
}

}  // namespace
}  // namespace varnoset::daemon
