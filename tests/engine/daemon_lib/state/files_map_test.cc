/*
 * Tests the map from file path to content hash that decides which recorded tests must run again.
 * file_hash_text hashes one path, current_file_hashes re-hashes every path the state already
 * lists, changed_files compares the old and new maps, and update_files_map rebuilds the map from
 * present config files, every record's deps and environment entries. A path that cannot be hashed
 * is stored as the text "missing", so a file's absence compares like any other hash.
 */
#include "engine/daemon_lib/state/files_map.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "engine/daemon_lib/state/dependency.h"
#include "tests/support/temp_dir.h"

namespace varnoset::daemon {
namespace {

namespace fs = std::filesystem;

const std::string kEmptyHash = "21760a6793c09fd216f3f34c0b53d04a549dc50723be584f32ad53e094454e47";
const std::string kAbcHash = "a2f2533c6f395c8c5becf78ec1f35281aabde8e16b6a19d4839fee197a12da68";

// Builds a passed record with the given deps; these tests read only the outcome and deps, so every
// other field keeps its default.
TestRecord depending_on(std::vector<std::string> deps) {
  TestRecord r;
  r.outcome = RecordedOutcome::Passed;
  r.deps = std::move(deps);
  return r;
}

TEST(FilesMapTest, HashTextOfAFile) {
  testing::TempDir dir;
  dir.write("abc.py", "abc");
  dir.write("empty.py", "");
  fs::create_directory(dir.path() / "pkg");
  struct Case {
    const char* name;
    std::string path;
    std::string expected;
  };
  // Relative paths resolve against the root, and an absolute path is not joined to it. A directory
  // reads like an absent file: both give "missing", not an error.
  const Case cases[] = {
      {"relative", "abc.py", kAbcHash},
      {"empty file", "empty.py", kEmptyHash},
      {"absolute path used as it stands", (dir.path() / "abc.py").native(), kAbcHash},
      {"absent", "gone.py", "missing"},
      {"a directory", "pkg", "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(file_hash_text(dir.path(), c.path), c.expected);
  }
}

TEST(FilesMapTest, ChangedFiles) {
  testing::TempDir dir;
  dir.write("same.py", "abc");
  dir.write("edited.py", "abd");
  dir.write("reappeared.py", "new");
  dir.write("touched.py", "abc");
  PersistedState state;
  // Each entry covers one case for changed_files: unchanged content, edited content, a file now
  // deleted, one still gone, one back after being missing, and one rewritten with the same bytes.
  state.files = {
      {"same.py", kAbcHash},        {"edited.py", kAbcHash},      {"deleted.py", kAbcHash},
      {"still_gone.py", "missing"}, {"reappeared.py", "missing"}, {"touched.py", kAbcHash},
  };
  // Rewriting the same bytes is not a change.
  dir.write("touched.py", "abc");
  auto current = current_file_hashes(dir.path(), state);
  // Every recorded path gets an entry, deleted ones included, so the two maps line up key for key.
  EXPECT_EQ(current.size(), state.files.size());
  EXPECT_EQ(current.at("deleted.py"), "missing");
  EXPECT_EQ(changed_files(state, current),
            (std::set<std::string>{"deleted.py", "edited.py", "reappeared.py"}));

  // A recorded path the current hashes do not list counts as changed.
  current.erase("same.py");
  EXPECT_TRUE(changed_files(state, current).contains("same.py"));

  PersistedState empty;
  EXPECT_TRUE(current_file_hashes(dir.path(), empty).empty());
  EXPECT_TRUE(changed_files(empty, {}).empty());
}

TEST(FilesMapTest, PresentConfigFilesAreLookedForInTheRootOnly) {
  testing::TempDir dir;
  EXPECT_TRUE(present_config_files(dir.path()).empty());
  dir.write("setup.cfg", "");
  dir.write("tox.ini", "");
  dir.write("sub/pytest.ini", "");
  fs::create_directory(dir.path() / "pyproject.toml");
  // The order comes from a fixed list, not from the directory. pyproject.toml counts although it
  // is a directory here, and sub/pytest.ini is not found.
  EXPECT_EQ(present_config_files(dir.path()),
            (std::vector<std::string>{"pyproject.toml", "tox.ini", "setup.cfg"}));

  // A symbolic link counts when its target exists.
  testing::TempDir other;
  auto target = other.write("pytest.ini", "");
  fs::create_symlink(target, dir.path() / "pytest.ini");
  // The link makes four present names, and three once its target is removed, so presence follows
  // the link to its target.
  EXPECT_EQ(present_config_files(dir.path()).size(), 4u);
  fs::remove(target);
  EXPECT_EQ(present_config_files(dir.path()).size(), 3u);
}

TEST(FilesMapTest, RebuildHoldsConfigFilesAndEveryDependency) {
  testing::TempDir dir;
  dir.write("a.py", "abc");
  dir.write("setup.cfg", "");
  fs::create_directory(dir.path() / "pyproject.toml");
  PersistedState state;
  // Neither old entry survives: old_only.py is no longer a dependency, and a.py's stale text is
  // replaced by its real hash.
  state.files = {{"old_only.py", kAbcHash}, {"a.py", "stale"}};
  TestRecord deselected = depending_on({"c.py", "setup.cfg"});
  deselected.outcome = RecordedOutcome::Deselected;
  state.tests = {
      {"a.py::t", depending_on({"a.py", "b.py"})},
      {"a.py::u", depending_on({"a.py"})},
      {"c.py::gone", deselected},
      {"d.py::none", depending_on({})},
  };
  update_files_map(dir.path(), state);
  // The environment the outcomes were taken under is kept beside the files.
  std::map<std::string, std::string> expected = environment_entries({});
  expected.insert({
      {"a.py", kAbcHash},
      {"b.py", "missing"},
      {"c.py", "missing"},
      {"pyproject.toml", "missing"},
      {"setup.cfg", kEmptyHash},
  });
  EXPECT_EQ(state.files, expected);
}

}  // namespace
}  // namespace varnoset::daemon
