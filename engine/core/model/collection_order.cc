#include "engine/core/model/collection_order.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace varnoset::core {

void PytestCollection::index_by_file() {
  by_file.clear();
  for (std::size_t i = 0; i < order.size(); ++i) {
    by_file[std::string(node_id_file_part(order[i]))].push_back(i);
  }
}

namespace {

// One item of the arranged list and where it goes: `primary` is one more than the position of its
// first test in pytest's order (0 for nothing before it); `secondary` keeps the items that name
// no test behind the item they followed, in their own order.
struct Placed {
  std::size_t primary = 0;
  std::size_t secondary = 0;
  CollectedItem item;
};

CollectedItem single_test(const std::string& id, const std::string& path) {
  return CollectedItem{id, path, std::nullopt, Style::Function};
}

}  // namespace

void arrange_items(std::vector<CollectedItem>& items, const PytestCollection& collection,
                   const IsRunItem& is_run_item,
                   const std::unordered_set<std::string>* learned_files, bool whole_run) {
  if (collection.order.empty()) {
    return;
  }
  std::unordered_map<std::string_view, std::size_t> index_of;
  index_of.reserve(items.size());
  std::vector<std::string_view> files;
  std::unordered_set<std::string_view> seen_files;
  for (std::size_t i = 0; i < items.size(); ++i) {
    index_of.emplace(items[i].node_id, i);
    std::string_view file = node_id_file_part(items[i].node_id);
    if (seen_files.insert(file).second) {
      files.push_back(file);
    }
  }
  // The positions of the tests each item reports, and in how many runs of its file's tests they
  // come (more than one: another item's test runs between two of them).
  std::vector<std::vector<std::size_t>> owned(items.size());
  std::vector<std::size_t> runs(items.size(), 0);
  // (position in pytest's order, item of this list that reports it), for every test they report.
  std::vector<std::pair<std::size_t, std::size_t>> owner_at;
  // Tests new in a learned file, placed where pytest runs them.
  std::vector<Placed> added;
  constexpr std::size_t kNobody = static_cast<std::size_t>(-1);
  constexpr std::size_t kElsewhere = static_cast<std::size_t>(-2);
  for (std::string_view file : files) {
    const std::string name(file);
    auto positions = collection.by_file.find(name);
    if (positions == collection.by_file.end()) {
      continue;
    }
    const std::vector<std::size_t>& at = positions->second;
    // Who reports each test of the file: an item of this list, an item elsewhere, or nobody.
    std::vector<std::size_t> owner_of(at.size(), kNobody);
    for (std::size_t k = 0; k < at.size(); ++k) {
      auto owner = owning_item(collection.order[at[k]], is_run_item);
      if (!owner) {
        continue;
      }
      auto found = index_of.find(*owner);
      if (found == index_of.end()) {
        owner_of[k] = kElsewhere;  // another batch runs it
        continue;
      }
      owner_of[k] = found->second;
      owned[found->second].push_back(at[k]);
      owner_at.emplace_back(at[k], found->second);
    }
    if (learned_files == nullptr || !learned_files->contains(name) ||
        !collection.clean.contains(name)) {
      continue;
    }
    // A new test goes with the test before it in the file (else the one after): exactly one
    // batch of a module cut into several takes it.
    std::vector<std::size_t> near(at.size(), kNobody);
    for (std::size_t k = 0, before = kNobody; k < at.size(); ++k) {
      if (owner_of[k] != kNobody) {
        before = owner_of[k];
      } else {
        near[k] = before;
      }
    }
    for (std::size_t k = at.size(), after = kNobody; k-- > 0;) {
      if (owner_of[k] != kNobody) {
        after = owner_of[k];
      } else if (near[k] == kNobody) {
        near[k] = after;
      }
    }
    for (std::size_t k = 0; k < at.size(); ++k) {
      if (owner_of[k] != kNobody) {
        continue;
      }
      if (near[k] == kNobody ? whole_run : near[k] != kElsewhere) {
        added.push_back(Placed{at[k] + 1, 0, single_test(collection.order[at[k]], name)});
      }
    }
  }

  // An item's runs: the stretches of pytest's order in which only it, of these items, has tests.
  // Two of them mean another item's test runs in between (a parameter of a module or session
  // fixture, set up once for the tests of several items, or of several modules, in turn).
  std::sort(owner_at.begin(), owner_at.end());
  for (std::size_t k = 0; k < owner_at.size(); ++k) {
    if (k == 0 || owner_at[k - 1].second != owner_at[k].second) {
      ++runs[owner_at[k].second];
    }
  }

  std::vector<Placed> placed;
  placed.reserve(items.size());
  std::size_t before = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    CollectedItem& item = items[i];
    const bool file_item = is_file_item_id(item.node_id);
    const bool gives_way = file_item ? collection.clean.contains(item.node_id) : runs[i] > 1;
    if (gives_way) {
      for (std::size_t p : owned[i]) {
        placed.push_back(Placed{p + 1, 0, single_test(collection.order[p], item.path)});
      }
      if (!owned[i].empty()) {
        before = owned[i].front() + 1;
      }
      continue;
    }
    if (owned[i].empty()) {
      placed.push_back(Placed{before, i + 1, std::move(item)});
      continue;
    }
    before = owned[i].front() + 1;
    placed.push_back(Placed{before, 0, std::move(item)});
  }

  for (Placed& p : added) {
    placed.push_back(std::move(p));
  }
  if (whole_run) {
    for (const std::string& file : collection.foreign) {
      auto positions = collection.by_file.find(file);
      if (seen_files.contains(file) || positions == collection.by_file.end() ||
          positions->second.empty()) {
        continue;
      }
      if (!collection.clean.contains(file)) {
        placed.push_back(Placed{positions->second.front() + 1, 0, single_test(file, file)});
        continue;
      }
      for (std::size_t p : positions->second) {
        const std::string& id = collection.order[p];
        if (!owning_item(id, is_run_item)) {
          placed.push_back(Placed{p + 1, 0, single_test(id, file)});
        }
      }
    }
  }

  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    return a.primary != b.primary ? a.primary < b.primary : a.secondary < b.secondary;
  });
  std::vector<CollectedItem> out;
  out.reserve(placed.size());
  for (Placed& p : placed) {
    out.push_back(std::move(p.item));
  }
  items = std::move(out);
}

std::vector<std::size_t> order_by_first_test(std::size_t count,
                                             const std::function<std::size_t(std::size_t)>& first) {
  std::vector<std::pair<std::size_t, std::size_t>> keyed;  // first test's position, index
  keyed.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    keyed.emplace_back(first(i), i);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::size_t> order;
  order.reserve(count);
  for (const auto& entry : keyed) {
    order.push_back(entry.second);
  }
  return order;
}

std::unordered_map<std::string, std::string> interleaved_file_groups(
    const PytestCollection& collection) {
  struct Span {
    std::size_t first;
    std::size_t last;
    const std::string* file;
  };
  std::vector<Span> spans;
  spans.reserve(collection.by_file.size());
  for (const auto& [file, at] : collection.by_file) {
    if (!at.empty()) {
      spans.push_back(Span{at.front(), at.back(), &file});
    }
  }
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.first < b.first; });
  std::unordered_map<std::string, std::string> groups;
  for (std::size_t i = 0; i < spans.size();) {
    std::size_t end = spans[i].last;
    std::size_t j = i + 1;
    while (j < spans.size() && spans[j].first < end) {
      end = std::max(end, spans[j].last);
      ++j;
    }
    if (j - i > 1) {
      for (std::size_t k = i; k < j; ++k) {
        groups.emplace(*spans[k].file, *spans[i].file);
      }
    }
    i = j;
  }
  return groups;
}

}  // namespace varnoset::core
