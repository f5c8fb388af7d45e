/*
 * Checks the dependency strings a test record can hold and how each becomes comparable text.
 * dependency_kind classifies by spelling: a trailing slash is a listing, a leading ? a check, ! an
 * unseen input, $ a variable, @ an installation, and anything else file content. dependency_text
 * renders the current text, "missing" when nothing exists, and nullopt for unseen inputs.
 * environment_entries, environment_changes and environment_note handle variables and install
 * directories as one environment. outside_config_files finds configuration that is not the root's
 * own, and the last test ties all of this to the files map and ChangeView.
 */
#include "engine/daemon_lib/state/dependency.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/daemon_lib/state/change_view.h"
#include "engine/daemon_lib/state/file_snapshot.h"
#include "engine/daemon_lib/state/files_map.h"
#include "tests/support/temp_dir.h"

namespace varnoset::daemon {
namespace {

namespace fs = std::filesystem;
using varnoset::testing::TempDir;

// Only the leading character and a trailing slash decide the kind: "?/abs/flag" is a check
// although it holds a path, and "./" is a listing of the root itself.
TEST(DependencyTest, KindsBySpelling) {
  const std::pair<const char*, DependencyKind> cases[] = {
      {"tests/data.txt", DependencyKind::Content},
      {"/abs/data.txt", DependencyKind::Content},
      {"tests/data/", DependencyKind::Listing},
      {"./", DependencyKind::Listing},
      {"/abs/dir/", DependencyKind::Listing},
      {"?flag", DependencyKind::Check},
      {"?/abs/flag", DependencyKind::Check},
      {"!process", DependencyKind::Unseen},
      {"$HOME", DependencyKind::Variable},
      {"@/usr/lib/python3", DependencyKind::Installation},
  };
  for (const auto& [dep, kind] : cases) {
    EXPECT_EQ(dependency_kind(dep), kind) << dep;
  }
}

// What each kind notices, and what it leaves alone.
TEST(DependencyTest, EachKindChangesWithWhatItWatches) {
  TempDir dir;
  dir.write("data/a.txt", "a");
  dir.write("size.bin", "abc");
  dir.write("twin.bin", "xyz");
  fs::create_symlink("size.bin", dir.path() / "link");
  struct Case {
    const char* dep;
    std::function<void()> unnoticed;  // leaves the text as it was
    std::function<void()> noticed;    // changes it
  };
  // A listing changes with the names in its directory, not with their contents. A check on a
  // directory notices the directory's removal but not new entries in it. A check on a symlink
  // notices a new target even when both targets exist.
  const Case cases[] = {
      {"data/", [&] { dir.write("data/a.txt", "edited"); }, [&] { dir.write("data/b.txt", "b"); }},
      {"./", [&] { dir.write("size.bin", "abd"); }, [&] { dir.write("new.txt", ""); }},
      {"?flag", [&] { dir.write("other", ""); }, [&] { dir.write("flag", ""); }},
      {"?size.bin", [] {}, [&] { dir.write("size.bin", "abcd"); }},
      {"?data", [&] { dir.write("data/c.txt", ""); }, [&] { fs::remove_all(dir.path() / "data"); }},
      // A link is checked for what it names (os.readlink) as well as for what it leads to.
      {"?link", [] {},
       [&] {
         fs::remove(dir.path() / "link");
         fs::create_symlink("twin.bin", dir.path() / "link");
       }},
      // Its permission bits are what os.access answers from.
      {"?twin.bin", [] {},
       [&] {
         fs::permissions(dir.path() / "twin.bin", fs::perms::owner_exec, fs::perm_options::add);
       }},
  };
  // Each case first makes an edit that must leave the text alone, then one that must change it.
  // The ASSERT on before ends the whole test if a dependency cannot be rendered at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dep);
    auto before = dependency_text(dir.path(), c.dep);
    ASSERT_TRUE(before.has_value());
    c.unnoticed();
    EXPECT_EQ(dependency_text(dir.path(), c.dep), before);
    c.noticed();
    EXPECT_NE(dependency_text(dir.path(), c.dep), before);
  }
  // A check on an absent name and a listing of an absent directory both render as "missing", while
  // a "!" input has no text at all.
  EXPECT_EQ(dependency_text(dir.path(), "?never"), "missing");
  EXPECT_EQ(dependency_text(dir.path(), "nothing/"), "missing");
  EXPECT_EQ(dependency_text(dir.path(), "!process"), std::nullopt);
}

// Entries are keyed "$NAME" for variables and "@dir" for installation directories, each holding
// the same text dependency_text gives; the VARNOSET_-prefixed variable is left out.
TEST(DependencyTest, VariablesAndTheInstallationAreTheEnvironment) {
  TempDir dir;
  dir.write("site/pkg_a/__init__.py", "");
  ::setenv("VARNOSET_TEST_DEPENDENCY_VAR", "one", 1);
  ::unsetenv("TEST_DEPENDENCY_VAR");
  ::setenv("TEST_DEPENDENCY_VAR", "one", 1);
  const std::string site = (dir.path() / "site").string();
  auto entries = environment_entries({site});
  EXPECT_TRUE(entries.contains("$TEST_DEPENDENCY_VAR"));
  EXPECT_FALSE(entries.contains("$VARNOSET_TEST_DEPENDENCY_VAR"));  // configures varnoset itself
  EXPECT_EQ(entries.at("$TEST_DEPENDENCY_VAR"),
            dependency_text(dir.path(), "$TEST_DEPENDENCY_VAR"));
  EXPECT_EQ(entries.at("@" + site), dependency_text(dir.path(), "@" + site));

  PersistedState state;
  state.tests["t.py::test"].deps = {"t.py"};
  // A state that has tests but no environment entries reports the single change "unknown".
  EXPECT_EQ(environment_changes(state, {}), std::vector<std::string>{"unknown"});
  state.files = entries;
  // Rehashes every key in state.files and reduces the diff to environment changes. Variables are
  // reported with their $ and directories without their @.
  auto changed_now = [&] {
    auto now = current_file_hashes(dir.path(), state);
    return environment_changes(state, changed_files(state, now));
  };
  EXPECT_TRUE(changed_now().empty());
  ::setenv("TEST_DEPENDENCY_VAR", "two", 1);
  EXPECT_EQ(changed_now(), std::vector<std::string>{"$TEST_DEPENDENCY_VAR"});
  ::unsetenv("TEST_DEPENDENCY_VAR");
  // Unsetting a recorded variable counts as a change, just as a new value does.
  EXPECT_EQ(changed_now(), std::vector<std::string>{"$TEST_DEPENDENCY_VAR"});
  state.files = environment_entries({site});
  EXPECT_TRUE(changed_now().empty());
  ::setenv("TEST_DEPENDENCY_ADDED", "x", 1);
  // A variable that was never recorded counts as a change as soon as it is set.
  EXPECT_EQ(changed_now(), std::vector<std::string>{"$TEST_DEPENDENCY_ADDED"});
  ::unsetenv("TEST_DEPENDENCY_ADDED");
  dir.write("site/pkg_b/__init__.py", "");  // a package installed
  // A new package directory under the site directory changes that directory's entry.
  EXPECT_EQ(changed_now(), std::vector<std::string>{site});
  // A module or .pth file of the directory edited in place: the names are the same.
  for (const char* name : {"site/single.py", "site/extra.pth"}) {
    SCOPED_TRACE(name);
    dir.write(name, "one = 1\n");
    // Re-recording first makes the unedited file the baseline, so the edit that follows is the
    // only thing that can change the entry.
    state.files = environment_entries({site});
    EXPECT_TRUE(changed_now().empty());
    dir.write(name, "one = 1, 2\n");
    EXPECT_EQ(changed_now(), std::vector<std::string>{site});
  }
  ::unsetenv("VARNOSET_TEST_DEPENDENCY_VAR");

  // The note names at most five changes and folds the rest into "and N more": seven names print
  // five, then "and 2 more".
  EXPECT_EQ(environment_note({"$A", "/usr/lib/python3"}),
            "the recorded outcomes are not replayed — the environment changed since they were "
            "taken: $A, /usr/lib/python3");
  EXPECT_EQ(environment_note({"$A", "$B", "$C", "$D", "$E", "$F", "$G"}),
            "the recorded outcomes are not replayed — the environment changed since they were "
            "taken: $A, $B, $C, $D, $E and 2 more");
}

TEST(DependencyTest, AConfigurationFileOutsideTheRootsOwnIsPartOfTheEnvironment) {
  TempDir dir;
  dir.write("pytest.ini", "[pytest]\n");
  dir.write("proj/test_a.py", "def test_a():\n    pass\n");
  const fs::path root = dir.path() / "proj";
  const std::string above = (dir.path() / "pytest.ini").string();
  ::unsetenv("PYTEST_ADDOPTS");
  // With PYTEST_ADDOPTS cleared, the pytest.ini one level above the root is the only candidate.
  EXPECT_EQ(outside_config_files(root), std::vector<std::string>{above});

  PersistedState state;
  state.tests["test_a.py::test_a"].deps = {"test_a.py"};
  // update_files_map stores that file as "@" plus its full path, so an edit to it is reported as
  // an environment change rather than a file change.
  update_files_map(root, state);
  ASSERT_TRUE(state.files.contains("@" + above));
  auto changed_now = [&] {
    return environment_changes(state, changed_files(state, current_file_hashes(root, state)));
  };
  EXPECT_TRUE(changed_now().empty());
  dir.write("pytest.ini", "[pytest]\naddopts = -k nothing\n");
  EXPECT_EQ(changed_now(), std::vector<std::string>{above});

  // The root's own configuration is kept by its content instead.
  dir.write("proj/pytest.ini", "[pytest]\n");
  // Once the root has its own pytest.ini, the one above it is no longer listed. A file named with
  // -c in PYTEST_ADDOPTS is then listed, resolved against the root.
  EXPECT_TRUE(outside_config_files(root).empty());
  // One that PYTEST_ADDOPTS names.
  dir.write("proj/alt.ini", "[pytest]\n");
  ::setenv("PYTEST_ADDOPTS", "-c alt.ini", 1);
  EXPECT_EQ(outside_config_files(root), std::vector<std::string>{(root / "alt.ini").string()});
  ::unsetenv("PYTEST_ADDOPTS");
}

// A record with an input nobody can see is never settled: the files map never holds that input.
TEST(DependencyTest, AnUnseenInputKeepsItsRecordUnsettled) {
  TempDir dir;
  dir.write("test_a.py", "");
  PersistedState state;
  TestRecord seen;
  seen.outcome = RecordedOutcome::Passed;
  seen.deps = {"test_a.py", "data/", "?flag"};
  TestRecord unseen = seen;
  unseen.deps.push_back("!process");
  state.tests = {{"test_a.py::seen", seen}, {"test_a.py::unseen", unseen}};
  // rebuild_files_map records each test's dependencies from an empty snapshot. The listing and the
  // check are stored as "missing" because neither exists, and "!process" gets no entry.
  rebuild_files_map(dir.path(), state, take_file_snapshot(dir.path(), {}));
  EXPECT_FALSE(state.files.contains("!process"));
  EXPECT_EQ(state.files.at("data/"), "missing");
  EXPECT_EQ(state.files.at("?flag"), "missing");

  std::set<std::string> changed;
  ChangeView view(dir.path(), state, changed);
  EXPECT_TRUE(view.settled("test_a.py::seen", seen));
  EXPECT_FALSE(view.settled("test_a.py::unseen", unseen));
  // Passing true as the fourth argument unsettles even the fully tracked record.
  ChangeView other_environment(dir.path(), state, changed, true);
  EXPECT_FALSE(other_environment.settled("test_a.py::seen", seen));
}

}  // namespace
}  // namespace varnoset::daemon
