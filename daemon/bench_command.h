// `varnoset-daemon bench [iters]`: sends `run` for every test to the request handler `iters` times
// and prints how long each took, so the first (cold) iteration, which starts the run worker, can be
// compared with the warm ones. Stops at the first error reply.
#pragma once

#include "engine/daemon_lib/pipeline/daemon_context.h"

namespace varnoset::daemon {

int bench_command(DaemonContext& context, unsigned long long iterations);

}  // namespace varnoset::daemon
