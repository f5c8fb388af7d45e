#include "daemon/daemon_main.h"

#include <cstdio>

namespace varnoset::daemon {

int daemon_main(std::span<const char*> args) {
  (void)args;
  std::fputs("usage: varnoset-daemon <run [--all]|serve|watch|probe|bench [iters]> <root>\n", stderr);
  return 64;
}

}  // namespace varnoset::daemon
