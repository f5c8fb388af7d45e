// The daemon program: reads its arguments, finds the interpreter and the worker script, exports
// the variables every process it starts inherits, runs one command against one project root and
// returns that command's exit code (0, 1 or 64). Nothing below it ends the process.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace varnoset::daemon {

int daemon_main(std::span<const char*> args);

// The iteration count of `bench`: an unsigned decimal with an optional leading "+"; nothing for
// anything else.
std::optional<unsigned long long> parse_bench_iterations(std::string_view text);

}  // namespace varnoset::daemon
