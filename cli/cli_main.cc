#include "cli/cli_main.h"

#include <string>
#include <vector>

#include "cli/collect_command.h"
#include "cli/daemon_control.h"
#include "cli/run_command.h"
#include "cli/usage.h"
#include "engine/core/base/text.h"

namespace varnoset::cli {

int cli_main(std::span<const char*> argv) {
  std::vector<std::string> args;
  // Arguments are bytes: a project path need not be UTF-8 (pytest runs such a project too), and an
  // option that must be text says so itself.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    args.emplace_back(argv[i]);
  }
  if (args.empty()) {
    print_usage(stdout);
    return kExitUsage;
  }
  // Help wins wherever it appears, even where an option value is expected.
  for (const auto& arg : args) {
    if (arg == "--help" || arg == "-h") {
      print_usage(stdout);
      return kExitOk;
    }
  }
  std::span<const std::string> rest = std::span<const std::string>(args).subspan(1);
  if (args[0] == "collect") {
    return collect_command(rest);
  }
  if (args[0] == "run") {
    return run_command(rest);
  }
  if (args[0] == "daemon") {
    return daemon_command(rest);
  }
  return usage_error(format("unknown command: {}", args[0]));
}

}  // namespace varnoset::cli
