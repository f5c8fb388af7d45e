/*
 * Works out which file and which collected item a test node id belongs to, and names Style values
 * for workers and for printing. Ids are cut at a "[" or a "::": node_id_file_part takes the text
 * before the first "::", while owning_item and attach_to_candidate try ever shorter prefixes until
 * a predicate or a candidate set accepts one. attach_to_candidate falls back to owning_item when
 * the file's whole-file item is a candidate. expand_file_items swaps whole-file items for per-test
 * Function items, using is_file_item_id to spot them.
 */
#include "engine/core/model/node_id.h"

#include <algorithm>

namespace varnoset::core {

namespace {
// Both tables are indexed by the enumerator's position, so their entries must stay in the order of
// Style's enumerators.
constexpr std::string_view kWireNames[] = {"function", "class_method", "unittest_method",
                                           "inherited_methods", "unresolved_class"};
constexpr std::string_view kDisplayNames[] = {"Function", "ClassMethod", "UnittestMethod",
                                              "InheritedMethods", "UnresolvedClass"};

}  // namespace

std::string_view style_wire_name(Style style) { return kWireNames[static_cast<int>(style)]; }

std::string_view fmt_style(Style style) { return kDisplayNames[static_cast<int>(style)]; }

std::string_view node_id_file_part(std::string_view node_id) {
  auto pos = node_id.find("::");
  return pos == std::string_view::npos ? node_id : node_id.substr(0, pos);
}

bool node_file_order_less(std::string_view a, std::string_view b) {
  // string_view compares through char_traits<char>, which orders as unsigned bytes.
  return node_id_file_part(a) < node_id_file_part(b);
}

void sort_items_by_file(std::vector<CollectedItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const CollectedItem& a, const CollectedItem& b) {
    return node_file_order_less(a.node_id, b.node_id);
  });
}

std::optional<std::string> attach_to_candidate(std::string_view recorded,
                                               const std::unordered_set<std::string>& candidates) {
  if (candidates.empty()) {
    return std::nullopt;
  }
  auto is_candidate = [&](std::string_view id) { return candidates.contains(std::string(id)); };
  if (is_candidate(recorded)) {
    return std::string(recorded);
  }
  // Only the last "::" segment is searched for "[", so "a.py::test_x[1-2]" gives the base
  // "a.py::test_x".
  auto last = recorded.rfind("::");
  std::size_t last_start = last == std::string_view::npos ? 0 : last + 2;
  auto bracket = recorded.find('[', last_start);
  std::string_view base =
      bracket == std::string_view::npos ? recorded : recorded.substr(0, bracket);
  if (is_candidate(base)) {
    return std::string(base);
  }
  // For "a.py::C::m" the parent tried is "a.py::C"; an id with a single "::" gets its file part as
  // parent.
  auto parent_end = base.rfind("::");
  if (parent_end != std::string_view::npos) {
    std::string_view parent = base.substr(0, parent_end);
    if (is_candidate(parent)) {
      return std::string(parent);
    }
  }
  // A test that only its file's whole-file item reports (one the scan did not see, such as a
  // nested class's method) belongs to that item, unless a more specific candidate reports it.
  std::string_view file = node_id_file_part(recorded);
  // The first check keeps a bare file id, already tried above, out of this branch; owning_item
  // then returns the longest accepted cut, which may be a class or method rather than the file.
  if (file.size() < recorded.size() && is_candidate(file)) {
    return std::string(*owning_item(recorded, is_candidate));
  }
  return std::nullopt;
}

bool is_file_item_id(std::string_view node_id) {
  return node_id.find("::") == std::string_view::npos;
}

std::optional<std::string_view> owning_item(std::string_view key,
                                            const std::function<bool(std::string_view)>& is_item) {
  if (is_item(key)) {
    return key;
  }
  // Scans from the end, so the longest cut wins: "a.py::C::t[1]" tries "a.py::C::t", then
  // "a.py::C", then "a.py".
  for (std::size_t pos = key.size(); pos-- > 0;) {
    // A ':' counts only as the first of a "::" pair, so a ":::" run yields one cut, not two.
    bool boundary = key[pos] == '[' || (key[pos] == ':' && pos + 1 < key.size() &&
                                        key[pos + 1] == ':' && (pos == 0 || key[pos - 1] != ':'));
    if (boundary && is_item(key.substr(0, pos))) {
      return key.substr(0, pos);
    }
  }
  return std::nullopt;
}

}  // namespace varnoset::core

namespace varnoset::core {

std::set<std::string> expand_file_items(
    std::vector<CollectedItem>& items,
    const std::function<const std::vector<std::string>*(const std::string& file)>& ids_of) {
  std::set<std::string> replaced;
  std::unordered_set<std::string> present;
  present.reserve(items.size());
  for (const auto& item : items) {
    present.insert(item.node_id);
  }
  std::vector<CollectedItem> out;
  out.reserve(items.size());
  for (auto& item : items) {
    const std::vector<std::string>* ids =
        is_file_item_id(item.node_id) ? ids_of(item.node_id) : nullptr;
    if (ids == nullptr || ids->empty()) {
      out.push_back(std::move(item));
      continue;
    }
    // The file is recorded as replaced even when every listed id is filtered out below; the item
    // then leaves the list with nothing in its place.
    replaced.insert(item.node_id);
    for (const auto& id : *ids) {
      // Only ids of this very file: a damaged list must not run another file's tests.
      if (node_id_file_part(id) != item.node_id || id == item.node_id ||
          !present.insert(id).second) {
        // Inserting into `present` also drops an id listed twice, keeping its first occurrence.
        continue;
      }
      out.push_back(CollectedItem{id, item.path, std::nullopt, Style::Function});
    }
  }
  items = std::move(out);
  return replaced;
}

}  // namespace varnoset::core
