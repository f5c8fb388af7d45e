// `varnoset run [options] <path>`: parses the run options, runs the project's tests through the
// daemon serving it or in this process, and reports them.
#pragma once

#include <span>
#include <string>

namespace varnoset::cli {

// `args` are the arguments after "run"; returns the exit code (0, 1, or 64 for a usage error).
int run_command(std::span<const std::string> args);

}  // namespace varnoset::cli
