// `varnoset-daemon bench [iters]`: the seam where the daemon service plugs in.
#pragma once

#include "engine/daemon_lib/daemon_context.h"

namespace varnoset::daemon {

int bench_command(DaemonContext& context, unsigned long long iterations);

}  // namespace varnoset::daemon
