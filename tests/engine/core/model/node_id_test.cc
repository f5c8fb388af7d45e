/*
 * Checks the node-id helpers: taking the file part off an id, sorting collected items by file, and
 * mapping a recorded id to the candidate or item that owns it. In these cases an id belongs to a
 * candidate when it is that candidate, or continues it in the same file with a "::" segment or a
 * "[" parameter suffix. When the file's own item is a candidate, it takes whatever in that file no
 * narrower candidate claims.
 */
#include "engine/core/model/node_id.h"

#include <gtest/gtest.h>

namespace varnoset::core {
namespace {

TEST(NodeIdTest, FilePart) {
  EXPECT_EQ(node_id_file_part("a.py"), "a.py");
  EXPECT_EQ(node_id_file_part("a.py::T::t"), "a.py");
  // Everything before the first "::" is the file part, so an id that starts with "::" has an empty
  // one.
  EXPECT_EQ(node_id_file_part("::x"), "");
}

// The sort keys on the file field, not the whole id. Compared as whole ids, "t.py2::a" would sort
// before "t.py::z" because '2' sorts before ':'. Inside t.py, z stays ahead of a, so the sort is
// stable and keeps the scan order.
TEST(NodeIdTest, SortKeepsScanOrderWithinAFile) {
  std::vector<CollectedItem> items = {
      {"t.py2::a", "t.py2", std::nullopt, Style::Function},
      {"t.py::z", "t.py", std::nullopt, Style::Function},
      {"t.py::a", "t.py", std::nullopt, Style::Function},
      {"s/t.py::m", "s/t.py", std::nullopt, Style::Function},
  };
  sort_items_by_file(items);
  std::vector<std::string> ids;
  for (const auto& i : items) {
    ids.push_back(i.node_id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"s/t.py::m", "t.py::z", "t.py::a", "t.py2::a"}));
}

TEST(NodeIdTest, AttachToCandidate) {
  struct Case {
    const char* name;
    std::unordered_set<std::string> candidates;
    std::string recorded;
    std::optional<std::string> want;
  };
  // Without the file item among the candidates, an id outside every candidate gives nullopt, and
  // so does a parameter holding "::". With the file item present, that same parameter attaches to
  // its test, and ids that no narrower candidate claims fall to the file item.
  const Case cases[] = {
      {"itself", {"a.py::T"}, "a.py::T", "a.py::T"},
      {"method under class", {"a.py::T"}, "a.py::T::test_m", "a.py::T"},
      {"variant under class", {"a.py::T"}, "a.py::T::test_m[3]", "a.py::T"},
      {"other file", {"a.py::T"}, "b.py::T::test_m", std::nullopt},
      {"variant", {"a.py::test_p"}, "a.py::test_p[x]", "a.py::test_p"},
      {"colons inside params", {"a.py::test_p"}, "a.py::test_p[x::y]", std::nullopt},
      {"empty set", {}, "a.py::t", std::nullopt},
      // With the file's whole-file item a candidate, what no other candidate reports is its own.
      {"nested under the file item", {"a.py", "a.py::T::m"}, "a.py::T::U::m", "a.py"},
      {"factory test under the file item", {"a.py"}, "a.py::Draft4::test_x[1]", "a.py"},
      {"a parameter stays with its test",
       {"a.py", "a.py::test_p"},
       "a.py::test_p[x::y]",
       "a.py::test_p"},
      {"a deep child stays with its class", {"a.py", "a.py::T"}, "a.py::T::U::m", "a.py::T"},
      {"the file item itself", {"a.py"}, "a.py", "a.py"},
      {"another file's item", {"b.py"}, "a.py::t", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attach_to_candidate(c.recorded, c.candidates), c.want);
  }
}

// The longest item that the key continues wins. "a.py::T::n" misses "a.py::T::m" and falls back to
// "a.py::T". "a.py::test_px" falls back to "a.py", because no "::" or "[" follows the
// "a.py::test_p" prefix.
TEST(NodeIdTest, OwningItemIsTheLongestItemTheIdContinues) {
  const std::unordered_set<std::string> items = {"a.py", "a.py::T", "a.py::T::m", "a.py::test_p"};
  auto is_item = [&](std::string_view id) { return items.contains(std::string(id)); };
  struct Case {
    const char* key;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"a.py::T::m[1]", "a.py::T::m"},
      {"a.py::T::m", "a.py::T::m"},
      {"a.py::T::n", "a.py::T"},
      {"a.py::U::m", "a.py"},
      {"a.py::test_p[a::b]", "a.py::test_p"},
      {"a.py::test_px", "a.py"},
      {"b.py::t", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(owning_item(c.key, is_item), c.want);
  }
  // A path with slashes but no "::" is a file item id.
  EXPECT_TRUE(is_file_item_id("a/b.py"));
  EXPECT_FALSE(is_file_item_id("a/b.py::t"));
}

}  // namespace
}  // namespace varnoset::core
