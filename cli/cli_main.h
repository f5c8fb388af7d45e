// The client program: parses its command line, runs one command and returns its exit code.
#pragma once

#include <span>

namespace varnoset::cli {

int cli_main(std::span<const char*> args);

}  // namespace varnoset::cli
