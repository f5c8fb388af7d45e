/*
 * Every call fails with an engine error saying the run loop is unavailable, and ignores the
 * context and request.
 */
#include "engine/daemon_lib/run_items.h"

namespace varnoset::daemon {

Result<std::vector<core::TestResult>, core::EngineError> run_items(DaemonContext& context, RunItemsRequest request) {
  (void)context;
  (void)request;
  return unexpected(core::EngineError::message("the run loop is not available in this build"));
}

}  // namespace varnoset::daemon
