#include "daemon/serve_command.h"

#include <cstdio>

namespace varnoset::daemon {

int serve_command(DaemonContext& context) {
  (void)context;
  std::fputs("error: serve is not available in this build\n", stderr);
  return 1;
}

}  // namespace varnoset::daemon
