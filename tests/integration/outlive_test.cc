// Worker processes never outlive the engine that started them: a client ended by SIGTERM in the
// middle of a long test takes the process running that test along, in every strategy, whether the
// test runs in a worker forked from the warm pool, in a fork of that worker, in a worker that
// imports the project itself or in a subprocess-tier worker.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/sys/child_process.h"
#include "tests/integration/client_run_support.h"

extern char** environ;

namespace varnoset {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::RunProject;

// Starts `varnoset run <args>` in the background with exactly `env` (as run_client does).
core::ChildProcess start_client(const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env) {
  core::SpawnOptions options;
  options.argv = {"/usr/bin/env"};
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    std::string_view name = kv.substr(0, kv.find('='));
    if (name.starts_with("VARNOSET_") || name == "TMPDIR") {
      options.argv.emplace_back("-u");
      options.argv.emplace_back(name);
    }
  }
  for (const auto& [name, value] : env) {
    options.argv.push_back(name + "=" + value);
  }
  options.argv.emplace_back(VARNOSET_CLIENT_BIN);
  options.argv.emplace_back("run");
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdout_plan = core::Stdio::null();
  options.stderr_plan = core::Stdio::null();
  auto child = core::ChildProcess::spawn(options);
  EXPECT_TRUE(child.has_value());
  return child.has_value() ? std::move(*child) : core::ChildProcess();
}

// The process id the test wrote into its mark, once it is there.
std::optional<pid_t> running_test(const fs::path& marks) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(marks, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("running-")) {
      return static_cast<pid_t>(std::stol(name.substr(8)));
    }
  }
  return std::nullopt;
}

// Whether `pid` still runs (a zombie waiting for its parent counts as ended).
bool still_runs(pid_t pid) {
  const std::string text = testing::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (text.empty()) {
    return false;
  }
  const auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] != 'Z';
}

template <typename Predicate>
bool poll_until(Predicate done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

TEST(OutliveTest, ATestEndsWithTheClientThatRanIt) {
  REQUIRE_SHIM();
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"a worker forked from the warm pool", {"--strategy", "fork"}},
      {"a fork of that worker", {"--strategy", "fork", "--no-optimistic"}},
      {"a worker that imports the project itself", {"--strategy", "fork", "--no-shared-import"}},
      {"a subprocess-tier worker", {"--strategy", "subprocess"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunProject project;
    testing::make_fixture_project(project, "outlive_project");
    const fs::path marks = project.dir.path() / "marks";
    fs::create_directories(marks);
    auto env = testing::base_env(project);
    env["OUTLIVE_MARKS"] = marks.string();
    std::vector<std::string> args = {"-n", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(project.root.string());
    core::ChildProcess client = start_client(args, env);
    std::optional<pid_t> test_pid;
    ASSERT_TRUE(poll_until([&] { return (test_pid = running_test(marks)).has_value(); },
                           std::chrono::seconds(60)));
    ASSERT_TRUE(client.kill(SIGTERM).has_value());
    auto ended = client.wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(ended.has_value() && ended->has_value());
    EXPECT_TRUE(poll_until([&] { return !still_runs(*test_pid); }, std::chrono::seconds(10)))
        << "the test's process " << *test_pid << " outlived its client";
    if (still_runs(*test_pid)) {
      (void)::kill(*test_pid, SIGKILL);
    }
    EXPECT_FALSE(fs::exists(marks / "late"));
  }
}

}  // namespace
}  // namespace varnoset
