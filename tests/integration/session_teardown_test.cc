// A session fixture whose teardown raises: pytest reports it on the last test its process ran
// (an ERROR beside that test's PASSED) and exits 1. Each lane's worker ends its session when the
// lane has no more work, so the failure lands on that worker's last test and the exit code follows,
// in every tier and through the daemon. Every run is compared with pytest's on the same copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/client_run_support.h"
#include "tests/integration/daemon_service_support.h"

namespace varnoset {
namespace {

namespace fs = std::filesystem;
using testing::RunProject;

using Words = std::map<std::string, std::string>;

constexpr const char* kLast = "tests/test_a.py::test_two";
constexpr const char* kTeardownText = "RuntimeError: session teardown broke";

int pytest_exit_code(const RunProject& project) {
  auto out = testing::run_command(
      testing::clean_argv(VARNOSET_TEST_PYTHON, {"-m", "pytest", "-q", "-p", "no:cacheprovider"},
                          {{"PYTHONDONTWRITEBYTECODE", "1"}}, project.root));
  return out.exit_code;
}

TEST(SessionTeardownTest, EveryTierColdAndLearnedReportsTheFailureOnTheLastTestAsPytestDoes) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "session_teardown_project");
  const Words expected = testing::pytest_summary_words(project);
  ASSERT_EQ(expected, (Words{{"tests/test_a.py::test_one", "PASSED"}, {kLast, "ERROR"}}));
  const int expected_code = pytest_exit_code(project);
  ASSERT_EQ(expected_code, 1);
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"fork -n 1", {"-n", "1", "--strategy", "fork"}},
      {"fork -n 2", {"-n", "2", "--strategy", "fork"}},
      {"fork -n 1, every test forked", {"-n", "1", "--strategy", "fork", "--no-optimistic"}},
      {"fork -n 2, a process per worker", {"-n", "2", "--strategy", "fork", "--no-shared-import"}},
      {"subprocess -n 1", {"-n", "1", "--strategy", "subprocess"}},
      {"subprocess -n 2", {"-n", "2", "--strategy", "subprocess"}},
      {"subinterp -n 1", {"-n", "1", "--strategy", "subinterp"}},
      {"subinterp -n 2", {"-n", "2", "--strategy", "subinterp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(project.root / ".varnoset-state.json");
    for (const char* state : {"cold", "learned"}) {
      SCOPED_TRACE(state);
      std::vector<std::string> args = c.args;
      args.push_back(project.root.string());
      auto out = testing::run_client(args, testing::base_env(project));
      if (c.args[3] == "subinterp" && out.exit_code == 1 && out.out.empty() &&
          out.err.find("sub-interpreter tier is not available") != std::string::npos) {
        continue;
      }
      EXPECT_EQ(testing::client_words_as_pytest(out.out), expected) << out.out << out.err;
      EXPECT_EQ(out.exit_code, expected_code) << out.out << out.err;
      EXPECT_NE(out.out.find(kTeardownText), std::string::npos) << out.out;
    }
  }
}

// A session fixture whose teardown ends the process (os._exit(3)): pytest has shown both tests
// passing by then and exits 3 without a summary. The worker's end during its session's teardown is
// an ERROR on the last test it ran, in every tier, cold and learned, and through the daemon.
constexpr const char* kExitText = "while it tore down what its tests left set up";

TEST(SessionTeardownTest, AProcessEndingInTheSessionsTeardownIsAnErrorOnTheLastTest) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "session_exit_project");
  auto pytest = testing::run_command(testing::clean_argv(
      VARNOSET_TEST_PYTHON, {"-m", "pytest", "-q", "-p", "no:cacheprovider", "-rA"},
      {{"PYTHONDONTWRITEBYTECODE", "1"}}, project.root));
  ASSERT_EQ(pytest.exit_code, 3) << pytest.out;
  ASSERT_TRUE(pytest.out.starts_with("..")) << pytest.out;
  const Words expected = {{"tests/test_a.py::test_one", "PASS"}, {kLast, "ERROR"}};
  const std::vector<std::vector<std::string>> cases = {
      {"-n", "1", "--strategy", "fork"},
      {"-n", "2", "--strategy", "fork"},
      {"-n", "1", "--strategy", "fork", "--no-optimistic"},
      {"-n", "2", "--strategy", "fork", "--no-shared-import"},
      {"-n", "1", "--strategy", "subprocess"},
      {"-n", "2", "--strategy", "subinterp"},
  };
  for (const auto& args_in : cases) {
    SCOPED_TRACE(args_in[1] + " " + args_in[3] + (args_in.size() > 4 ? " " + args_in[4] : ""));
    fs::remove(project.root / ".varnoset-state.json");
    for (const char* state : {"cold", "learned"}) {
      SCOPED_TRACE(state);
      std::vector<std::string> args = args_in;
      args.push_back(project.root.string());
      auto out = testing::run_client(args, testing::base_env(project));
      if (args_in[3] == "subinterp" && out.exit_code == 1 && out.out.empty() &&
          out.err.find("sub-interpreter tier is not available") != std::string::npos) {
        continue;
      }
      EXPECT_EQ(testing::outcome_words(out.out), expected) << out.out << out.err;
      EXPECT_EQ(out.exit_code, 1) << out.out << out.err;
      EXPECT_NE(out.out.find(kExitText), std::string::npos) << out.out;
    }
  }
  auto env = testing::service_env(project);
  testing::DaemonGuard guard(project, env);
  const std::string root = fs::canonical(project.root).string();
  auto start = testing::run_varnoset({"daemon", "start", root}, env);
  ASSERT_EQ(start.exit_code, 0) << start.err;
  auto out = testing::run_client({root}, env);
  ASSERT_TRUE(testing::header_of(out.err).value_or("").ends_with(" via daemon")) << out.err;
  EXPECT_EQ(testing::outcome_words(out.out), expected) << out.out << out.err;
  EXPECT_EQ(out.exit_code, 1) << out.out << out.err;
}

// A process that ends in a package's or a module's teardown, after that scope's last test passed:
// each is a PASS and an ERROR on that last test, and the test that came next on the worker is not
// blamed. The worker tears down what the next test does not share once the test has answered, and
// says so first. (A test forked on its own, and the sub-interpreter pool, still take a module's
// teardown crash for a failure of its last test.)
TEST(SessionTeardownTest, AProcessEndingInAPackageOrModuleTeardownIsAnErrorOnItsLastTest) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "scope_teardown_exit_project");
  const std::multimap<std::string, std::string> expected = {
      {"tests/pkg/test_p.py::test_p1", "PASS"},  {"tests/pkg/test_p.py::test_p2", "PASS"},
      {"tests/pkg/test_p.py::test_p2", "ERROR"}, {"tests/test_mod.py::test_one", "PASS"},
      {"tests/test_mod.py::test_two", "PASS"},   {"tests/test_mod.py::test_two", "ERROR"},
      {"tests/test_z.py::test_z1", "PASS"}};
  for (const char* tier : {"fork", "subprocess"}) {
    SCOPED_TRACE(tier);
    auto out = testing::run_client({"-n", "1", "--strategy", tier, project.root.string()},
                                   testing::base_env(project));
    std::multimap<std::string, std::string> got;
    std::istringstream lines(out.out);
    for (std::string line; std::getline(lines, line);) {
      auto tab = line.find('\t');
      if (tab != std::string::npos && !line.starts_with(" ")) {
        got.emplace(line.substr(tab + 1), line.substr(0, tab));
      }
    }
    EXPECT_EQ(got, expected) << out.out << out.err;
    EXPECT_EQ(out.exit_code, 1) << out.err;
  }
}

TEST(SessionTeardownTest, TheDaemonsWarmWorkersReportTheFailureOfEachRunsSession) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "session_teardown_project");
  const Words expected = testing::pytest_summary_words(project);
  auto env = testing::service_env(project);
  testing::DaemonGuard guard(project, env);
  const std::string root = fs::canonical(project.root).string();
  auto start = testing::run_varnoset({"daemon", "start", root}, env);
  ASSERT_EQ(start.exit_code, 0) << start.err;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    if (run == 1) {
      // A changed conftest runs every test again, on the warm workers of this run.
      project.dir.write("project/tests/conftest.py",
                        testing::read_file(project.root / "tests" / "conftest.py") + "# changed\n");
    }
    auto out = testing::run_client({"-n", "2", root}, env);
    ASSERT_TRUE(testing::header_of(out.err).value_or("").ends_with(" via daemon")) << out.err;
    EXPECT_EQ(testing::client_words_as_pytest(out.out), expected) << out.out << out.err;
    EXPECT_EQ(out.exit_code, 1) << out.out << out.err;
  }
}

}  // namespace
}  // namespace varnoset
