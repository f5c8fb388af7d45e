/*
 * Checks ChangeView::settled, which decides whether a test's recorded pass can stand against the
 * set of files changed since the state was saved. The fixture writes a small tree and stores each
 * file's hash in state_.files. changed_now then rehashes the tree with current_file_hashes and
 * diffs the result through changed_files. The cases show a record turning unsettled through any of
 * five things: an empty dependency list, an untracked or changed dependency, a changed conftest.py
 * on its test file's directory chain, or a root configuration file that appeared.
 */
#include "engine/daemon_lib/state/change_view.h"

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

// Builds a passed record with the given dependency list; settled is always asked about it together
// with a test key.
TestRecord passed_with(std::vector<std::string> deps) {
  TestRecord r;
  r.outcome = RecordedOutcome::Passed;
  r.deps = std::move(deps);
  return r;
}

// A small project whose state was saved after a run: every file it holds is tracked.
class ChangeViewTest : public ::testing::Test {
 protected:
  // Hashes are taken right after writing, so a freshly built fixture has no changes and every file
  // it wrote is tracked.
  ChangeViewTest() {
    dir_.write("pkg/mod.py", "X = 1\n");
    dir_.write("pkg/util.py", "Y = 1\n");
    dir_.write("tests/conftest.py", "");
    dir_.write("tests/test_a.py", "def test_a(): pass\n");
    dir_.write("test_top.py", "def test_t(): pass\n");
    for (const auto& path :
         {"pkg/mod.py", "pkg/util.py", "tests/conftest.py", "tests/test_a.py", "test_top.py"}) {
      state_.files[path] = file_hash_text(dir_.path(), path);
    }
  }

  // The changed set a plan would compute from the tree as it is now.
  std::set<std::string> changed_now() const {
    return changed_files(state_, current_file_hashes(dir_.path(), state_));
  }

  TempDir dir_;
  PersistedState state_;
};

TEST_F(ChangeViewTest, SettledOnlyWhenEveryDependencyIsTrackedAndUnchanged) {
  struct Case {
    const char* name;
    const char* key;
    std::vector<std::string> deps;
    std::set<std::string> changed;
    bool settled;
  };
  // The part of the key before "::" picks the conftest chain: tests/test_a.py sits below
  // tests/conftest.py, and test_top.py does not. A dependency missing from state_.files unsettles
  // the record even when nothing changed.
  const Case cases[] = {
      {"unchanged", "tests/test_a.py::test_a", {"tests/test_a.py", "pkg/mod.py"}, {}, true},
      {"no dependencies recorded", "tests/test_a.py::test_a", {}, {}, false},
      {"a dependency changed",
       "tests/test_a.py::test_a",
       {"tests/test_a.py", "pkg/mod.py"},
       {"pkg/mod.py"},
       false},
      {"another file changed",
       "tests/test_a.py::test_a",
       {"tests/test_a.py", "pkg/mod.py"},
       {"pkg/util.py"},
       true},
      {"a dependency the state does not track",
       "tests/test_a.py::test_a",
       {"tests/test_a.py", "pkg/new.py"},
       {},
       false},
      {"the conftest above the test changed",
       "tests/test_a.py::test_a",
       {"tests/test_a.py"},
       {"tests/conftest.py"},
       false},
      {"a conftest below another directory changed",
       "test_top.py::test_t",
       {"test_top.py"},
       {"tests/conftest.py"},
       true},
      // The parameter text holds a slash: only the file part of the key chooses the conftests.
      {"a parametrized key naming a directory",
       "test_top.py::test_t[tests/x]",
       {"test_top.py"},
       {"tests/conftest.py"},
       true},
      {"a parametrized key below the changed conftest",
       "tests/test_a.py::test_a[1-2]",
       {"tests/test_a.py"},
       {"tests/conftest.py"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeView view(dir_.path(), state_, c.changed);
    EXPECT_EQ(view.settled(c.key, passed_with(c.deps)), c.settled);
  }
}

// Deleting pkg/mod.py puts it in the changed set, so only the record that depends on it turns
// unsettled; test_top.py stays settled.
TEST_F(ChangeViewTest, AFileDeletedBetweenViewsUnsettlesItsDependents) {
  auto before = changed_now();
  ChangeView first(dir_.path(), state_, before);
  const auto record = passed_with({"tests/test_a.py", "pkg/mod.py"});
  EXPECT_TRUE(first.settled("tests/test_a.py::test_a", record));

  fs::remove(dir_.path() / "pkg/mod.py");
  auto after = changed_now();
  ChangeView second(dir_.path(), state_, after);
  EXPECT_FALSE(second.settled("tests/test_a.py::test_a", record));
  EXPECT_TRUE(second.settled("test_top.py::test_t", passed_with({"test_top.py"})));
}

// Neither record lists pytest.ini, yet both turn unsettled, so the view looks for root
// configuration files beyond the recorded dependencies.
TEST_F(ChangeViewTest, ARootConfigurationFileUnsettlesEveryRecord) {
  const auto top = passed_with({"test_top.py"});
  const auto nested = passed_with({"tests/test_a.py"});
  // A pytest.ini written after the state was saved: every test may read it.
  dir_.write("pytest.ini", "[pytest]\naddopts = -x\n");
  auto changed = changed_now();
  ChangeView view(dir_.path(), state_, changed);
  EXPECT_FALSE(view.settled("test_top.py::test_t", top));
  EXPECT_FALSE(view.settled("tests/test_a.py::test_a", nested));
}

// Rewriting the same bytes leaves the hash alone and the record settled; only the content change
// to "X = 2" unsettles it.
TEST_F(ChangeViewTest, AnEditedDependencyIsSeenThroughTheHashNotTheTime) {
  const auto record = passed_with({"pkg/mod.py"});
  dir_.write("pkg/mod.py", "X = 1\n");  // same bytes again
  {
    auto changed = changed_now();
    ChangeView view(dir_.path(), state_, changed);
    EXPECT_TRUE(view.settled("tests/test_a.py::test_a", record));
  }
  dir_.write("pkg/mod.py", "X = 2\n");
  auto changed = changed_now();
  ChangeView view(dir_.path(), state_, changed);
  EXPECT_FALSE(view.settled("tests/test_a.py::test_a", record));
}

}  // namespace
}  // namespace varnoset::daemon
