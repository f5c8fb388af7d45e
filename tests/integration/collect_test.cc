// Runs the built `varnoset collect` on a copy of the fixture project. Parts that cannot live in the
// repository (a .git directory, a symbolic link, a file that is not UTF-8) are added to the copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace varnoset {
namespace {

namespace fs = std::filesystem;

fs::path copy_fixture(const testing::TempDir& dir) {
  fs::path root = dir.path() / "project";
  fs::copy(fs::path(VARNOSET_FIXTURES_DIR) / "collect_project", root, fs::copy_options::recursive);
  // dir.write takes paths relative to dir.path(), so "project/..." lands inside root.
  dir.write("project/.git/test_skipped.py", "def test_skipped():\n    pass\n");
  dir.write("project/__pycache__/test_skipped.py", "def test_skipped():\n    pass\n");
  // The link targets tests/unit, so each test there is listed twice, once under linked/. Files
  // come in path order, which is why the linked/ lines open kExpected, ahead of src/ and tests/.
  fs::create_directory_symlink(root / "tests" / "unit", root / "linked");
  return root;
}

// A TestCase's methods come sorted by name (the order pytest runs them in), the rest in source
// order.
const char* const kExpected =
    "linked/strings_test.py::StringCase::test_lower\tUnittestMethod\n"
    "linked/strings_test.py::StringCase::test_upper\tUnittestMethod\n"
    "linked/strings_test.py::TestWithMixin::test_plain\tUnittestMethod\n"
    "linked/test_math.py::test_add\tFunction\n"
    "linked/test_math.py::test_square\tFunction\n"
    "linked/test_math.py::TestDivision::test_exact\tClassMethod\n"
    "linked/test_math.py::TestDivision::test_async\tClassMethod\n"
    "linked/test_math.py::test_multiline_doc\tFunction\n"
    "src/test_source_like.py::test_lives_in_src\tFunction\n"
    "tests/integration/deep/test_service.py::TestService\tInheritedMethods\n"
    "tests/integration/deep/test_service.py::TestService::test_start\tUnittestMethod\n"
    "tests/integration/deep/test_service.py::Base\tUnresolvedClass\n"
    "tests/integration/deep/test_service.py::test_module_level\tFunction\n"
    "tests/unit/strings_test.py::StringCase::test_lower\tUnittestMethod\n"
    "tests/unit/strings_test.py::StringCase::test_upper\tUnittestMethod\n"
    "tests/unit/strings_test.py::TestWithMixin::test_plain\tUnittestMethod\n"
    "tests/unit/test_math.py::test_add\tFunction\n"
    "tests/unit/test_math.py::test_square\tFunction\n"
    "tests/unit/test_math.py::TestDivision::test_exact\tClassMethod\n"
    "tests/unit/test_math.py::TestDivision::test_async\tClassMethod\n"
    "tests/unit/test_math.py::test_multiline_doc\tFunction\n";

// stdout must match byte for byte, and stderr must hold nothing but the count; 21 is the number of
// lines in kExpected.
TEST(CollectTest, ListsTheFixtureProject) {
  testing::TempDir dir;
  fs::path root = copy_fixture(dir);
  auto out = testing::run_command({VARNOSET_CLIENT_BIN, "collect", root.string()});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out, kExpected);
  EXPECT_EQ(out.err, "collected 21 tests\n");
}

// The argument ends in "/./", as in ".../project/./", yet the ids must still read
// "tests/unit/test_math.py::test_add" with no dot component, so the output equals kExpected.
TEST(CollectTest, DotComponentsDoNotShowInIds) {
  testing::TempDir dir;
  fs::path root = copy_fixture(dir);
  auto out = testing::run_command({VARNOSET_CLIENT_BIN, "collect", (root / ".").string() + "/"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out, kExpected);
}

TEST(CollectTest, ABadTestFileIsAWarningAndTheRestIsListed) {
  testing::TempDir dir;
  fs::path root = copy_fixture(dir);
  // Not UTF-8 (a coding line makes it valid Python): scanned with the bad bytes replaced.
  dir.write("project/tests/unit/test_latin1.py",
            "# -*- coding: latin-1 -*-\ns = 'caf\xe9'\ndef test_latin():\n    pass\n");
  // nowhere.py is never created, so the link dangles and opening it fails with ENOENT. It is still
  // named like a test file, so collection tries to read it.
  fs::create_symlink(root / "nowhere.py", root / "tests" / "unit" / "test_dangling.py");
  auto out = testing::run_command({VARNOSET_CLIENT_BIN, "collect", root.string()});
  EXPECT_EQ(out.exit_code, 0);
  std::string expected = kExpected;
  // test_latin1.py sorts after strings_test.py and before test_math.py, so the new line goes in
  // front of the first test_math line. Each insert runs its own find, so the second position is
  // taken after the first insert.
  expected.insert(expected.find("tests/unit/test_math.py::test_add"),
                  "tests/unit/test_latin1.py::test_latin\tFunction\n");
  expected.insert(expected.find("linked/test_math.py::test_add"),
                  "linked/test_latin1.py::test_latin\tFunction\n");
  EXPECT_EQ(out.out, expected);
  // The link is seen twice: in tests/unit and through the linked directory.
  EXPECT_NE(out.err.find(
                "warning: could not read tests/unit/test_dangling.py: No such file or directory\n"),
            std::string::npos)
      << out.err;
  EXPECT_NE(
      out.err.find("warning: could not read linked/test_dangling.py: No such file or directory\n"),
      std::string::npos)
      << out.err;
  // ends_with is used because the two warnings come before the count in stderr. 23 is the 21
  // fixture tests plus test_latin once under tests/unit and once under linked; the dangling links
  // add nothing.
  EXPECT_TRUE(out.err.ends_with("collected 23 tests\n")) << out.err;
}

// A root that does not exist is an error: exit code 1, and stderr holds only the error line, with
// no "collected" line.
TEST(CollectTest, MissingDirectoryFails) {
  testing::TempDir dir;
  auto out = testing::run_command({VARNOSET_CLIENT_BIN, "collect", (dir.path() / "nope").string()});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "error: No such file or directory\n");
}

// The TempDir is empty. An empty root is not an error: exit code 0, no output, and a count of
// zero.
TEST(CollectTest, EmptyDirectoryCollectsNothing) {
  testing::TempDir dir;
  auto out = testing::run_command({VARNOSET_CLIENT_BIN, "collect", dir.path().string()});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "collected 0 tests\n");
}

// Leaving out the path gives exit code 64 and nothing on stdout. starts_with is used because the
// usage text continues past the lines checked.
TEST(CollectTest, UsageErrorGoesToStderr) {
  auto out = testing::run_command({VARNOSET_CLIENT_BIN, "collect"});
  EXPECT_EQ(out.exit_code, 64);
  EXPECT_EQ(out.out, "");
  EXPECT_TRUE(
      out.err.starts_with("error: missing <path>\n\nusage: varnoset <command> [options] <path>\n"));
}

}  // namespace
}  // namespace varnoset
