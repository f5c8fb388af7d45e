/*
 * Returns the collected test items for the context's root, reusing the cached list while the tree
 * fingerprint matches and refreshing cache and fingerprint together only after a successful
 * collection.
 */
#include "engine/daemon_lib/pipeline/collection_cache.h"

#include "engine/core/collect/regex_collector.h"
#include "engine/daemon_lib/state/tree_fingerprint.h"

namespace varnoset::daemon {

Result<std::vector<core::CollectedItem>, core::EngineError> collect_items_cached(
    DaemonContext& context) {
  auto fingerprint = tree_fingerprint(context.root());
  if (context.collected_items && context.collection_fingerprint == fingerprint) {
    return *context.collected_items;
  }
  auto regexes = core::build_collector_regexes();
  // Every caller runs what it collects: each test file also gets its whole-file item.
  core::CollectOptions options;
  options.file_items = true;
  auto items = core::collect_test_items(regexes, context.root(), options);
  if (!items) {
    return unexpected(core::EngineError(std::move(items).error()));
  }
  context.collection_fingerprint = fingerprint;
  context.collected_items = *items;
  // The cache took its own copy on the line above, so the fresh list can be moved out to the
  // caller.
  return std::move(*items);
}

}  // namespace varnoset::daemon
