/*
 * Learns and reuses the tests that a whole-file item produced. known_test_keys is computed when a
 * run is planned. expand_known_tests uses those keys and state.known to replace whole-file items,
 * and after the run record_known_tests stores the ids it found under the same keys. A key begins
 * with the file's own hash, so an unreadable file's key starts with "missing": such a file is
 * never expanded and loses any entry, which means it always runs whole.
 */
#include "engine/daemon_lib/state/known_tests.h"

#include <unordered_set>

#include "engine/core/base/siphash.h"
#include "engine/core/base/text.h"
#include "engine/daemon_lib/state/files_map.h"

namespace varnoset::daemon {
namespace {

// The conftest.py files that pytest loads for a test file at `rel`: one in each folder from the
// root down to the file's own.
std::vector<std::string> conftests_above(std::string_view rel) {
  // The root's conftest.py comes first, and each slash adds the folder before it: "a/b/test_x.py"
  // gives conftest.py, a/conftest.py and a/b/conftest.py, while the part after the last slash adds
  // nothing.
  std::vector<std::string> out{"conftest.py"};
  for (std::size_t slash = rel.find('/'); slash != std::string_view::npos;
       slash = rel.find('/', slash + 1)) {
    out.push_back(std::string(rel.substr(0, slash)) + "/conftest.py");
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> known_test_keys(const std::filesystem::path& root,
                                                   std::span<const core::CollectedItem> items) {
  std::map<std::string, std::string> hashes;  // path -> hash text, each file read once
  // A conftest or configuration file shared by many test files is hashed once per call; the
  // returned reference stays valid because inserting into a std::map never moves existing nodes.
  auto hash_of = [&](const std::string& path) -> const std::string& {
    auto it = hashes.find(path);
    if (it == hashes.end()) {
      it = hashes.emplace(path, file_hash_text(root, path)).first;
    }
    return it->second;
  };
  // The four configuration hashes, in kConfigFileNames order and each ended by ';', form one
  // string shared by every file's key; an absent file contributes "missing".
  std::string configs;
  for (auto name : kConfigFileNames) {
    configs += hash_of(std::string(name));
    configs += ';';
  }
  std::map<std::string, std::string> keys;
  for (const auto& item : items) {
    // Only whole-file items get a key; an item naming one test inside a file is skipped.
    if (!core::is_file_item_id(item.node_id)) {
      continue;
    }
    std::string key = hash_of(item.node_id);
    key += '|';
    for (const auto& conftest : conftests_above(item.node_id)) {
      key += hash_of(conftest);
      key += ';';
    }
    key += configs;
    // The key text is folded into 64 bits, and those bytes are taken in the machine's own byte
    // order.
    const std::uint64_t folded = core::siphash13(key);
    std::string bytes(reinterpret_cast<const char*>(&folded), sizeof folded);
    // The stored key is the file's own hash, then "-", then the hex of the folded bytes. An edit
    // to a conftest or configuration file therefore changes the key even when the file itself is
    // unchanged.
    keys.emplace(item.node_id, hash_of(item.node_id) + "-" + hex_lower(bytes));
  }
  return keys;
}

std::set<std::string> expand_known_tests(std::vector<core::CollectedItem>& items,
                                         const std::map<std::string, KnownTests>& known,
                                         const std::map<std::string, std::string>& keys) {
  return core::expand_file_items(
      items, [&](const std::string& file) -> const std::vector<std::string>* {
        auto entry = known.find(file);
        auto key = keys.find(file);
        // Expansion needs a recorded entry, a current key, the two being equal, and a readable
        // file; nullptr leaves the whole-file item where it stood.
        if (entry == known.end() || key == keys.end() || entry->second.hash != key->second ||
            key->second.starts_with(kMissingHash)) {
          return nullptr;
        }
        return &entry->second.ids;
      });
}

bool record_known_tests(PersistedState& state, std::span<const core::CollectedItem> scanned,
                        const std::map<std::string, std::string>& keys,
                        std::span<const core::TestResult> results) {
  // The scanned ids go into a hash set so that owning_item can ask whether each candidate owner is
  // a scanned item.
  std::unordered_set<std::string> items;
  items.reserve(scanned.size());
  for (const auto& item : scanned) {
    items.insert(item.node_id);
  }
  auto is_item = [&](std::string_view id) { return items.contains(std::string(id)); };
  std::map<std::string, std::vector<std::string>> found;
  std::set<std::string> answered_whole;
  for (const auto& result : results) {
    const std::string file(core::node_id_file_part(result.node_id));
    // Results for files outside `keys` teach nothing and are ignored.
    if (!keys.contains(file)) {
      continue;
    }
    // A result whose id is the file itself means the whole-file item answered for itself, and the
    // file's entry is dropped below.
    if (result.node_id == file) {
      answered_whole.insert(file);
      continue;
    }
    // Only results that owning_item assigns to the file's whole-file item are recorded; a result
    // owned by some other scanned item, or by none, is passed over.
    auto owner = core::owning_item(result.node_id, is_item);
    // A test answered twice in a row (its failure, then its teardown's error) is one test.
    if (owner && *owner == file && (found[file].empty() || found[file].back() != result.node_id)) {
      found[file].push_back(result.node_id);
    }
  }
  bool changed = false;
  for (const auto& [file, key] : keys) {
    auto ids = found.find(file);
    // An entry is erased when the file answered whole, yielded no test, or could not be read;
    // `changed` is set only if an entry was actually there.
    if (answered_whole.contains(file) || ids == found.end() || key.starts_with(kMissingHash)) {
      changed |= state.known.erase(file) > 0;
      continue;
    }
    KnownTests entry{key, std::move(ids->second)};
    // An existing entry is replaced only when it differs, so recording the same key and id list
    // again reports no change.
    auto [it, inserted] = state.known.try_emplace(file, entry);
    if (!inserted && it->second != entry) {
      it->second = std::move(entry);
      changed = true;
    }
    changed |= inserted;
  }
  return changed;
}

}  // namespace varnoset::daemon
