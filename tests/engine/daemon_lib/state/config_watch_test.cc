/*
 * Checks how configuration files reach tests. conftest_chain lists the conftest.py files that
 * exist on a test file's directory path, shallowest first. config_dependencies puts the root's
 * configuration files in front of that chain. ConfigChanges is built from a root, a saved state
 * and a changed set, and its affects method answers whether a test file sits below a changed,
 * deleted or newly appeared configuration file. Every case works on a real temporary tree, so a
 * candidate counts only if a regular file exists there.
 */
#include "engine/daemon_lib/state/config_watch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/daemon_lib/state/files_map.h"
#include "engine/daemon_lib/state/state_file.h"
#include "tests/support/temp_dir.h"

namespace varnoset::daemon {
namespace {

namespace fs = std::filesystem;
using varnoset::testing::TempDir;

using Paths = std::vector<std::string>;

// Directories match by whole components, so ab/conftest.py serves only ab/..., never a/.... The
// directory named d/conftest.py is skipped because it is not a file, and an empty file part still
// gets the root conftest.
TEST(ConfigWatchTest, ConftestChainListsOnlyPresentFilesShallowestFirst) {
  TempDir dir;
  dir.write("conftest.py", "");
  dir.write("a/b/conftest.py", "");
  dir.write("a/b/c/conftest.py", "");
  dir.write("ab/conftest.py", "");                       // a sibling whose name starts like "a"
  fs::create_directories(dir.path() / "d/conftest.py");  // a directory, not a conftest
  struct Case {
    const char* file_part;
    Paths expected;
  };
  const Case cases[] = {
      {"test_root.py", {"conftest.py"}},
      {"", {"conftest.py"}},
      {"a/test_x.py", {"conftest.py"}},
      {"a/b/test_x.py", {"conftest.py", "a/b/conftest.py"}},
      {"a/b/c/d/test_x.py", {"conftest.py", "a/b/conftest.py", "a/b/c/conftest.py"}},
      {"ab/test_x.py", {"conftest.py", "ab/conftest.py"}},
      {"d/test_x.py", {"conftest.py"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_part);
    EXPECT_EQ(conftest_chain(dir.path(), c.file_part), c.expected);
  }
}

// With no conftest and no root configuration file, both lists are simply empty.
TEST(ConfigWatchTest, ConftestChainOfABareTreeIsEmpty) {
  TempDir dir;
  EXPECT_TRUE(conftest_chain(dir.path(), "tests/test_a.py").empty());
  EXPECT_TRUE(config_dependencies(dir.path(), "tests/test_a.py").empty());
}

// Creation order does not decide the order: setup.cfg was written first yet follows
// pyproject.toml, and the tests/ conftest comes after both root files.
TEST(ConfigWatchTest, ConfigDependenciesPutRootFilesInFixedOrderBeforeTheChain) {
  TempDir dir;
  dir.write("setup.cfg", "");
  dir.write("pyproject.toml", "");
  dir.write("tests/conftest.py", "");
  dir.write("tests/setup.cfg", "");  // only the root's count
  EXPECT_EQ(config_dependencies(dir.path(), "tests/test_a.py"),
            (Paths{"pyproject.toml", "setup.cfg", "tests/conftest.py"}));
  EXPECT_EQ(config_dependencies(dir.path(), "test_top.py"), (Paths{"pyproject.toml", "setup.cfg"}));
}

// A tree whose state knows every configuration file it holds; each case then edits it (by naming a
// changed file or adding one the state has not seen) and asks which test files are reached.
struct AffectsCase {
  const char* name;
  // The changed set handed to ConfigChanges, in the form changed_files reports it.
  std::set<std::string> changed;
  Paths appeared;  // files written after the state was taken
  // Test files for which affects must answer true; unaffected lists those for which it must answer
  // false.
  Paths affected;
  Paths unaffected;
};

// A root file such as pytest.ini, tox.ini or the root conftest reaches every test, a nested
// conftest reaches only tests under its own directory, and a changed non-configuration file
// reaches none. tox.ini counts even though the changed set is empty, so ConfigChanges compares the
// tree with state.files itself.
TEST(ConfigWatchTest, AffectsReachesExactlyTheTestsBelowAChangedFile) {
  const Paths every = {"test_root.py",    "a/test_x.py",  "a/b/test_y.py",
                       "a/b/c/test_z.py", "ab/test_w.py", "other/test_v.py"};
  const AffectsCase cases[] = {
      {"nothing changed", {}, {}, {}, every},
      {"a root configuration file changed", {"pytest.ini"}, {}, every, {}},
      {"a root configuration file appeared", {}, {"tox.ini"}, every, {}},
      {"the root conftest changed", {"conftest.py"}, {}, every, {}},
      {"a nested conftest changed",
       {"a/conftest.py"},
       {},
       {"a/test_x.py", "a/b/test_y.py", "a/b/c/test_z.py"},
       {"test_root.py", "ab/test_w.py", "other/test_v.py"}},
      {"a deeper conftest appeared",
       {},
       {"a/b/conftest.py"},
       {"a/b/test_y.py", "a/b/c/test_z.py"},
       {"test_root.py", "a/test_x.py", "ab/test_w.py", "other/test_v.py"}},
      {"a sibling's conftest changed",
       {"ab/conftest.py"},
       {},
       {"ab/test_w.py"},
       {"a/test_x.py", "a/b/test_y.py", "test_root.py"}},
      {"a changed file that is no configuration", {"a/helper.py"}, {}, {}, every},
  };
  // Each case gets a fresh tree, so files that appear in one case cannot leak into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("pytest.ini", "[pytest]\n");
    dir.write("conftest.py", "");
    dir.write("a/conftest.py", "");
    dir.write("ab/conftest.py", "");
    PersistedState state;
    // Only these four files are tracked, so anything listed in appeared is new to the state.
    for (const auto& known : {"pytest.ini", "conftest.py", "a/conftest.py", "ab/conftest.py"}) {
      state.files[known] = file_hash_text(dir.path(), known);
    }
    for (const auto& path : c.appeared) {
      dir.write(path, "");
    }
    ConfigChanges changes(dir.path(), state, c.changed);
    for (const auto& file : c.affected) {
      EXPECT_TRUE(changes.affects(file)) << file;
    }
    for (const auto& file : c.unaffected) {
      EXPECT_FALSE(changes.affects(file)) << file;
    }
  }
}

// The same questions are asked in two orders on separate objects, and the answers must match, so
// nothing worked out for one directory may decide another.
TEST(ConfigWatchTest, AnswersDoNotDependOnTheOrderOfQuestions) {
  TempDir dir;
  dir.write("a/b/conftest.py", "");
  PersistedState state;
  state.files["a/b/conftest.py"] = file_hash_text(dir.path(), "a/b/conftest.py");
  const std::set<std::string> changed = {"a/b/conftest.py"};
  // Deepest first: the answer for a/b/c must not be remembered for its ancestors.
  ConfigChanges deep_first(dir.path(), state, changed);
  EXPECT_TRUE(deep_first.affects("a/b/c/test_z.py"));
  EXPECT_FALSE(deep_first.affects("a/test_x.py"));
  EXPECT_FALSE(deep_first.affects("test_root.py"));
  EXPECT_TRUE(deep_first.affects("a/b/test_y.py"));
  // Shallowest first: an unaffected ancestor must not hide the change below it.
  ConfigChanges shallow_first(dir.path(), state, changed);
  EXPECT_FALSE(shallow_first.affects("test_root.py"));
  EXPECT_FALSE(shallow_first.affects("a/test_x.py"));
  EXPECT_TRUE(shallow_first.affects("a/b/c/test_z.py"));
}

// A tracked conftest that was deleted shows up through changed_files and affects only tests below
// pkg. Deleting the root setup.cfg afterwards reaches test_top.py as well.
TEST(ConfigWatchTest, AConfigurationFileDeletedSinceTheStateIsAChange) {
  TempDir dir;
  dir.write("setup.cfg", "[tool:pytest]\n");
  dir.write("pkg/conftest.py", "");
  PersistedState state;
  state.files["setup.cfg"] = file_hash_text(dir.path(), "setup.cfg");
  state.files["pkg/conftest.py"] = file_hash_text(dir.path(), "pkg/conftest.py");
  fs::remove(dir.path() / "pkg/conftest.py");
  auto changed = changed_files(state, current_file_hashes(dir.path(), state));
  ConfigChanges changes(dir.path(), state, changed);
  EXPECT_TRUE(changes.affects("pkg/test_a.py"));
  EXPECT_FALSE(changes.affects("test_top.py"));

  fs::remove(dir.path() / "setup.cfg");
  changed = changed_files(state, current_file_hashes(dir.path(), state));
  ConfigChanges root_gone(dir.path(), state, changed);
  EXPECT_TRUE(root_gone.affects("test_top.py"));
}

}  // namespace
}  // namespace varnoset::daemon
