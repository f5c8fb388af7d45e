// The daemon's only way to the test list: the collection is kept in the context and reused while
// the tree fingerprint is unchanged, so a request that finds the tree as it was reads no file's
// content. A failed collection keeps whatever was cached before.
#pragma once

#include <vector>

#include "engine/core/base/result.h"
#include "engine/core/model/node_id.h"
#include "engine/core/model/worker_error.h"
#include "engine/daemon_lib/pipeline/daemon_context.h"

namespace varnoset::daemon {

// The collected items of the context's root in the collector's order; a copy of the cached list
// when the tree fingerprint still matches, else a fresh collection, which then replaces the cache.
Result<std::vector<core::CollectedItem>, core::EngineError> collect_items_cached(
    DaemonContext& context);

}  // namespace varnoset::daemon
