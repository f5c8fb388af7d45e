// Paths given or met by mistake are named with what to do about them: `run` given a test file or
// a test id instead of the project's directory, and a daemon socket path taken by something that
// is not a socket.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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

}  // namespace
}  // namespace varnoset
