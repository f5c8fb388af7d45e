// The client program: parses its command line, dispatches to collect, run or daemon and returns the
// exit code (0, 1, or 64 for a usage error). Nothing below it ends the process.
#pragma once

#include <span>

namespace varnoset::cli {

int cli_main(std::span<const char*> args);

}  // namespace varnoset::cli
