// `varnoset run` on a project whose tests hand their work to cached threads (a library's queue
// thread, a cached executor, a worker thread kept in a test module's globals): the first test
// starts the thread and every later one runs beside it, as under pytest. Every strategy, cold and
// learned, and the daemon give pytest's outcomes, and no test is remembered as one that must fork.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/integration/client_run_support.h"
#include "tests/integration/daemon_service_support.h"

namespace varnoset {
namespace {

namespace fs = std::filesystem;
using testing::RunProject;
using Words = std::map<std::string, std::string>;

constexpr const char* kReusesIt = "tests/test_queue_cache.py::test_third_reuses_it";

nlohmann::json read_state(const RunProject& project) {
  return nlohmann::json::parse(testing::read_file(project.root / ".varnoset-state.json"));
}

bool subinterp_unavailable(const std::string& strategy, const testing::CommandOutput& out) {
  return strategy == "subinterp" && out.exit_code == 1 && out.out.empty() &&
         out.err.find("sub-interpreter tier is not available") != std::string::npos;
}

TEST(ThreadCacheRunTest, EveryStrategyColdAndLearnedGivesPytestsOutcomes) {
  REQUIRE_SHIM();
  for (const std::string strategy : {"fork", "subprocess", "subinterp"}) {
    SCOPED_TRACE(strategy);
    RunProject project;
    testing::make_fixture_project(project, "threadcache_project");
    const Words expected = testing::pytest_summary_words(project);
    ASSERT_EQ(expected.size(), 10U);
    for (const char* run : {"cold", "learned"}) {
      SCOPED_TRACE(run);
      auto out = testing::run_client({"-n", "2", "--strategy", strategy, project.root.string()},
                                     testing::base_env(project));
      if (subinterp_unavailable(strategy, out)) {
        break;
      }
      EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
      EXPECT_EQ(testing::client_words_as_pytest(out.out), expected) << out.out << out.err;
      // The threads are no reason to fork anything, now or in later runs.
      EXPECT_EQ(read_state(project).value("forced_fork", nlohmann::json::array()),
                nlohmann::json::array());
      EXPECT_EQ(testing::header_of(out.err).value_or("").find("forced-fork"), std::string::npos)
          << out.err;
    }
  }
}

// A test that must fork for a reason of its own still runs beside a worker that holds a cached
// thread: it is forked from a process that holds none, so the cache it finds starts afresh.
TEST(ThreadCacheRunTest, ATestThatMustForkRunsBesideTheCachedThread) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "threadcache_project");
  const Words expected = testing::pytest_summary_words(project);
  project.dir.write("project/.varnoset-state.json",
                    nlohmann::json{{"files", nlohmann::json::object()},
                                   {"tests", nlohmann::json::object()},
                                   {"safe_modules", nlohmann::json::object()},
                                   {"durations", nlohmann::json::object()},
                                   {"forced_fork", nlohmann::json::array({kReusesIt})}}
                        .dump());
  auto report = project.dir.path() / "report.json";
  auto out = testing::run_client({"-n", "1", "--report", report.string(), project.root.string()},
                                 testing::base_env(project));
  EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
  EXPECT_NE(testing::header_of(out.err).value_or("").find(" learned=1 forced-fork"),
            std::string::npos)
      << out.err;
  EXPECT_EQ(testing::client_words_as_pytest(out.out), expected) << out.out << out.err;
  bool forked = false;
  const auto tests = nlohmann::json::parse(testing::read_file(report))["tests"];
  for (const auto& test : tests) {
    if (test["node_id"] == kReusesIt) {
      forked = test.value("must_fork", false);
    }
  }
  EXPECT_TRUE(forked) << testing::read_file(report);
}

TEST(ThreadCacheRunTest, ThroughTheDaemon) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "threadcache_project");
  const Words expected = testing::pytest_summary_words(project);
  auto env = testing::service_env(project);
  testing::DaemonGuard guard(project, env);
  const std::string root = fs::canonical(project.root).string();
  auto start = testing::run_varnoset({"daemon", "start", root}, env);
  ASSERT_EQ(start.exit_code, 0) << start.err;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto run = testing::run_client({root}, env);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(testing::header_of(run.err).value_or("").ends_with(" via daemon")) << run.err;
    EXPECT_EQ(testing::client_words_as_pytest(run.out), expected) << run.out << run.err;
  }
}

}  // namespace
}  // namespace varnoset
