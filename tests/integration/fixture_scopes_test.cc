// Fixtures wider than a test live as long as pytest keeps them within one process: a module's
// list that later tests read what earlier ones appended, a class fixture, unittest's setUpClass
// and a TestCase run in name order, a module fixture that sets an environment variable and a
// module attribute. The fixture project's conftest logs each set-up with its process; the session
// fixture refuses a second live copy in one process and removes its marker when torn down. Every
// run is compared with pytest's outcomes on the same copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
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

// kind -> process -> set-ups, from the conftest's log; the log is removed so the next run starts
// a fresh one.
using SetUps = std::map<std::string, std::map<std::string, int>>;

SetUps take_set_ups(const RunProject& project) {
  SetUps out;
  const fs::path log = project.root / "setups.log";
  std::istringstream lines(testing::read_file(log));
  std::string kind;
  std::string pid;
  while (lines >> kind >> pid) {
    ++out[kind][pid];
  }
  fs::remove(log);
  return out;
}

int total(const SetUps& set_ups, const std::string& kind) {
  int sum = 0;
  if (auto it = set_ups.find(kind); it != set_ups.end()) {
    for (const auto& [pid, count] : it->second) {
      sum += count;
    }
  }
  return sum;
}

// The session fixture's markers still there: a session whose finaliser never ran.
std::vector<std::string> live_sessions(const RunProject& project) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(project.root)) {
    if (entry.path().extension() == ".live") {
      out.push_back(entry.path().filename().string());
    }
  }
  return out;
}

// What every run must show: session at most once per process, the other scopes once each (the
// locality scheduler keeps a module on one worker), and no session left set up after the run.
void expect_each_scope_once(const SetUps& set_ups, const RunProject& project) {
  ASSERT_TRUE(set_ups.contains("session"));
  for (const auto& [pid, count] : set_ups.at("session")) {
    EXPECT_EQ(count, 1) << "session fixture set up again in process " << pid;
  }
  for (const char* kind : {"module", "configured", "class", "setUpClass"}) {
    EXPECT_EQ(total(set_ups, kind), 1) << kind;
  }
  EXPECT_EQ(live_sessions(project), std::vector<std::string>{});
}

Words pytest_words(const RunProject& project) {
  Words words = testing::pytest_summary_words(project);
  const SetUps set_ups = take_set_ups(project);
  EXPECT_EQ(total(set_ups, "module"), 1);
  return words;
}

TEST(FixtureScopesTest, EveryStrategyColdAndLearnedSetsUpEachScopeOnceWithPytestsOutcomes) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "scopes_project");
  const Words expected = pytest_words(project);
  ASSERT_EQ(expected.size(), 13u);
  for (const char* strategy : {"fork", "subprocess", "subinterp"}) {
    for (const char* workers : {"1", "2"}) {
      SCOPED_TRACE(std::string(strategy) + " -n " + workers);
      fs::remove(project.root / ".varnoset-state.json");
      for (const char* state : {"cold", "learned"}) {
        SCOPED_TRACE(state);
        auto out =
            testing::run_client({"-n", workers, "--strategy", strategy, project.root.string()},
                                testing::base_env(project));
        if (std::string(strategy) == "subinterp" && out.exit_code == 1 && out.out.empty() &&
            out.err.find("sub-interpreter tier is not available") != std::string::npos) {
          continue;
        }
        EXPECT_EQ(testing::client_words_as_pytest(out.out), expected) << out.out << out.err;
        EXPECT_EQ(out.exit_code, 0) << out.err;
        expect_each_scope_once(take_set_ups(project), project);
      }
    }
  }
}

TEST(FixtureScopesTest,
     ForkingEveryTestSetsUpWiderFixturesOnceAndKeepsPytestsOutcomesOfTestsThatStandAlone) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "scopes_project");
  const Words expected = pytest_words(project);
  // These read what an earlier test left in a shared fixture or class: a fork keeps it from them.
  const std::set<std::string> dependent = {"tests/test_module_state.py::test_third",
                                           "tests/test_module_state.py::test_variants[3]",
                                           "tests/test_module_state.py::test_variants[4]",
                                           "tests/test_fixture_state.py::TestClassScope::test_two",
                                           "tests/test_unittest_order.py::TestOrder::test_b",
                                           "tests/test_unittest_order.py::TestOrder::test_c"};
  auto out = testing::run_client({"-n", "2", "--no-optimistic", project.root.string()},
                                 testing::base_env(project));
  const Words got = testing::client_words_as_pytest(out.out);
  EXPECT_EQ(got.size(), expected.size()) << out.out << out.err;
  for (const auto& [id, word] : expected) {
    if (!dependent.contains(id)) {
      EXPECT_EQ(got.count(id) ? got.at(id) : "", word) << id << "\n" << out.out;
    }
  }
  // The worker sets the wider fixtures up before the forks, which inherit them; setUpClass needs
  // the test's own instance and runs in each fork.
  const SetUps set_ups = take_set_ups(project);
  for (const auto& [pid, count] : set_ups.at("session")) {
    EXPECT_EQ(count, 1) << "session fixture set up twice in process " << pid;
  }
  for (const char* kind : {"module", "configured", "class"}) {
    EXPECT_EQ(total(set_ups, kind), 1) << kind;
  }
  EXPECT_EQ(total(set_ups, "setUpClass"), 3);
  EXPECT_EQ(live_sessions(project), std::vector<std::string>{});
}

TEST(FixtureScopesTest, TheDaemonsWarmWorkersEndTheSessionAfterEachRun) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "scopes_project");
  const Words expected = pytest_words(project);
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
    // The run's workers end after their answers; their session finalisers run as they exit.
    EXPECT_TRUE(testing::eventually([&] { return live_sessions(project).empty(); }));
    expect_each_scope_once(take_set_ups(project), project);
  }
}

}  // namespace
}  // namespace varnoset
