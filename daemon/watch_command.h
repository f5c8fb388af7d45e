// `varnoset-daemon watch`: keeps the project's tests running while it is edited. Watches the root
// recursively and, per changed path, reruns the suite, recycles the run worker or only reports,
// printing each decision on stdout. Ends only when the watch itself ends (normally by Ctrl-C).
#pragma once

#include "engine/daemon_lib/pipeline/daemon_context.h"

namespace varnoset::daemon {

int watch_command(DaemonContext& context);

}  // namespace varnoset::daemon
