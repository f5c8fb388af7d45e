/*
 * Checks how arrange_items reorders and rewrites a list of CollectedItem to match a
 * PytestCollection, which holds the node ids pytest collected in order, and how
 * interleaved_file_groups finds files whose tests pytest mixes together. The helpers build items
 * from node ids, fill a collection's order, clean files and foreign files before calling
 * index_by_file, and read the ids back out. arrange_items also takes a predicate telling which ids
 * belong to the whole run, an optional set of files with a learned test list, and a flag saying
 * whether the items are the whole run or one batch.
 */
#include "engine/core/model/collection_order.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace varnoset::core {
namespace {

// The file part comes from node_id_file_part, so "c.py::TestX" belongs to c.py. Every item is
// built as Style::Function with an empty optional.
CollectedItem item(const std::string& id) {
  auto file = std::string(node_id_file_part(id));
  return CollectedItem{id, file, std::nullopt, Style::Function};
}

// index_by_file runs last, once order, clean and foreign are filled.
PytestCollection collection(std::vector<std::string> order, std::vector<std::string> clean = {},
                            std::vector<std::string> foreign = {}) {
  PytestCollection c;
  c.order = std::move(order);
  c.clean.insert(clean.begin(), clean.end());
  c.foreign = std::move(foreign);
  c.index_by_file();
  return c;
}

std::vector<std::string> ids_of(const std::vector<CollectedItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    out.push_back(i.node_id);
  }
  return out;
}

TEST(CollectionOrderTest, ARunsItemsFollowPytestsCollection) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    PytestCollection collection;
    std::vector<std::string> want;
  };
  // Parametrised variants that pytest interleaves with other tests split into one item each, while
  // variants that run back to back stay one item placed at the first of them. A clean file's
  // whole-file item is replaced by the collected tests no other item names, and it vanishes if
  // there are none. Without clean status the item stays, placed by its tests. An id pytest did not
  // collect follows the item before it in the input.
  const Case cases[] = {
      {"a module fixture's parameters interleave two tests: each runs per parameter",
       {"m.py::test_insert", "m.py::test_read"},
       collection({"m.py::test_insert[a]", "m.py::test_read[a]", "m.py::test_insert[b]",
                   "m.py::test_read[b]"}),
       {"m.py::test_insert[a]", "m.py::test_read[a]", "m.py::test_insert[b]",
        "m.py::test_read[b]"}},
      {"a session fixture's parameters interleave two modules: each item runs per parameter",
       {"one.py::test_x", "two.py::test_y"},
       collection(
           {"one.py::test_x[a]", "two.py::test_y[a]", "one.py::test_x[b]", "two.py::test_y[b]"}),
       {"one.py::test_x[a]", "two.py::test_y[a]", "one.py::test_x[b]", "two.py::test_y[b]"}},
      {"a hook reversed the file",
       {"r.py::test_a", "r.py::test_b", "r.py::test_c"},
       collection({"r.py::test_c", "r.py::test_b", "r.py::test_a"}),
       {"r.py::test_c", "r.py::test_b", "r.py::test_a"}},
      {"variants that run together stay one item, placed by their first",
       {"p.py::test_t", "p.py::test_u"},
       collection({"p.py::test_u", "p.py::test_t[1]", "p.py::test_t[2]"}),
       {"p.py::test_u", "p.py::test_t"}},
      {"a clean file's whole-file item gives way to the tests no other item reports",
       {"g.py", "g.py::test_scanned"},
       collection({"g.py::test_made_1", "g.py::test_scanned", "g.py::test_made_2"}, {"g.py"}),
       {"g.py::test_made_1", "g.py::test_scanned", "g.py::test_made_2"}},
      {"a file whose collection met a problem keeps its whole-file item, placed by its tests",
       {"g.py::test_scanned", "g.py"},
       collection({"g.py::test_made_1", "g.py::test_scanned"}),
       {"g.py", "g.py::test_scanned"}},
      {"a clean file with nothing more to run loses its whole-file item",
       {"s.py", "s.py::test_a"},
       collection({"s.py::test_a"}, {"s.py"}),
       {"s.py::test_a"}},
      {"an item pytest does not collect (deselected) keeps its place behind the one before",
       {"d.py::test_a", "d.py::test_gone", "d.py::test_b"},
       collection({"d.py::test_b", "d.py::test_a"}),
       {"d.py::test_b", "d.py::test_a", "d.py::test_gone"}},
      {"a class item and a method the scan names beside it",
       {"c.py::TestX", "c.py::TestX::test_own"},
       collection({"c.py::TestX::test_own", "c.py::TestX::test_inherited"}),
       {"c.py::TestX::test_own", "c.py::TestX"}},
      {"files the scan cannot know join the run, a clean one test by test",
       {"t.py::test_a"},
       collection(
           {"data_cases/a.yaml::alpha", "data_cases/a.yaml::beta", "t.py::test_a", "b.yaml::x"},
           {"data_cases/a.yaml", "t.py"}, {"data_cases/a.yaml", "b.yaml"}),
       {"data_cases/a.yaml::alpha", "data_cases/a.yaml::beta", "t.py::test_a", "b.yaml"}},
  };
  // Here every input id is a run item, no files are learned, and whole_run is true.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CollectedItem> items;
    std::unordered_set<std::string> ids;
    for (const auto& id : c.items) {
      items.push_back(item(id));
      ids.insert(id);
    }
    arrange_items(
        items, c.collection, [&](std::string_view id) { return ids.contains(std::string(id)); },
        nullptr, /*whole_run=*/true);
    EXPECT_EQ(ids_of(items), c.want);
  }
}

// With k.py learned, the new test joins the batch holding the test just before it in collection
// order, test_one. A batch holding only test_two gains nothing, and a batch given both tests is
// put back into collection order.
TEST(CollectionOrderTest, AFilesNewTestJoinsTheBatchThatRunsTheTestBeforeIt) {
  // The list learned for k.py named test_one and test_two; pytest now collects test_new between
  // them. The module was cut into two batches: only the first one takes the new test.
  const PytestCollection c =
      collection({"k.py::test_one", "k.py::test_new", "k.py::test_two"}, {"k.py"});
  const std::unordered_set<std::string> run = {"k.py::test_one", "k.py::test_two"};
  const std::unordered_set<std::string> learned = {"k.py"};
  auto is_run_item = [&](std::string_view id) { return run.contains(std::string(id)); };
  struct Case {
    std::vector<std::string> batch;
    std::vector<std::string> want;
  };
  for (const Case& batch : {Case{{"k.py::test_one"}, {"k.py::test_one", "k.py::test_new"}},
                            Case{{"k.py::test_two"}, {"k.py::test_two"}},
                            Case{{"k.py::test_two", "k.py::test_one"},
                                 {"k.py::test_one", "k.py::test_new", "k.py::test_two"}}}) {
    SCOPED_TRACE(::testing::PrintToString(batch.batch));
    std::vector<CollectedItem> items;
    for (const auto& id : batch.batch) {
      items.push_back(item(id));
    }
    arrange_items(items, c, is_run_item, &learned, /*whole_run=*/false);
    EXPECT_EQ(ids_of(items), batch.want);
  }
  // A file nobody learned a list for is not searched for new tests: its whole-file item (in the
  // run, or not) stands for them.
  std::vector<CollectedItem> items = {item("k.py::test_one")};
  // With no learned set, test_new is not added.
  arrange_items(items, c, is_run_item, nullptr, /*whole_run=*/false);
  EXPECT_EQ(ids_of(items), (std::vector<std::string>{"k.py::test_one"}));
}

// test_b falls between the two test_a variants but belongs to another batch, so test_a stays one
// item. w.py is replaced only by test_made, the one collected test that no run item reports.
TEST(CollectionOrderTest, ABatchLeavesTheTestsOfOtherBatchesAlone) {
  // A module cut in two: the whole-file item's tests are those no item of the whole run reports,
  // and the other batch's tests neither join nor split this one.
  const PytestCollection c = collection(
      {"w.py::test_a[1]", "w.py::test_b", "w.py::test_a[2]", "w.py::test_made"}, {"w.py"});
  const std::unordered_set<std::string> run = {"w.py", "w.py::test_a", "w.py::test_b"};
  std::vector<CollectedItem> items = {item("w.py::test_a"), item("w.py")};
  arrange_items(
      items, c, [&](std::string_view id) { return run.contains(std::string(id)); }, nullptr,
      /*whole_run=*/false);
  EXPECT_EQ(ids_of(items), (std::vector<std::string>{"w.py::test_a", "w.py::test_made"}));
}

TEST(CollectionOrderTest, ModulesPytestInterleavesFormOneGroup) {
  struct Case {
    const char* name;
    PytestCollection collection;
    std::unordered_map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"modules one after another: no group",
       collection({"a.py::t", "a.py::u", "b.py::t", "c.py::t"}),
       {}},
      {"a session parameter runs every module per parameter",
       collection({"b.py::t[1]", "a.py::t[1]", "b.py::t[2]", "a.py::t[2]", "c.py::t"}),
       {{"b.py", "b.py"}, {"a.py", "b.py"}}},
      {"a module nested in another's span joins it, and what overlaps that joins too",
       collection({"a.py::t", "b.py::t", "a.py::u", "c.py::t", "b.py::u", "d.py::t"}),
       {{"a.py", "a.py"}, {"b.py", "a.py"}, {"c.py", "a.py"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(interleaved_file_groups(c.collection), c.want);
  }
}

}  // namespace
}  // namespace varnoset::core
