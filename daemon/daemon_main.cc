/*
 * Turns the command line into one command. It checks the arguments and VARNOSET_MEMORY_LIMIT_MB,
 * finds the interpreter and the worker script, and exports the inherited variables. It then either
 * runs probe directly, or builds a DaemonContext from the environment and dispatches run, serve,
 * watch or bench to it. Usage errors return 64 and lookup failures return 1.
 */
#include "daemon/daemon_main.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/bench_command.h"
#include "daemon/probe_command.h"
#include "daemon/run_commands.h"
#include "daemon/serve_command.h"
#include "daemon/watch_command.h"
#include "engine/core/base/check.h"
#include "engine/core/base/text.h"
#include "engine/core/base/utf8.h"
#include "engine/core/run/run_loop.h"
#include "engine/core/workers/worker_process.h"
#include "engine/daemon_lib/pipeline/daemon_context.h"

namespace varnoset::daemon {
namespace {

constexpr const char* kUsage =
    "usage: varnoset-daemon <run [--all]|serve|watch|probe|bench [iters]> <root>\n";
constexpr unsigned long long kDefaultBenchIterations = 5;

void print_err(const std::string& text) { std::fputs(text.c_str(), stderr); }

void export_variable(const char* name) {
  VARNOSET_CHECK(::setenv(name, "1", 1) == 0, "an environment variable can be set");
}

}  // namespace

// Digits only, after at most one leading '+': an empty text, a lone '+', '-3' and '1e3' all give
// nothing, and so does any value past 2^64-1.
std::optional<unsigned long long> parse_bench_iterations(std::string_view text) {
  if (starts_with(text, "+")) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    unsigned digit = static_cast<unsigned>(c - '0');
    // Refuses a step that would wrap past 2^64-1. For "18446744073709551616", the last digit 6
    // meets value 1844674407370955161, which is greater than (18446744073709551615-6)/10 =
    // 1844674407370955160, so nothing is returned; with a last digit of 5 the limit is exactly
    // reached and accepted.
    if (value > (~0ULL - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

int daemon_main(std::span<const char*> args) {
  std::vector<std::string> argv;
  // The root is a path, and paths are bytes: one that is not UTF-8 is served like any other.
  for (const char* arg : args) {
    argv.emplace_back(arg);
  }
  // A mode and a root are required; later words matter only as --all or as bench's count.
  if (argv.size() < 3) {
    print_err(kUsage);
    return 64;
  }
  const std::string& mode = argv[1];
  const std::string& root = argv[2];
  // Refused as the client refuses it: a limit dropped in silence leaves the workers uncapped.
  if (const char* limit = std::getenv("VARNOSET_MEMORY_LIMIT_MB");
      limit != nullptr && !core::trim_white_space(core::utf8_lossy(limit)).empty() &&
      !core::parse_memory_limit_mb(limit)) {
    print_err(format("error: VARNOSET_MEMORY_LIMIT_MB expects megabytes (at least 1), got \"{}\"\n",
                     core::utf8_lossy(limit)));
    return 64;
  }

  std::string python = core::find_python();
  auto shim = core::find_shim(python);
  if (!shim) {
    print_err(format("error: {}\n", shim.error().display()));
    return 1;
  }
  bool all = false;
  // --all counts in any position, and only run looks at it.
  for (const auto& arg : argv) {
    all = all || arg == "--all";
  }
  // Set only after the lookups, whose interpreter runs must not see them; everything started
  // from here on inherits them.
  if (mode == "run") {
    export_variable("VARNOSET_COVERAGE");
  }
  export_variable("VARNOSET_RESTORE");

  // probe returns before any DaemonContext is built, so it creates no cache directory.
  if (mode == "probe") {
    return probe_command(python, *shim, root);
  }

  DaemonConfig config = daemon_config_from_env(python, *shim, root);
  if (config.cache_dir) {
    std::error_code ignored;  // an existing directory, or one we cannot make, changes nothing
    std::filesystem::create_directories(*config.cache_dir, ignored);
  }
  DaemonContext context(std::move(config));
  if (mode == "run") {
    return all ? run_all_command(context) : run_command(context);
  }
  if (mode == "serve") {
    return serve_command(context);
  }
  if (mode == "watch") {
    return watch_command(context);
  }
  if (mode == "bench") {
    unsigned long long iterations = kDefaultBenchIterations;
    // A count that does not parse falls back to 5 without a usage error; "0" parses and runs no
    // iteration.
    if (argv.size() > 3) {
      iterations = parse_bench_iterations(argv[3]).value_or(kDefaultBenchIterations);
    }
    return bench_command(context, iterations);
  }
  // An unknown mode is reported only after the lookups and the exports have already run.
  print_err(format("unknown mode: {}\n", mode));
  return 64;
}

}  // namespace varnoset::daemon
