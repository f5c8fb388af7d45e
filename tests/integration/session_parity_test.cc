// A worker runs its tests as pytest's session would in one process, in every tier, cold and
// learned, and through the daemon:
// - a package fixture lives while the worker stays in the package, though each module of the
//   package comes in a batch of its own (the project's conftest logs each set-up and teardown);
// - a project module a test imports runs its code once in a worker's life: a registry filled at
//   import and an lru_cache'd instance checked with isinstance;
// - a failed test whose teardown fails too is a failure and an error, per test and in the tally;
//   a test that passed or skipped and whose teardown fails is its own outcome and an error;
// - a package fixture whose teardown fails when the worker leaves the package is an error on the
//   last test that worker ran there, with the fixture's traceback;
// - a project whose only tests come from a conftest's own collector (a YAML file), also when its
//   testpaths or the paths in its addopts name only such files, runs them under pytest's ids.
// Every run is compared with pytest's own report on the same copy.
#include <gtest/gtest.h>

#include <algorithm>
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

// "WORD id" per reported outcome, sorted; one test may report two (a failure and an error).
using Lines = std::vector<std::string>;

Lines pytest_lines(const RunProject& project) {
  auto out = testing::run_command(
      testing::clean_argv(VARNOSET_TEST_PYTHON, {"-m", "pytest", "-rA", "-p", "no:cacheprovider"},
                          {{"PYTHONDONTWRITEBYTECODE", "1"}}, project.root));
  static const std::map<std::string, std::string> kOurs = {
      {"PASSED", "PASS"}, {"FAILED", "FAIL"}, {"ERROR", "ERROR"}};
  Lines lines;
  std::istringstream text(out.out);
  for (std::string line; std::getline(text, line);) {
    for (const auto& [word, ours] : kOurs) {
      if (line.starts_with(word + " ") && line.find("::") != std::string::npos) {
        std::string id = line.substr(word.size() + 1);
        lines.push_back(ours + " " + id.substr(0, id.find(" - ")));
      }
    }
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_FALSE(lines.empty()) << out.out << out.err;
  return lines;
}

// The client's "WORD id" lines; with `pytest_words`, only the words pytest_lines reads (a skip's
// line there names no id).
Lines client_lines(const std::string& out, bool pytest_words = false) {
  Lines lines;
  std::istringstream text(out);
  for (std::string line; std::getline(text, line);) {
    auto tab = line.find('\t');
    if (pytest_words && !line.starts_with("PASS\t") && !line.starts_with("FAIL\t") &&
        !line.starts_with("ERROR\t")) {
      continue;
    }
    if (!line.starts_with("    ") && tab != std::string::npos) {
      lines.push_back(line.substr(0, tab) + " " + line.substr(tab + 1));
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// kind -> process -> count, from the project's "setups.log"; the log is removed for the next run.
std::map<std::string, std::map<std::string, int>> take_log(const RunProject& project) {
  std::map<std::string, std::map<std::string, int>> out;
  std::istringstream lines(testing::read_file(project.root / "setups.log"));
  std::string kind;
  std::string pid;
  while (lines >> kind >> pid) {
    ++out[kind][pid];
  }
  fs::remove(project.root / "setups.log");
  return out;
}

// The runs every project is compared in: each tier, in process, first with no state file and then
// with what that run recorded.
struct Tier {
  const char* label;
  std::vector<std::string> args;
};

const std::vector<Tier>& tiers() {
  static const std::vector<Tier> kTiers = {
      {"fork", {"-n", "1"}},
      {"fork, two workers", {"-n", "2"}},
      {"subprocess", {"-n", "1", "--strategy", "subprocess"}},
      {"fork per test", {"-n", "1", "--no-optimistic"}},
  };
  return kTiers;
}

// Runs the project in every tier (and the `extra` ones), cold and learned, then twice through a
// daemon, and calls `check(out)` after each run.
template <typename Check>
void in_every_tier(RunProject& project, Check&& check, const std::vector<Tier>& extra = {}) {
  std::vector<Tier> all = tiers();
  all.insert(all.end(), extra.begin(), extra.end());
  for (const auto& tier : all) {
    fs::remove(project.root / ".varnoset-state.json");
    for (const char* state : {"cold", "learned"}) {
      SCOPED_TRACE(std::string(tier.label) + ", " + state);
      auto args = tier.args;
      args.push_back(project.root.string());
      check(testing::run_client(args, testing::base_env(project)));
    }
  }
  fs::remove(project.root / ".varnoset-state.json");
  auto env = testing::service_env(project);
  testing::DaemonGuard guard(project, env);
  const std::string root = fs::canonical(project.root).string();
  auto start = testing::run_varnoset({"daemon", "start", root}, env);
  ASSERT_EQ(start.exit_code, 0) << start.err;
  for (const char* state : {"daemon, cold", "daemon, learned"}) {
    SCOPED_TRACE(state);
    auto out = testing::run_client({root}, env);
    ASSERT_TRUE(testing::header_of(out.err).value_or("").ends_with(" via daemon")) << out.err;
    check(out);
  }
}

TEST(SessionParityTest, APackageFixtureIsSetUpOnceWhileTheWorkerStaysInThePackage) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "package_scope_project");
  const Lines expected = pytest_lines(project);
  ASSERT_EQ(expected.size(), 5u);
  auto by_pytest = take_log(project);
  ASSERT_EQ(by_pytest["package"].size(), 1u);
  in_every_tier(project, [&](const testing::CommandOutput& out) {
    EXPECT_EQ(client_lines(out.out), expected) << out.out << out.err;
    EXPECT_EQ(out.exit_code, 0) << out.err;
    auto log = testing::eventually([&] {
      return testing::read_file(project.root / "setups.log").find("package-teardown") !=
             std::string::npos;
    });
    EXPECT_TRUE(log) << "the package fixture was never torn down";
    auto counts = take_log(project);
    for (const auto& [pid, made] : counts["package"]) {
      EXPECT_EQ(made, 1) << "set up again in process " << pid;
      EXPECT_EQ(counts["package-teardown"][pid], 1) << "torn down in process " << pid;
    }
  });
}

TEST(SessionParityTest, ASessionFixturesParametersAreEachSetUpOnceInAWorker) {
  // pytest runs every module's tests with the first parameter, then with the second; a worker that
  // ran module after module would set each parameter up once per module.
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "session_param_project");
  const Lines expected = pytest_lines(project);
  ASSERT_EQ(expected.size(), 8u);
  auto by_pytest = take_log(project);
  ASSERT_EQ(by_pytest["session"].size(), 1u);
  ASSERT_EQ(by_pytest["session"].begin()->second, 2);
  in_every_tier(project, [&](const testing::CommandOutput& out) {
    EXPECT_EQ(client_lines(out.out), expected) << out.out << out.err;
    EXPECT_EQ(out.exit_code, 0) << out.err;
    auto counts = take_log(project);
    for (const auto& [pid, made] : counts["session"]) {
      EXPECT_LE(made, 2) << "set up again in process " << pid;
    }
  });
}

TEST(SessionParityTest, AProjectModuleATestImportsRunsItsCodeOnceInAWorker) {
  REQUIRE_SHIM();
  // A registry and an lru_cache filled by the first import; an environment variable and a sys.path
  // entry its import sets, which stay set as long as the module stays imported.
  for (const char* fixture : {"lazy_import_project", "import_effects_project"}) {
    SCOPED_TRACE(fixture);
    RunProject project;
    testing::make_fixture_project(project, fixture);
    const Lines expected = pytest_lines(project);
    ASSERT_GE(expected.size(), 3u);
    ASSERT_TRUE(std::all_of(expected.begin(), expected.end(),
                            [](const std::string& line) { return line.starts_with("PASS "); }));
    in_every_tier(project, [&](const testing::CommandOutput& out) {
      EXPECT_EQ(client_lines(out.out), expected) << out.out << out.err;
      EXPECT_EQ(out.exit_code, 0) << out.err;
    });
  }
}

// The tally line's counts, from "{} passed, {} failed, {} error, ...".
std::map<std::string, int> tally_counts(const std::string& err) {
  std::map<std::string, int> counts;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" passed, ") == std::string::npos || line.find(" total") == std::string::npos) {
      continue;
    }
    std::istringstream parts(line);
    for (std::string number, word; parts >> number >> word;) {
      std::string name = word.substr(0, word.find_first_of(",("));
      counts[name] = std::stoi(number);
    }
  }
  return counts;
}

TEST(SessionParityTest, AFailedTestWhoseTeardownFailsIsAFailureAndAnErrorAsInPytest) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "teardown_fail_project");
  const Lines expected = pytest_lines(project);
  // pytest: 3 failed, 1 passed, 5 errors; the test whose setup and teardown both fail has two.
  ASSERT_EQ(std::count_if(expected.begin(), expected.end(),
                          [](const std::string& l) { return l.starts_with("ERROR "); }),
            5);
  in_every_tier(project, [&](const testing::CommandOutput& out) {
    EXPECT_EQ(client_lines(out.out), expected) << out.out << out.err;
    EXPECT_EQ(out.exit_code, 1);
    auto tally = tally_counts(out.err);
    EXPECT_EQ(tally["passed"], 1) << out.err;
    EXPECT_EQ(tally["failed"], 3) << out.err;
    EXPECT_EQ(tally["error"], 5) << out.err;
    // The failure keeps its own text; the error carries the teardown's.
    const std::string fails = "FAIL\ttests/test_teardown.py::test_fails_and_teardown_fails\n";
    auto at = out.out.find(fails);
    ASSERT_NE(at, std::string::npos) << out.out;
    auto next = out.out.find("ERROR\ttests/test_teardown.py::test_fails_and_teardown_fails\n", at);
    ASSERT_NE(next, std::string::npos) << out.out;
    EXPECT_NE(out.out.substr(at, next - at).find("assert 1 == 2"), std::string::npos);
    EXPECT_EQ(out.out.substr(at, next - at).find("teardown broke"), std::string::npos);
    EXPECT_NE(out.out.find("teardown broke", next), std::string::npos);
  });
  // The daemon's state keeps one record for the test: its failure.
  const std::string state = testing::read_file(project.root / ".varnoset-state.json");
  EXPECT_NE(
      state.find(R"("tests/test_teardown.py::test_fails_and_teardown_fails":{"outcome":"failed")"),
      std::string::npos)
      << state;
}

// Where no test counts its set-ups per process, the runs at four workers are compared too.
const std::vector<Tier> kFourWorkers = {{"fork, four workers", {"-n", "4"}}};

// The indented text under the client's line "WORD\tid"; empty when there is no such line.
std::string detail_of(const std::string& out, const std::string& word, const std::string& id) {
  const std::string head = word + "\t" + id + "\n";
  auto at = out.find(head);
  if (at == std::string::npos) {
    return "";
  }
  std::istringstream lines(out.substr(at + head.size()));
  std::string detail;
  for (std::string line; std::getline(lines, line) && line.starts_with("    ");) {
    detail += line + "\n";
  }
  return detail;
}

TEST(SessionParityTest, ATestThatPassedOrSkippedAndWhoseTeardownFailsIsItsOutcomeAndAnError) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "teardown_after_pass_project");
  const Lines expected = pytest_lines(project);
  // pytest: 4 passed, 1 skipped, 4 errors; each error beside the test's own outcome.
  ASSERT_EQ(std::count_if(expected.begin(), expected.end(),
                          [](const std::string& l) { return l.starts_with("PASS "); }),
            4);
  ASSERT_EQ(std::count_if(expected.begin(), expected.end(),
                          [](const std::string& l) { return l.starts_with("ERROR "); }),
            4);
  const std::string skips = "tests/test_teardown_after.py::test_skips_and_teardown_fails";
  const std::string passes = "tests/test_teardown_after.py::test_passes_and_teardown_fails";
  in_every_tier(
      project,
      [&](const testing::CommandOutput& out) {
        EXPECT_EQ(client_lines(out.out, /*pytest_words=*/true), expected) << out.out << out.err;
        EXPECT_NE(out.out.find("SKIP\t" + skips + "\n"), std::string::npos) << out.out;
        EXPECT_EQ(out.exit_code, 1);
        auto tally = tally_counts(out.err);
        EXPECT_EQ(tally["passed"], 4) << out.err;
        EXPECT_EQ(tally["skipped"], 1) << out.err;
        EXPECT_EQ(tally["error"], 4) << out.err;
        EXPECT_EQ(tally["failed"], 0) << out.err;
        EXPECT_NE(detail_of(out.out, "ERROR", passes).find("teardown broke"), std::string::npos)
            << out.out;
      },
      kFourWorkers);
  // The state keeps the test's own outcome and the teardown's error beside it.
  const std::string state = testing::read_file(project.root / ".varnoset-state.json");
  auto record = state.find("\"" + passes + "\":{\"outcome\":\"passed\"");
  ASSERT_NE(record, std::string::npos) << state;
  auto end = state.find("\"tests/test_teardown_after.py::", record + 1);  // the next record
  EXPECT_NE(state.substr(record, end - record).find("\"teardown_error\":\""), std::string::npos)
      << state;
}

TEST(SessionParityTest, APackageFixtureWhoseTeardownFailsIsAnErrorOnItsLastTest) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "package_teardown_project");
  const Lines expected = pytest_lines(project);
  // pytest: 4 passed, and an error on the last test of each package.
  ASSERT_EQ(
      expected,
      (Lines{"ERROR tests/pkg_a/test_a.py::test_a_two", "ERROR tests/pkg_b/test_b.py::test_b_two",
             "PASS tests/pkg_a/test_a.py::test_a_one", "PASS tests/pkg_a/test_a.py::test_a_two",
             "PASS tests/pkg_b/test_b.py::test_b_one", "PASS tests/pkg_b/test_b.py::test_b_two"}));
  in_every_tier(
      project,
      [&](const testing::CommandOutput& out) {
        EXPECT_EQ(client_lines(out.out), expected) << out.out << out.err;
        EXPECT_EQ(out.exit_code, 1);
        auto tally = tally_counts(out.err);
        EXPECT_EQ(tally["passed"], 4) << out.err;
        EXPECT_EQ(tally["error"], 2) << out.err;
        for (const char* p : {"a", "b"}) {
          const std::string id =
              std::string("tests/pkg_") + p + "/test_" + p + ".py::test_" + p + "_two";
          EXPECT_NE(detail_of(out.out, "ERROR", id)
                        .find(std::string("RuntimeError: pkg_") + p + " teardown broke"),
                    std::string::npos)
              << out.out;
        }
        // Reported, not only printed.
        EXPECT_EQ(out.err.find("teardown broke"), std::string::npos) << out.err;
      },
      kFourWorkers);
}

TEST(SessionParityTest, TestsOnlyAConftestsCollectorFindsRunUnderPytestsIds) {
  REQUIRE_SHIM();
  struct Case {
    const char* fixture;
    const char* ini;  // what pytest.ini says instead of the fixture's own; null: as it is
  };
  const std::vector<Case> cases = {
      {"collector_only_project", nullptr},
      {"collector_paths_project", nullptr},
      {"collector_paths_project", "[pytest]\naddopts = cases\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + (c.ini != nullptr ? " (addopts)" : ""));
    RunProject project;
    testing::make_fixture_project(project, c.fixture);
    if (c.ini != nullptr) {
      project.dir.write("project/pytest.ini", c.ini);
    }
    const Lines expected = pytest_lines(project);
    ASSERT_EQ(expected.size(), 2u);
    ASSERT_TRUE(expected[0].starts_with("FAIL ") &&
                (expected[0].ends_with(".yaml::beta") || expected[0].ends_with(".yaml::delta")))
        << expected[0];
    in_every_tier(
        project,
        [&](const testing::CommandOutput& out) {
          EXPECT_EQ(client_lines(out.out), expected) << out.out << out.err;
          EXPECT_EQ(out.exit_code, 1) << out.err;
          EXPECT_NE(out.out.find("usecase execution failed: value not ok: broken"),
                    std::string::npos)
              << out.out;
        },
        kFourWorkers);
  }
}

}  // namespace
}  // namespace varnoset
