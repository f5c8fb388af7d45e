/*
 * Tests how tests that a scan of a file cannot see, such as those a factory call produces, are
 * remembered and later put back into the collection. known_test_keys gives a key per file from its
 * source and the configuration above it. record_known_tests stores, under that key, the ids a run
 * reported for the file beyond its scanned items. expand_known_tests swaps the file's whole-file
 * item for the stored ids, but only while the stored key equals the current one. A change to the
 * file, to a conftest.py on its path, or to a config file discards the list.
 */
#include "engine/daemon_lib/state/known_tests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace varnoset::daemon {
namespace {

using core::CollectedItem;
using core::Outcome;
using core::Style;
using core::TestResult;

// Makes an item whose path is the file part of its node id; a whole-file item's id is just that
// path.
CollectedItem item(std::string id) {
  std::string path(core::node_id_file_part(id));
  return CollectedItem{std::move(id), std::move(path), std::nullopt, Style::Function};
}

TestResult result(std::string id, Outcome outcome = Outcome::Passed) {
  TestResult r;
  r.node_id = std::move(id);
  r.outcome = outcome;
  return r;
}

std::vector<std::string> ids_of(const std::vector<CollectedItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    out.push_back(i.node_id);
  }
  return out;
}

// A project with a factory file (scanned: one plain test) and a plain file.
struct Project {
  testing::TempDir dir;
  // Each file has a whole-file item and one scanned item; the tests a.py's factory makes appear in
  // none of them.
  std::vector<CollectedItem> items = {item("tests/a.py"), item("tests/a.py::test_seen"),
                                      item("tests/b.py"), item("tests/b.py::TestB")};
  Project() {
    dir.write("tests/a.py", "made = factory()\ndef test_seen(): pass\n");
    dir.write("tests/b.py", "class TestB:\n    def test_x(self): pass\n");
  }
};

TEST(KnownTestsTest, ARunTeachesTheTestsNoScannedItemReports) {
  Project project;
  const auto keys = known_test_keys(project.dir.path(), project.items);
  ASSERT_EQ(keys.size(), 2U);
  PersistedState state;
  // Made::test_one and Made::test_two[1] match no scanned item, while test_seen and TestB::test_x
  // belong to scanned ones. Only the first two are recorded, the failed one as well.
  const std::vector<TestResult> results = {result("tests/a.py::test_seen"),
                                           result("tests/a.py::Made::test_one"),
                                           result("tests/a.py::Made::test_two[1]", Outcome::Failed),
                                           result("tests/b.py::TestB::test_x")};
  EXPECT_TRUE(record_known_tests(state, project.items, keys, results));
  ASSERT_EQ(state.known.size(), 1U);  // b.py's only test belongs to its scanned class
  EXPECT_EQ(
      state.known["tests/a.py"].ids,
      (std::vector<std::string>{"tests/a.py::Made::test_one", "tests/a.py::Made::test_two[1]"}));
  // The list carries the key it was learned under; expand_known_tests compares this key with the
  // file's current one.
  EXPECT_EQ(state.known["tests/a.py"].hash, keys.at("tests/a.py"));
  // The same run again changes nothing.
  EXPECT_FALSE(record_known_tests(state, project.items, keys, results));

  // A later run whose whole-file item answered for itself (its file no longer collects, or its
  // worker was lost) forgets the list: it may hold only part of the file.
  EXPECT_TRUE(record_known_tests(
      state, project.items, keys,
      {{result("tests/a.py", Outcome::Error), result("tests/a.py::Made::test_one")}}));
  EXPECT_TRUE(state.known.empty());
}

TEST(KnownTestsTest, OnlyAListRecordedAgainstTheSourcesAsTheyAreNowIsTrusted) {
  struct Case {
    const char* name;
    const char* path;  // written after the list was learned ("" for nothing)
    const char* text;
    bool trusted;
  };
  const Case cases[] = {
      {"nothing changed", "", "", true},
      {"another test file changed", "tests/b.py", "def test_y(): pass\n", true},
      {"the file changed", "tests/a.py", "made = factory(2)\n", false},
      {"a conftest.py above it appeared", "tests/conftest.py", "", false},
      {"the root's conftest.py appeared", "conftest.py", "", false},
      {"a configuration file appeared", "pytest.ini", "[pytest]\n", false},
      {"a conftest.py elsewhere appeared", "other/conftest.py", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project project;
    PersistedState state;
    // Every case learns the same two unscanned ids, so only the later write decides whether the
    // list is still used.
    record_known_tests(
        state, project.items, known_test_keys(project.dir.path(), project.items),
        {{result("tests/a.py::Made::test_one"), result("tests/a.py::Made::test_two")}});
    // An empty path means nothing is written, and the sources stay as they were when the list was
    // learned.
    if (*c.path != '\0') {
      project.dir.write(c.path, c.text);
    }
    auto items = project.items;
    auto replaced =
        expand_known_tests(items, state.known, known_test_keys(project.dir.path(), items));
    if (c.trusted) {
      EXPECT_EQ(replaced, std::set<std::string>{"tests/a.py"});
      // The stored ids come first, in stored order, in place of the whole-file item tests/a.py.
      // The scanned test_seen and both of b.py's items follow unchanged.
      EXPECT_EQ(ids_of(items), (std::vector<std::string>{
                                   "tests/a.py::Made::test_one", "tests/a.py::Made::test_two",
                                   "tests/a.py::test_seen", "tests/b.py", "tests/b.py::TestB"}));
    } else {
      EXPECT_TRUE(replaced.empty());
      // An untrusted list leaves the collection exactly as it was, whole-file item included.
      EXPECT_EQ(items, project.items);
    }
  }
}

TEST(KnownTestsTest, ADamagedListRunsNeitherAnotherFilesTestsNorAScannedOneTwice) {
  Project project;
  auto keys = known_test_keys(project.dir.path(), project.items);
  std::map<std::string, KnownTests> known;
  // The list is damaged in four ways: it holds an id from another file, the whole-file id itself,
  // an id a scanned item already covers, and one id twice.
  known["tests/a.py"] = {keys.at("tests/a.py"),
                         {"tests/b.py::TestB::test_x", "tests/a.py", "tests/a.py::test_seen",
                          "tests/a.py::Made::t", "tests/a.py::Made::t"}};
  auto items = project.items;
  expand_known_tests(items, known, keys);
  // Only one copy of Made::t is added. b.py's id, the whole-file id and the repeated scanned id
  // are dropped, and test_seen stays once as the scan's own item.
  EXPECT_EQ(ids_of(items), (std::vector<std::string>{"tests/a.py::Made::t", "tests/a.py::test_seen",
                                                     "tests/b.py", "tests/b.py::TestB"}));
}

}  // namespace
}  // namespace varnoset::daemon
