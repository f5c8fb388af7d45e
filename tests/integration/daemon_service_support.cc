/*
 * Starts the built client, the daemon program and pytest for integration tests, and turns their
 * output into maps from test id to outcome word. Every launcher goes through clean_argv, which
 * wraps the program in /usr/bin/env so that the inherited VARNOSET_* variables and TMPDIR are
 * dropped before the test's own environment is applied. DaemonGuard uses run_varnoset and
 * eventually to stop a daemon and wait for the project's processes to end. BackgroundProgram owns
 * one child in its own process group; next_line buffers its piped stdout across calls, and the
 * destructor kills the group unless the child was already reaped.
 */
#include "tests/integration/daemon_service_support.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

// POSIX leaves declaring environ to the program. It is read in clean_argv to find the inherited
// variable names.
extern char** environ;

namespace varnoset::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// VARNOSET_NO_DAEMON is erased so the client may use a daemon, and the cache goes under the test's
// directory so runs never share one.
std::map<std::string, std::string> service_env(const RunProject& project) {
  auto env = base_env(project);
  env.erase("VARNOSET_NO_DAEMON");
  env["VARNOSET_DAEMON_BIN"] = VARNOSET_DAEMON_BIN;
  env["VARNOSET_CACHE_DIR"] = (project.dir.path() / "cache").string();
  return env;
}

std::vector<std::string> clean_argv(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env,
                                    const std::optional<fs::path>& cwd) {
  // env -u removes inherited names and NAME=VALUE then sets the test's own. A name in both still
  // ends up set: an inherited TMPDIR with env {"TMPDIR": x} gives "-u TMPDIR TMPDIR=x".
  std::vector<std::string> argv{"/usr/bin/env"};
  if (cwd) {
    argv.emplace_back("-C");
    argv.push_back(cwd->string());
  }
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    // For an entry with no '=', find returns npos and the whole entry is taken as the name.
    std::string_view name = kv.substr(0, kv.find('='));
    if (name.starts_with("VARNOSET_") || name == "TMPDIR") {
      argv.emplace_back("-u");
      argv.emplace_back(name);
    }
  }
  for (const auto& [name, value] : env) {
    argv.push_back(name + "=" + value);
  }
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

CommandOutput run_varnoset(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           const std::optional<fs::path>& cwd) {
  return run_command(clean_argv(VARNOSET_CLIENT_BIN, args, env, cwd));
}

std::map<std::string, std::string> pytest_summary_words(const RunProject& project,
                                                        const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-m", "pytest", "-rA", "-p", "no:cacheprovider"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto out = run_command(
      clean_argv(VARNOSET_TEST_PYTHON, args, {{"PYTHONDONTWRITEBYTECODE", "1"}}, project.root));
  std::map<std::string, std::string> words;
  std::istringstream lines(out.out);
  for (std::string line; std::getline(lines, line);) {
    // SKIPPED lines are not read. When one id appears under two words, the later line wins.
    for (const char* word : {"PASSED", "FAILED", "ERROR", "XFAIL", "XPASS"}) {
      std::string prefix = std::string(word) + " ";
      if (line.starts_with(prefix) && line.find("::") != std::string::npos) {
        std::string id = line.substr(prefix.size());
        // " - " starts pytest's message: "FAILED tests/t.py::test_x - assert 0" gives
        // "tests/t.py::test_x". Without it, find returns npos and the rest of the line is kept.
        id = id.substr(0, id.find(" - "));
        words[id] = word;
      }
    }
  }
  EXPECT_FALSE(words.empty()) << out.out << out.err;
  return words;
}

std::map<std::string, std::string> client_words_as_pytest(const std::string& out) {
  static const std::map<std::string, std::string> kAsPytest = {
      {"PASS", "PASSED"}, {"FAIL", "FAILED"}, {"SKIP", "SKIPPED"},
      {"XFAIL", "XFAIL"}, {"XPASS", "XPASS"}, {"ERROR", "ERROR"}};
  std::map<std::string, std::string> words;
  for (const auto& [id, word] : outcome_words(out)) {
    auto it = kAsPytest.find(word);
    // Words missing from kAsPytest pass through unchanged.
    words[id] = it != kAsPytest.end() ? it->second : word;
  }
  return words;
}

// Unlike service_env, this keeps base_env's variables as they are and starts in the test's own
// directory.
CommandOutput run_daemon_program(const RunProject& project, const std::vector<std::string>& args) {
  auto env = base_env(project);
  env["VARNOSET_CACHE_DIR"] = (project.dir.path() / "cache").string();
  return run_command(clean_argv(VARNOSET_DAEMON_BIN, args, env));
}

std::map<std::string, std::string> daemon_run_words(const std::string& out) {
  std::map<std::string, std::string> words;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto tab = line.find('\t');
    if (tab != std::string::npos) {
      // Lines without a tab, such as the tally, are skipped; the id is everything after the first
      // tab.
      words[line.substr(tab + 1)] = line.substr(0, tab);
    }
  }
  return words;
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is always checked at least once, even with a zero limit, and once more after
    // the last sleep before giving up.
    if (condition()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
}

DaemonGuard::DaemonGuard(const RunProject& project, std::map<std::string, std::string> env)
    : project_(project), env_(std::move(env)) {}

// The stop command's result is discarded. The wait, and the kill if needed, run whatever it
// returned.
DaemonGuard::~DaemonGuard() {
  (void)run_varnoset({"daemon", "stop", project_.root.string()}, env_);
  std::string mark = project_.dir.path().string();
  // The kill happens only after the default limit of 60 seconds. ADD_FAILURE records the failure
  // but lets the destructor finish.
  if (!eventually([&] { return processes_mentioning(mark).empty(); })) {
    for (pid_t pid : processes_mentioning(mark)) {
      ::kill(pid, SIGKILL);
    }
    ADD_FAILURE() << "processes of the project were still running after the daemon was stopped";
  }
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv,
                                     const fs::path& stderr_file) {
  core::SpawnOptions options;
  options.argv = argv;
  // With a null stdin the program never waits for input. Its own process group lets signal_group
  // reach it and its children without touching the test runner.
  options.stdin_plan = core::Stdio::null();
  options.stdout_plan = core::Stdio::pipe();
  options.stderr_plan = core::Stdio::append_to(stderr_file.string());
  options.new_process_group = true;
  auto spawned = core::ChildProcess::spawn(options);
  // When the spawn fails, child_ and out_ stay empty, so next_line returns nothing.
  if (!spawned) {
    ADD_FAILURE() << "cannot start " << argv.front() << ": " << spawned.error().display();
    return;
  }
  child_ = std::move(spawned).value();
  out_ = child_.take_stdout();
}

BackgroundProgram::~BackgroundProgram() {
  // A child already reaped by wait_exit is not signalled again, since its id may have been reused.
  if (!child_.reaped()) {
    (void)child_.kill_group(SIGKILL);
    (void)child_.wait();
  }
}

std::optional<std::string> BackgroundProgram::next_line(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // buffer_ keeps a partial line between calls. Complete lines already read are returned even
    // after end of file or past the deadline.
    auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // out_ is reset at end of file. After that only complete buffered lines come back, and
    // trailing text with no newline is never returned.
    if (left.count() <= 0 || !out_) {
      return std::nullopt;
    }
    pollfd fd{out_.get(), POLLIN, 0};
    // On a timeout or an interrupted poll the loop recomputes the time left.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    char chunk[4096];
    ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
    // A read error is treated like end of file: the stream is closed.
    if (n <= 0) {
      out_.reset();
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void BackgroundProgram::signal_group(int sig) { (void)child_.kill_group(sig); }

void BackgroundProgram::signal(int sig) { (void)child_.kill(sig); }

std::optional<int> BackgroundProgram::wait_exit(std::chrono::seconds limit) {
  auto status = child_.wait_for(limit);
  // Nothing is returned both when the wait fails and when the program has not ended within the
  // limit; code() is empty for a death by signal, which gives -1.
  if (!status || !*status) {
    return std::nullopt;
  }
  return (*status)->code().value_or(-1);
}

}  // namespace varnoset::testing
