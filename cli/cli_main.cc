#include "cli/cli_main.h"

#include <cstdio>

namespace varnoset::cli {

int cli_main(std::span<const char*> args) {
  (void)args;
  std::fputs("usage: varnoset <command> [options] <path>\n", stderr);
  return 64;
}

}  // namespace varnoset::cli
