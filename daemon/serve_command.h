// `varnoset-daemon serve`: the seam where the daemon service plugs in.
#pragma once

#include "engine/daemon_lib/daemon_context.h"

namespace varnoset::daemon {

int serve_command(DaemonContext& context);

}  // namespace varnoset::daemon
