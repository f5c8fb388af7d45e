#include "daemon/bench_command.h"

#include <cstdio>

namespace varnoset::daemon {

int bench_command(DaemonContext& context, unsigned long long iterations) {
  (void)context;
  if (iterations == 0) {
    return 0;
  }
  std::fputs("error: bench is not available in this build\n", stderr);
  return 1;
}

}  // namespace varnoset::daemon
