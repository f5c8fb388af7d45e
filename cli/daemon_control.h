// `varnoset daemon start|status|stop <path>`: starts, queries and stops the daemon serving a
// project. It owns its own argument checks and messages.
#pragma once

#include <span>
#include <string>

namespace varnoset::cli {

// `args` are the arguments after "daemon"; returns the exit code (0, 1, or 64 for a usage error).
int daemon_command(std::span<const std::string> args);

}  // namespace varnoset::cli
