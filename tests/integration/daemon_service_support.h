// Helpers for the end-to-end tests of the daemon service: the built programs started with a clean
// environment (TMPDIR and the outcome cache inside the test's directory, none of the developer's
// VARNOSET_* variables), a guard that stops the project's daemon and waits until no process of the
// project is left, and a background process whose stdout is read line by line with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/sys/child_process.h"
#include "tests/integration/client_run_support.h"
#include "tests/support/temp_dir.h"

namespace varnoset::testing {

// The environment of a client that may use a daemon: base_env without VARNOSET_NO_DAEMON, the
// built daemon program and an outcome cache inside the test's directory.
std::map<std::string, std::string> service_env(const RunProject& project);

// `program args...` with every inherited VARNOSET_* variable and TMPDIR removed, then `env` set;
// started in `cwd` when given (the test itself never changes its directory).
std::vector<std::string> clean_argv(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env,
                                    const std::optional<std::filesystem::path>& cwd = std::nullopt);

// Runs the built client (`varnoset args...`) to its end.
CommandOutput run_varnoset(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           const std::optional<std::filesystem::path>& cwd = std::nullopt);

// pytest's outcome per test id, in its own words, from `pytest -rA <extra>` started in the
// project's root (the summary names tests relative to where pytest runs).
std::map<std::string, std::string> pytest_summary_words(const RunProject& project,
                                                        const std::vector<std::string>& extra = {});

// The client's per-test lines (PASS, FAIL, ...) in pytest's words, to compare with
// pytest_summary_words.
std::map<std::string, std::string> client_words_as_pytest(const std::string& out);

// Runs `varnoset-daemon args...` to its end with base_env and the outcome cache in the test's
// directory.
CommandOutput run_daemon_program(const RunProject& project, const std::vector<std::string>& args);

// `varnoset-daemon run --all` prints "WORD\tid" lines in pytest's words.
std::map<std::string, std::string> daemon_run_words(const std::string& out);

// Polls `condition` until it holds or `limit` has passed; true when it held.
bool eventually(const std::function<bool()>& condition,
                std::chrono::seconds limit = std::chrono::seconds(60));

// Stops the project's daemon when the test ends, whatever happened: `daemon stop`, then waits for
// every process mentioning the project's directory to end, and kills what is left after that.
class DaemonGuard {
 public:
  DaemonGuard(const RunProject& project, std::map<std::string, std::string> env);
  ~DaemonGuard();
  DaemonGuard(const DaemonGuard&) = delete;
  DaemonGuard& operator=(const DaemonGuard&) = delete;

 private:
  const RunProject& project_;
  std::map<std::string, std::string> env_;
};

// A program running in the background in a process group of its own, stdout piped, stderr to
// a file. Destroying it kills the group and reaps the process.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& argv, const std::filesystem::path& stderr_file);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  // The next stdout line (without its newline), or nothing when none came before `limit`.
  std::optional<std::string> next_line(std::chrono::seconds limit);
  // Sends `sig` to the program's process group, as a Ctrl-C in its terminal would.
  void signal_group(int sig);
  // Sends `sig` to the program alone, as `kill PID` would.
  void signal(int sig);
  // The exit code once the program has ended within `limit`; -1 for a signal.
  std::optional<int> wait_exit(std::chrono::seconds limit);

 private:
  core::ChildProcess child_;
  UniqueFd out_;
  std::string buffer_;
};

}  // namespace varnoset::testing
