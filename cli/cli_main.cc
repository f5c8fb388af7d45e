#include "cli/cli_main.h"

#include <string>
#include <vector>

#include "cli/collect_command.h"
#include "cli/daemon_control.h"
#include "cli/run_command.h"
#include "cli/usage.h"
#include "engine/core/base/check.h"
#include "engine/core/base/text.h"
#include "engine/core/base/utf8.h"

namespace varnoset::cli {

int cli_main(std::span<const char*> argv) {
  std::vector<std::string> args;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    std::string arg = argv[i];
    VARNOSET_CHECK(core::is_valid_utf8(arg), "command-line arguments are valid UTF-8");
    args.push_back(std::move(arg));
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
