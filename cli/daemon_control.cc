// Placeholder until daemon control lands; it replaces this file.
#include "cli/daemon_control.h"

#include <cstdio>

#include "cli/usage.h"

namespace varnoset::cli {

int daemon_command(std::span<const std::string> args) {
  (void)args;
  std::fputs("error: the daemon commands are not available in this build\n", stderr);
  return kExitFailure;
}

}  // namespace varnoset::cli
