// Node ids name tests ("path::name", "path::Class::method", plus "[params]" or "::more" as reported
// by workers); CollectedItem is what the collector finds for one test and how a worker addresses
// it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace varnoset::core {

using NodeId = std::string;

// The stored byte value is the enumerator's position.
enum class Style : std::uint8_t {
  Function,
  ClassMethod,
  UnittestMethod,
  InheritedMethods,
  UnresolvedClass
};

// The name sent to workers: "function", "class_method", ...
std::string_view style_wire_name(Style style);
// The name `collect` prints: "Function", "ClassMethod", ...
std::string_view fmt_style(Style style);

struct CollectedItem {
  NodeId node_id;
  std::string path;                       // relative, "/" separators
  std::optional<std::string> class_name;  // absent for Function items
  Style style = Style::Function;

  bool operator==(const CollectedItem&) const = default;
};

// The text before the first "::" (all of the id when there is none).
std::string_view node_id_file_part(std::string_view node_id);

// Bytewise order of the file parts; ids of one file are equal under it.
bool node_file_order_less(std::string_view a, std::string_view b);

// Stable sort by file part: files in bytewise order, each file's items in scan order.
void sort_items_by_file(std::vector<CollectedItem>& items);

// The collected candidate a recorded id belongs to: itself, its base without "[params]", or the
// base's parent; else, when its file's whole-file item is a candidate, the longest candidate the id
// continues (the file item for a test only it reports); nothing when none of them is a candidate.
std::optional<std::string> attach_to_candidate(std::string_view recorded,
                                               const std::unordered_set<std::string>& candidates);

// An id without "::" names a whole test file: the item a run adds for each test file.
bool is_file_item_id(std::string_view node_id);

// Replaces each whole-file item for which `ids_of` gives a non-empty list by one Function item per
// listed id, where the whole-file item stood. An id of another file, the file's own id and an id
// already among the items are left out. Returns the files so replaced.
std::set<std::string> expand_file_items(
    std::vector<CollectedItem>& items,
    const std::function<const std::vector<std::string>*(const std::string& file)>& ids_of);

// The longest of `key` itself and its cuts just before a "[" or a "::" that `is_item` accepts: the
// item whose run reports `key` (a method owns its parameter sets, a class collected beside its
// methods does not). Nothing when no cut is an item.
std::optional<std::string_view> owning_item(std::string_view key,
                                            const std::function<bool(std::string_view)>& is_item);

}  // namespace varnoset::core
