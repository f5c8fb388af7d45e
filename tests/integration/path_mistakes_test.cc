// Paths given or met by mistake are named with what to do about them: `run` given a test file, a
// test id, a path that is not there or several paths instead of the project's directory, and a
// daemon socket path (or its folder) taken by something the daemon cannot serve from.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/daemon_lib/rpc/socket_path.h"
#include "tests/integration/client_run_support.h"
#include "tests/integration/daemon_service_support.h"

namespace varnoset {
namespace {

namespace fs = std::filesystem;
using testing::RunProject;

TEST(PathMistakesTest, RunGivenATestFileOrATestSaysToRunTheProjectWithK) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_run_project(project);
  const std::string file = (project.root / "tests/test_outcomes.py").string();
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {file, "error: run takes the project's directory, not a file: " + file +
                 " — run the project and pick tests with -k (here: -k \"test_outcomes\")\n\n"},
      {file + "::test_passes",
       "error: run takes the project's directory, not a test: " + file +
           "::test_passes — run the project and pick tests with -k (here: -k \"test_passes\")\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto out = testing::run_client({c.path}, testing::base_env(project));
    EXPECT_EQ(out.exit_code, 64);
    EXPECT_TRUE(out.err.starts_with(c.message)) << out.err;
    EXPECT_EQ(out.out, "");
  }
  // Test files that are not there, or several files (a glob the shell expanded, or one it left
  // alone), say the same instead of a collection failure. A missing folder stays a collection
  // failure: it names no test.
  const std::string missing = (project.root / "tests/test_gone.py").string();
  const std::string pattern = (project.root / "tests/test_*.py").string();
  const std::vector<std::pair<std::vector<std::string>, std::string>> wrong = {
      {{missing},
       "error: run takes the project's directory; there is nothing at " + missing +
           " — run the project and pick tests with -k (here: -k \"test_gone\")\n\n"},
      {{pattern},
       "error: run takes the project's directory; there is nothing at " + pattern +
           " — run the project and pick tests with -k (here: -k \"test_\")\n\n"},
      {{file, file},
       "error: run takes one path, the project's directory; it was given more: " + file +
           " — run the project and pick tests with -k\n\n"},
  };
  for (const auto& [args, message] : wrong) {
    SCOPED_TRACE(args.front());
    auto out = testing::run_client(args, testing::base_env(project));
    EXPECT_EQ(out.exit_code, 64);
    EXPECT_TRUE(out.err.starts_with(message)) << out.err;
    EXPECT_EQ(out.out, "");
  }
  // What the message says to do works.
  auto picked =
      testing::run_client({"-k", "test_passes", project.root.string()}, testing::base_env(project));
  EXPECT_EQ(picked.exit_code, 0) << picked.err;
  EXPECT_EQ(testing::outcome_words(picked.out)[testing::kPasses], "PASS") << picked.out;
}

TEST(PathMistakesTest, ASocketPathTakenByAFileIsNamedByStartAndByTheDaemon) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_run_project(project);
  auto env = testing::service_env(project);
  testing::DaemonGuard guard(project, env);
  const fs::path socket = daemon::daemon_socket_path_in(project.tmp, ::getuid(), project.root);
  ASSERT_EQ(::mkdir(socket.parent_path().c_str(), 0700), 0);
  project.dir.write(fs::relative(socket, project.dir.path()).string(), "someone's notes\n");
  const std::string expected =
      socket.string() +
      " is taken by a regular file, not a socket — move it away and start the daemon again";

  auto start = testing::run_varnoset({"daemon", "start", project.root.string()}, env);
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_EQ(start.err, "error: " + expected + "\n");
  // Started by hand, the daemon says the same in its serve error.
  auto serve = testing::run_command(
      testing::clean_argv(VARNOSET_DAEMON_BIN, {"serve", project.root.string()}, env));
  EXPECT_EQ(serve.exit_code, 1);
  EXPECT_NE(serve.err.find("serve error: " + expected), std::string::npos) << serve.err;
  // The file is not the programs' to remove.
  EXPECT_EQ(testing::read_file(socket), "someone's notes\n");
}

TEST(PathMistakesTest, ASocketFolderTheDaemonRefusesIsNamedByStart) {
  REQUIRE_SHIM();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"a file", [](const fs::path& dir) { std::ofstream(dir) << "notes\n"; },
       "is taken by a file, not a directory — move it away and start the daemon again"},
      {"a symbolic link",
       [](const fs::path& dir) { fs::create_directory_symlink(dir.parent_path(), dir); },
       "is a symbolic link, which could lead anywhere — move it away and start the daemon again"},
      {"open to others",
       [](const fs::path& dir) {
         fs::create_directory(dir);
         ::chmod(dir.c_str(), 0777);
       },
       "is writable by group or others (mode 777) — they could replace the socket; make it "
       "private (chmod 700) and start the daemon again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunProject project;
    testing::make_run_project(project);
    auto env = testing::service_env(project);
    testing::DaemonGuard guard(project, env);
    const fs::path dir =
        daemon::daemon_socket_path_in(project.tmp, ::getuid(), project.root).parent_path();
    c.make(dir);
    auto start = testing::run_varnoset({"daemon", "start", project.root.string()}, env);
    EXPECT_EQ(start.exit_code, 1);
    EXPECT_EQ(start.err, "error: the socket directory " + dir.string() + " " + c.says + "\n");
  }
}

}  // namespace
}  // namespace varnoset
