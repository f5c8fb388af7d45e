// RunOptions: everything `varnoset run` was asked for — the engine's RunConfig
// as the client fills it, the project path, the -k / -m / --strict-markers
// selection, the report path, quiet mode and whether a daemon may be asked. The
// run command owns one for its whole duration. Parsing never touches the
// process: the environment is read through an EnvLookup so tests can pass their
// own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/base/result.h"
#include "engine/core/model/run_config.h"

namespace varnoset::cli {

struct RunOptions {
  core::RunConfig config;
  std::string path;  // the project root as given
  std::optional<std::string> keyword;
  std::optional<std::string> marker;
  bool strict_markers = false;
  std::optional<std::filesystem::path> report;
  bool quiet = false;
  bool no_daemon = false;
  // The settings options given on the command line, each once, as typed and in the order given. A
  // daemon runs with its own settings (only the selection travels), so a run through it names
  // these as ignored.
  std::vector<std::string> daemon_ignored;
};

// The raw bytes of an environment variable, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Reads this process's environment.
EnvLookup process_env();

// The number of CPUs this process may run on; 4 when that cannot be read.
unsigned available_cpus();

// The client's RunConfig before any option: CPU count,
// VARNOSET_MEMORY_LIMIT_MB, VARNOSET_FORCE_FORK=1 (no optimism) and
// VARNOSET_NO_SHARED_IMPORT=1 (import per worker).
core::RunConfig default_run_config(const EnvLookup& env);

// Parses the arguments after "run". The error is the usage error's message,
// without the "error: " prefix or the usage text; the caller prints both and
// exits 64.
Result<RunOptions, std::string> parse_run_options(std::span<const std::string> args,
                                                  const EnvLookup& env);

// What is wrong with the <path> of `run` when it names a test file or a test instead of the
// project's directory (pytest users type `run tests/test_x.py::test_a` by habit): the usage error's
// message, saying that `run` takes the project's directory and how -k picks the tests meant.
// A test file that is not there says so (with the -k that picks its tests). Nothing for a
// directory, a missing folder or a path that cannot be looked at (the run reports why).
std::optional<std::string> project_path_problem(const std::string& path);

// The selection as it travels to the daemon (run_full) or a warm pool.
core::PoolSelection selection_of(const RunOptions& options);

// --- Building blocks, exposed for their own tests. ---

// The value of an option: the text after the first "=" of args[*cursor] when it
// has one, else the next argument (the cursor then skips it, whatever it looks
// like). `long_name` names the option in
// "{} requires a value".
Result<std::string, std::string> option_value(std::span<const std::string> args,
                                              std::size_t* cursor, std::string_view long_name);

std::string unknown_strategy_error(std::string_view value);
std::string unknown_scheduler_error(std::string_view value);

// The megabytes of VARNOSET_MEMORY_LIMIT_MB's value: trimmed of white space,
// parse_u64, and 0 or anything unreadable meaning no limit.
std::optional<std::uint64_t> parse_memory_limit(std::string_view text);

// `text` between double quotes with quotes, backslashes and control characters
// escaped, so a value with odd characters shows exactly what was given.
std::string quoted_form(std::string_view text);

}  // namespace varnoset::cli
