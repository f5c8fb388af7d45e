// A daemon never answers from what it knew before a change: a data file read while the project is
// imported or while a test runs, a helper that starts generating a test under -k, and a client
// whose environment differs from the daemon's. Each case edits a copy of data_files_project
// between runs and expects the outcome a fresh in-process run would give.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/integration/client_run_support.h"
#include "tests/integration/daemon_service_support.h"

namespace varnoset {
namespace {

namespace fs = std::filesystem;
using testing::RunProject;
using Words = std::map<std::string, std::string>;

// The ids carry the values listed in tests/cases.json, so kCaseMinus3 and kCaseMinus4 only appear
// once ADataFileReadAtImportRenewsTheWarmImage has written those values into the file.
constexpr const char* kCase1 = "tests/test_cases.py::test_case_is_positive[1]";
constexpr const char* kCase2 = "tests/test_cases.py::test_case_is_positive[2]";
constexpr const char* kCaseMinus3 = "tests/test_cases.py::test_case_is_positive[-3]";
constexpr const char* kCaseMinus4 = "tests/test_cases.py::test_case_is_positive[-4]";
constexpr const char* kExpected = "tests/test_expected.py::test_expected_text";
constexpr const char* kMode = "tests/test_mode.py::test_mode_is_fine";
constexpr const char* kMade = "tests/test_generated.py::test_made";

// A started daemon for a fresh copy of the fixture, stopped when the test ends.
struct ServedProject {
  RunProject project;
  std::map<std::string, std::string> env;
  std::string root;
  // The guard is declared last, so it is destroyed first, while root, env and the project copy
  // still exist.
  std::optional<testing::DaemonGuard> guard;

  // The extra entries go in through insert, which keeps any value service_env already set for the
  // same name; run() uses operator[] for its overrides and so does replace them.
  explicit ServedProject(std::map<std::string, std::string> extra = {}) {
    testing::make_fixture_project(project, "data_files_project");
    env = testing::service_env(project);
    env.insert(extra.begin(), extra.end());
    // The guard is set up before the daemon starts, so it is in place however the start goes.
    guard.emplace(project, env);
    // The daemon is started with the canonical root, and run() passes this same string to every
    // client.
    root = fs::canonical(project.root).string();
    auto start = testing::run_varnoset({"daemon", "start", root}, env);
    // A failed start is recorded, but the constructor goes on, and the test's later via_daemon
    // checks then fail.
    EXPECT_EQ(start.exit_code, 0) << start.err;
  }

  // args is taken by value, so the root can be appended without changing the caller's vector.
  testing::CommandOutput run(std::vector<std::string> args,
                             const std::map<std::string, std::string>& overrides = {}) {
    auto run_env = env;
    for (const auto& [name, value] : overrides) {
      run_env[name] = value;
    }
    // The root goes last, after any options the caller gave.
    args.push_back(root);
    return testing::run_client(args, run_env);
  }

  void write(const std::string& relative, const std::string& text) {
    // Paths are relative to the project root, which lies under "project/" in the RunProject's
    // directory.
    project.dir.write("project/" + relative, text);
  }
};

bool via_daemon(const testing::CommandOutput& out) {
  // A missing header becomes an empty string, which counts as not answered by the daemon.
  return testing::header_of(out.err).value_or("").ends_with(" via daemon");
}

TEST(StaleAnswersTest, ADataFileReadAtImportRenewsTheWarmImage) {
  REQUIRE_SHIM();
  ServedProject served;
  auto first = served.run({});
  ASSERT_TRUE(via_daemon(first)) << first.err;
  EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_EQ(testing::outcome_words(first.out)[kCase2], "PASS") << first.out;

  struct Step {
    const char* name;
    const char* cases;
    std::vector<std::string> args;
    Words expected;  // among the run's lines
  };
  // "positive" is part of every case's name, so the -k step selects all cases; kCaseMinus4 can
  // only appear if the daemon collects again from the rewritten file.
  const Step steps[] = {
      {"no selection", "[1, 2, -3]\n", {}, {{kCase1, "PASS"}, {kCaseMinus3, "FAIL"}}},
      {"-k",
       "[1, 2, -3, -4]\n",
       {"-k", "positive"},
       {{kCaseMinus3, "FAIL"}, {kCaseMinus4, "FAIL"}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    served.write("tests/cases.json", step.cases);
    auto run = served.run(step.args);
    EXPECT_TRUE(via_daemon(run)) << run.err;
    // Both steps include a negative case, and a negative case fails, so the run exits 1.
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    auto words = testing::outcome_words(run.out);
    for (const auto& [id, word] : step.expected) {
      // words[id] yields an empty string for an id missing from the output, so a missing line
      // fails as well.
      EXPECT_EQ(words[id], word) << id << "\n" << run.out;
    }
  }
}

TEST(StaleAnswersTest, ADataFileATestReadsIsOneOfItsDependencies) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "data_files_project");
  std::string root = project.root.string();
  auto first = testing::run_daemon_program(project, {"run", root});
  EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
  auto replay = testing::run_daemon_program(project, {"run", root});
  // "0 ran" shows that the second run took every outcome from its record.
  EXPECT_TRUE(replay.err.starts_with("0 ran, ")) << replay.err;

  project.dir.write("project/tests/expected.txt", "changed\n");
  auto rerun = testing::run_daemon_program(project, {"run", root});
  // Only the one test that reads expected.txt runs again; the other four are answered from the
  // record.
  EXPECT_EQ(rerun.err, "1 ran, 4 cached, 5 total, 1 failing\n");
  EXPECT_EQ(rerun.exit_code, 1) << rerun.out << rerun.err;
  auto all = testing::run_daemon_program(project, {"run", root, "--all"});
  EXPECT_EQ(testing::daemon_run_words(all.out)[kExpected], "FAILED") << all.out;
}

TEST(StaleAnswersTest, AHelperThatStartsGeneratingATestIsSeenUnderASelection) {
  REQUIRE_SHIM();
  ServedProject served;
  // Twice, so that the whole-file item's empty answer is on record and settled.
  for (int i = 0; i < 2; ++i) {
    auto run = served.run({});
    ASSERT_TRUE(via_daemon(run)) << run.err;
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  }
  // The helper now yields a failing test_made, which -k made can select only if the daemon
  // collects the file again.
  served.write("tests/gen_helper.py",
               "def test_made():\n    assert False\n\n\n"
               "def generated_tests():\n    return {'test_made': test_made}\n");
  auto run = served.run({"-k", "made"});
  EXPECT_TRUE(via_daemon(run)) << run.err;
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_EQ(testing::outcome_words(run.out), (Words{{kMade, "FAIL"}})) << run.out;
}

TEST(StaleAnswersTest, AClientInAnotherEnvironmentIsNotAnsweredByTheDaemon) {
  REQUIRE_SHIM();
  ServedProject served(std::map<std::string, std::string>{{"APP_MODE", "fine"}});
  auto same = served.run({"-k", "mode"});
  EXPECT_TRUE(via_daemon(same)) << same.err;
  EXPECT_EQ(testing::outcome_words(same.out), (Words{{kMode, "PASS"}})) << same.out;

  // Only APP_MODE differs from the daemon's environment, yet the client runs in process, where the
  // test sees "broken" and fails.
  auto other = served.run({"-k", "mode"}, {{"APP_MODE", "broken"}});
  EXPECT_FALSE(via_daemon(other)) << other.err;
  EXPECT_EQ(other.exit_code, 1) << other.out << other.err;
  EXPECT_EQ(testing::outcome_words(other.out), (Words{{kMode, "FAIL"}})) << other.out;
  EXPECT_NE(other.err.find("varnoset: the daemon runs tests in another environment (this variable "
                           "differs: APP_MODE); running in process\n"),
            std::string::npos)
      << other.err;

  // The daemon still answers a client of its own environment.
  auto again = served.run({"-k", "mode"});
  // The refused client leaves the daemon able to answer a client whose environment matches its
  // own.
  EXPECT_TRUE(via_daemon(again)) << again.err;
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
}

}  // namespace
}  // namespace varnoset
