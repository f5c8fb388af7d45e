#include "daemon/watch_command.h"

#include <cstdio>

namespace varnoset::daemon {

int watch_command(DaemonContext& context) {
  (void)context;
  std::fputs("error: watch is not available in this build\n", stderr);
  return 1;
}

}  // namespace varnoset::daemon
