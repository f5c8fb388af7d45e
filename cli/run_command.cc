// Placeholder until the run command lands; it replaces this file.
#include "cli/run_command.h"

#include <cstdio>

#include "cli/usage.h"

namespace varnoset::cli {

int run_command(std::span<const std::string> args) {
  (void)args;
  std::fputs("error: the run command is not available in this build\n", stderr);
  return kExitFailure;
}

}  // namespace varnoset::cli
