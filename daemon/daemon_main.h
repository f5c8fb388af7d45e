// The daemon program: reads its arguments, runs one command and returns its exit code.
#pragma once

#include <span>

namespace varnoset::daemon {

int daemon_main(std::span<const char*> args);

}  // namespace varnoset::daemon
