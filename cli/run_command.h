// `varnoset run [options] <path>`: parses the run options, runs the project's tests through the
// daemon serving it or in this process, prints and reports the results and, after an in-process
// run, records what the run learned in the state file.
#pragma once

#include <span>
#include <string>

#include "cli/run_options.h"

namespace varnoset::cli {

// `args` are the arguments after "run"; returns the exit code (0, 1, or 64 for a usage error).
int run_command(std::span<const std::string> args);

// The run itself, once the options are parsed: returns 0 when no result failed or errored, else 1.
int run_tests(const RunOptions& options);

}  // namespace varnoset::cli
