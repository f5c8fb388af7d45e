// pytest's collection as a worker reports it: its final test ids in the order it runs them (after
// its own fixture reordering and every project hook), the files whose tests can run one id at a
// time, and the files whose tests the scan cannot know. arrange_items makes a run's (or a batch's)
// items follow it: the scan is the first guess, pytest's collection decides what runs and in
// which order within a module.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/core/model/node_id.h"

namespace varnoset::core {

struct PytestCollection {
  std::vector<std::string> order;
  // Collected with no problem, and each id names one test: their tests may run as items of their
  // own instead of through the file's whole-file item.
  std::unordered_set<std::string> clean;
  // Files with tests pytest collected that the scan cannot know (what a conftest's own collector
  // makes of a YAML file, or of a module python_files does not name).
  std::vector<std::string> foreign;
  // File part -> the positions of its ids in `order`, ascending (index_by_file fills it).
  std::unordered_map<std::string, std::vector<std::size_t>> by_file;

  void index_by_file();
};

// Whether a node id is an item of the whole run (the owner of a test is looked up among them).
using IsRunItem = std::function<bool(std::string_view)>;

// What a worker that collected the run's test files itself needs to know of the whole run.
struct RunItems {
  std::unordered_set<std::string> ids;
  // Files whose whole-file item gave way to the list a former run learned (expand_file_items): a
  // test pytest collects there that none of the run's items names is new, and runs too.
  std::unordered_set<std::string> learned_files;
};

// Makes `items` (all of a run's items when `whole_run`, else one batch of them) follow
// `collection`:
// - the whole-file item of a clean file gives way to the file's tests that no other item of the
//   run (`is_run_item`) reports, one item each (none: it goes);
// - in a clean file of `learned_files` (may be null), a test no item of the run reports joins the
//   items, in the batch that runs the test pytest runs before it in the file (else after it; with
//   `whole_run` in any case);
// - with `whole_run`, the foreign files' tests are added, one item each; a foreign file whose
//   collection met a problem is added as its whole-file item, which reports it;
// - an item whose tests pytest runs apart, with another item's test between them (a module or
//   session fixture's parameters), gives way to one item per test;
// - the items are put in pytest's order: an item is placed by its first test; an item that names
//   no collected test keeps its place behind the item before it.
// Items of one module keep pytest's relative order whatever the scheduler does with modules.
void arrange_items(std::vector<CollectedItem>& items, const PytestCollection& collection,
                   const IsRunItem& is_run_item,
                   const std::unordered_set<std::string>* learned_files, bool whole_run);

// The order in which to take `count` things that pytest's order places by their first test:
// `first(i)` is the position of thing i's first test (SIZE_MAX when pytest runs none of it).
// Ascending by that position; ties, and things pytest runs none of, keep their relative places.
std::vector<std::size_t> order_by_first_test(std::size_t count,
                                             const std::function<std::size_t(std::size_t)>& first);

// The files pytest runs interleaved, as a session-scoped fixture's parameters make it (every
// module's tests with the first parameter, then with the next): file -> the first file of its
// group in pytest's order, for each file whose tests pytest runs between two tests of another.
// Files run one after another are in no group. A group runs on one worker in pytest's order, so
// that each parameter is set up once there, as in pytest's own session. `collection` must be
// indexed (index_by_file).
std::unordered_map<std::string, std::string> interleaved_file_groups(
    const PytestCollection& collection);

}  // namespace varnoset::core
