// `varnoset collect <path>`: lists the project's tests, one "node id<TAB>style" line each on
// stdout, then "collected N tests" on stderr. Collects directly, without any cache.
#pragma once

#include <span>
#include <string>

namespace varnoset::cli {

// `args` are the arguments after "collect"; returns the exit code.
int collect_command(std::span<const std::string> args);

}  // namespace varnoset::cli
