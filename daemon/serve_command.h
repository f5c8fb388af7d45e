// `varnoset-daemon serve`: answers the project's clients on its Unix socket until a `shutdown`
// request (exit 0) or a serve error (exit 1). The context's warm pool, run worker and collection
// cache live across every request, which is what makes later runs fast.
#pragma once

#include "engine/daemon_lib/pipeline/daemon_context.h"

namespace varnoset::daemon {

int serve_command(DaemonContext& context);

}  // namespace varnoset::daemon
