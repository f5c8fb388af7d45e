// The temp files of a run (the modules file, the warm pool's socket) when the run does not end by
// itself: a client ended by SIGINT, SIGTERM or SIGHUP and a `watch` ended by SIGTERM take them
// along, and files a killed run left behind are removed by the next program that starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/sys/child_process.h"
#include "tests/integration/client_run_support.h"
#include "tests/integration/daemon_service_support.h"

namespace varnoset {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RunProject;

// Names in `dir` that are a run's temp files.
std::vector<std::string> temp_files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    auto name = entry.path().filename().string();
    if (name.starts_with("varnoset-modules-") || name.starts_with("varnoset-pool-")) {
      names.push_back(name);
    }
  }
  return names;
}

bool has_both_kinds(const fs::path& dir) {
  bool modules = false;
  bool pool = false;
  for (const auto& name : temp_files_in(dir)) {
    modules = modules || name.starts_with("varnoset-modules-");
    pool = pool || name.starts_with("varnoset-pool-");
  }
  return modules && pool;
}

// Waits for the project's worker processes to end with their client; kills what is left so that
// no test leaves processes behind.
void reap_project_processes(const fs::path& root) {
  if (!testing::eventually([&] { return testing::processes_mentioning(root.string()).empty(); },
                           30s)) {
    for (pid_t pid : testing::processes_mentioning(root.string())) {
      (void)::kill(pid, SIGKILL);
    }
  }
}

bool ignored_here(int sig) {
  struct sigaction current {};
  return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

TEST(TempFilesTest, AClientEndedByASignalTakesItsTempFilesAlong) {
  REQUIRE_SHIM();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    if (ignored_here(sig)) {
      // An ignored signal stays ignored in the client (as under nohup): nothing to end it.
      continue;
    }
    RunProject project;
    testing::make_fixture_project(project, "hang_project");
    {
      // One of its tests never returns, so the run is still going when the signal comes.
      testing::BackgroundProgram client(
          testing::clean_argv(VARNOSET_CLIENT_BIN, {"run", project.root.string()},
                              testing::base_env(project)),
          project.dir.path() / "client.err");
      ASSERT_TRUE(testing::eventually([&] { return has_both_kinds(project.tmp); }, 60s))
          << testing::read_file(project.dir.path() / "client.err");
      client.signal(sig);
      EXPECT_EQ(client.wait_exit(60s), -1) << "ended by the signal";
      EXPECT_EQ(temp_files_in(project.tmp), std::vector<std::string>{});
    }
    reap_project_processes(project.root);
  }
}

TEST(TempFilesTest, AWatchEndedBySigtermTakesItsTempFilesAlong) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_run_project(project);
  {
    testing::BackgroundProgram watch(
        testing::clean_argv(VARNOSET_DAEMON_BIN, {"watch", project.root.string()},
                            testing::service_env(project)),
        project.dir.path() / "watch.err");
    ASSERT_TRUE(testing::eventually(
        [&] {
          return testing::read_file(project.dir.path() / "watch.err").starts_with("watching ");
        },
        60s));
    // An edit makes it run the suite with a warm pool, whose socket then stays for the next run.
    project.dir.write("project/tests/test_outcomes.py",
                      testing::read_file(project.root / "tests/test_outcomes.py") + "\nX = 1\n");
    ASSERT_TRUE(watch.next_line(120s).has_value())
        << testing::read_file(project.dir.path() / "watch.err");
    ASSERT_FALSE(temp_files_in(project.tmp).empty());
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait_exit(60s), -1);
    EXPECT_EQ(temp_files_in(project.tmp), std::vector<std::string>{});
  }
  reap_project_processes(project.root);
}

// A socket file at `path`, as a killed pool leaves it.
void leave_socket_at(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(TempFilesTest, LeftoversOfGoneProcessesAreRemovedWhenAProgramStarts) {
  // A process that has ended and been reaped: its id names leftovers nobody owns.
  core::SpawnOptions options;
  options.argv = {"/bin/true"};
  auto child = core::ChildProcess::spawn(options);
  ASSERT_TRUE(child.has_value());
  const std::string gone = std::to_string(child->pid());
  ASSERT_TRUE(child->wait().has_value());
  const std::string alive = std::to_string(::getpid());

  for (const char* program : {VARNOSET_CLIENT_BIN, VARNOSET_DAEMON_BIN}) {
    SCOPED_TRACE(program);
    RunProject project;
    testing::make_run_project(project);
    const auto& tmp = project.tmp;
    const auto victim = project.dir.write("home/victim", "keep");
    project.dir.write("tmp/varnoset-modules-" + gone + "-0.txt", "tests/a.py\n");
    leave_socket_at(tmp / ("varnoset-pool-" + gone + "-1.sock"));
    project.dir.write("tmp/varnoset-modules-" + alive + "-0.txt", "tests/a.py\n");
    fs::create_symlink(victim, tmp / ("varnoset-modules-" + gone + "-2.txt"));
    fs::create_directory(tmp / ("varnoset-pool-" + gone + "-3.sock"));
    project.dir.write("tmp/varnoset-modules-" + gone + ".txt", "not our name\n");

    // Any command will do: the sweep comes before the command is even read.
    (void)testing::run_command(
        testing::clean_argv(program, {"--help"}, testing::base_env(project)));

    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / ("varnoset-modules-" + gone + "-0.txt"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / ("varnoset-pool-" + gone + "-1.sock"))));
    EXPECT_TRUE(fs::exists(tmp / ("varnoset-modules-" + alive + "-0.txt"))) << "its owner lives";
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(tmp / ("varnoset-modules-" + gone + "-2.txt"))))
        << "links are never touched";
    EXPECT_EQ(testing::read_file(victim), "keep");
    EXPECT_TRUE(fs::is_directory(tmp / ("varnoset-pool-" + gone + "-3.sock")));
    EXPECT_TRUE(fs::exists(tmp / ("varnoset-modules-" + gone + ".txt")));
  }
}

}  // namespace
}  // namespace varnoset
