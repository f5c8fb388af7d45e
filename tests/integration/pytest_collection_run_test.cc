// What pytest's collection decides, a run does: the order after pytest's fixture reordering and the
// project's own hooks (a module fixture with parameters, a class-scoped indirect parameter, a
// conftest that reverses and deselects), the tests a conftest collects from files the scan cannot
// know (a YAML file in a sub-folder, a module python_files does not name), and a test new in a
// data-driven file since a former run learned its list. Each is compared with pytest run on the
// same copy: in process cold and learned, at -n 1 and -n 4, in the fork tier with and without a
// shared import, in the subprocess tier and (for the order) in the sub-interpreter tier, and
// through the daemon.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/daemon_lib/state/state_file.h"
#include "tests/integration/client_run_support.h"
#include "tests/integration/daemon_service_support.h"

namespace varnoset {
namespace {

namespace fs = std::filesystem;
using testing::RunProject;
using Words = std::map<std::string, std::string>;

const std::vector<std::vector<std::string>> kModes = {
    {"-n", "1"},
    {"-n", "4"},
    {"-n", "1", "--no-shared-import"},
    {"-n", "4", "--no-shared-import"},
    {"-n", "1", "--strategy", "subprocess"},
    {"-n", "4", "--strategy", "subprocess"},
};

// The sub-interpreter tier runs the modules it finds safe in its own pool, apart from the lanes.
const std::vector<std::vector<std::string>> kSubinterpModes = {
    {"-n", "1", "--strategy", "subinterp"},
    {"-n", "4", "--strategy", "subinterp"},
};

std::string file_of(const std::string& id) { return id.substr(0, id.find("::")); }

// The ids in the order `text` names them: "id WORD ..." lines of `pytest -v`, or "WORD\tid" lines
// of the client.
std::vector<std::string> run_order(const std::string& text, bool pytest_verbose) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (pytest_verbose) {
      auto space = line.find(' ');
      if (line.find("::") == std::string::npos || space == std::string::npos ||
          line.find("PASSED", space) == std::string::npos) {
        continue;
      }
      out.push_back(line.substr(0, space));
    } else {
      auto tab = line.find('\t');
      if (tab == std::string::npos || line.starts_with(" ")) {
        continue;
      }
      out.push_back(line.substr(tab + 1));
    }
  }
  return out;
}

// The same, per file.
std::map<std::string, std::vector<std::string>> order_by_file(const std::string& text,
                                                              bool pytest_verbose) {
  std::map<std::string, std::vector<std::string>> out;
  for (std::string& id : run_order(text, pytest_verbose)) {
    out[file_of(id)].push_back(std::move(id));
  }
  return out;
}

// The order in which pytest itself runs the project's passing tests, per file.
std::map<std::string, std::vector<std::string>> pytest_order(const RunProject& project) {
  auto out = testing::run_command(
      testing::clean_argv(VARNOSET_TEST_PYTHON, {"-m", "pytest", "-v", "-p", "no:cacheprovider"},
                          {{"PYTHONDONTWRITEBYTECODE", "1"}}, project.root));
  return order_by_file(out.out, true);
}

testing::CommandOutput run_in_process(const RunProject& project, std::vector<std::string> args) {
  args.push_back(project.root.string());
  return testing::run_client(args, testing::base_env(project));
}

TEST(PytestCollectionRunTest, TestsRunInPytestsOrderWithItsSetUpsInEveryTier) {
  REQUIRE_SHIM();
  std::vector<std::vector<std::string>> modes = kModes;
  modes.insert(modes.end(), kSubinterpModes.begin(), kSubinterpModes.end());
  for (const auto& mode : modes) {
    SCOPED_TRACE(::testing::PrintToString(mode));
    RunProject project;
    testing::make_fixture_project(project, "pytest_order_project");
    const Words expected = testing::pytest_summary_words(project);
    // Every test passes only in pytest's order: two set-ups of each fixture, the reversed file
    // last to first, the deselected test nowhere.
    ASSERT_EQ(expected.size(), 13U);
    ASSERT_FALSE(expected.contains("tests/test_reversed.py::test_dropped"));
    const auto order = pytest_order(project);
    for (const char* pass : {"cold", "learned"}) {
      SCOPED_TRACE(pass);
      auto out = run_in_process(project, mode);
      EXPECT_EQ(testing::client_words_as_pytest(out.out), expected) << out.out << out.err;
      EXPECT_EQ(out.exit_code, 0) << out.err;
      if (mode[1] == "1") {
        // One lane runs each module's tests one after the other: the output is their order.
        EXPECT_EQ(order_by_file(out.out, false), order) << out.out;
      }
    }
  }
}

TEST(PytestCollectionRunTest, OneLaneRunsTheWholeRunInPytestsOrder) {
  // The project's hook runs the modules last to first, and the first module's tests build on what
  // the last one's test left; the heaviest module would come first by weight. One lane gains
  // nothing by weight, so it keeps pytest's order across modules too.
  REQUIRE_SHIM();
  for (const auto& mode : {std::vector<std::string>{"-n", "1"},
                           std::vector<std::string>{"-n", "1", "--no-shared-import"},
                           std::vector<std::string>{"-n", "1", "--strategy", "subprocess"},
                           std::vector<std::string>{"-n", "1", "--strategy", "subinterp"}}) {
    SCOPED_TRACE(::testing::PrintToString(mode));
    RunProject project;
    testing::make_fixture_project(project, "module_order_project");
    const Words expected = testing::pytest_summary_words(project);
    ASSERT_EQ(expected.size(), 6U);
    auto out = testing::run_command(
        testing::clean_argv(VARNOSET_TEST_PYTHON, {"-m", "pytest", "-v", "-p", "no:cacheprovider"},
                            {{"PYTHONDONTWRITEBYTECODE", "1"}}, project.root));
    const std::vector<std::string> order = run_order(out.out, true);
    ASSERT_EQ(order.size(), 6U) << out.out;
    for (const char* pass : {"cold", "learned"}) {
      SCOPED_TRACE(pass);
      auto run = run_in_process(project, mode);
      EXPECT_EQ(testing::client_words_as_pytest(run.out), expected) << run.out << run.err;
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(run_order(run.out, false), order) << run.out;
    }
  }
}

TEST(PytestCollectionRunTest, TestsAConftestCollectsRunUnderPytestsIds) {
  REQUIRE_SHIM();
  for (const auto& mode : kModes) {
    SCOPED_TRACE(::testing::PrintToString(mode));
    RunProject project;
    testing::make_fixture_project(project, "conftest_collectors_project");
    const Words expected = testing::pytest_summary_words(project);
    ASSERT_EQ(expected.at("data_cases/test_data.yaml::alpha"), "PASSED");
    ASSERT_EQ(expected.at("data_cases/test_data.yaml::beta"), "FAILED");
    ASSERT_EQ(expected.at("check_extra.py::test_extra_fails"), "FAILED");
    for (const char* pass : {"cold", "learned"}) {
      SCOPED_TRACE(pass);
      auto out = run_in_process(project, mode);
      EXPECT_EQ(testing::client_words_as_pytest(out.out), expected) << out.out << out.err;
      EXPECT_EQ(out.exit_code, 1) << out.err;
    }
  }
}

TEST(PytestCollectionRunTest, ATestNewSinceTheListWasLearnedRunsAndFailsTheRun) {
  REQUIRE_SHIM();
  for (const auto& mode : kModes) {
    SCOPED_TRACE(::testing::PrintToString(mode));
    RunProject project;
    testing::make_fixture_project(project, "data_driven_project");
    auto cold = run_in_process(project, mode);
    EXPECT_EQ(cold.exit_code, 0) << cold.out << cold.err;
    const auto state = daemon::load_persisted_state(daemon::state_file_path(project.root));
    ASSERT_TRUE(state.known.contains("tests/test_cases.py"));

    // The data gains a failing case; the test file and its conftests are as they were, so the
    // list learned for the file still stands for it.
    project.dir.write("project/tests/cases.json", R"({"one": "ok", "two": "ok", "three": "bad"})");
    const Words expected = testing::pytest_summary_words(project);
    ASSERT_EQ(expected.at("tests/test_cases.py::test_three"), "FAILED");
    auto learned = run_in_process(project, mode);
    EXPECT_NE(learned.err.find(" learned="), std::string::npos) << learned.err;
    EXPECT_EQ(testing::client_words_as_pytest(learned.out), expected) << learned.out << learned.err;
    EXPECT_EQ(learned.exit_code, 1) << learned.err;
    const auto after = daemon::load_persisted_state(daemon::state_file_path(project.root));
    ASSERT_TRUE(after.known.contains("tests/test_cases.py"));
    EXPECT_EQ(after.known.at("tests/test_cases.py").ids.size(), 3U);
  }
}

TEST(PytestCollectionRunTest, ThroughTheDaemonAsInProcess) {
  REQUIRE_SHIM();
  struct Case {
    const char* fixture;
    int first_exit_code;
    int exit_code;           // of the second run
    bool subinterp = false;  // the daemon sends the modules it finds safe to its pool
    // Written between the two runs (relative to the project), when set.
    const char* path = nullptr;
    const char* text = nullptr;
  };
  const Case cases[] = {
      {"pytest_order_project", 0, 0},
      {"conftest_collectors_project", 1, 1},
      {"data_driven_project", 0, 1, false, "tests/cases.json",
       R"({"one": "ok", "two": "ok", "three": "bad"})"},
      {"pytest_order_project", 0, 0, /*subinterp=*/true},
      // A new file that only a conftest's own collector takes, or only the project's doctest glob
      // names: the daemon's warm image and its cached collection must not hide its tests.
      {"conftest_collectors_project", 1, 1, false, "data_cases/test_more.yaml", "gamma: bad\n"},
      {"doctest_glob_project", 0, 1, false, "docs/more.rst", ">>> 1 + 1\n3\n"},
      // A new file in a folder a test module lists when it is imported.
      {"folder_cases_project", 0, 1, false, "tests/cases/two.json", R"({"ok": false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture + std::string(c.subinterp ? " (sub-interpreters)" : "") +
                 (c.path != nullptr ? std::string(" then ") + c.path : std::string()));
    RunProject project;
    testing::make_fixture_project(project, c.fixture);
    auto env = testing::service_env(project);
    if (c.subinterp) {
      env["VARNOSET_SUBINTERP"] = "1";
    }
    testing::DaemonGuard guard(project, env);
    const std::string root = fs::canonical(project.root).string();
    auto start = testing::run_varnoset({"daemon", "start", root}, env);
    ASSERT_EQ(start.exit_code, 0) << start.err;
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      if (c.path != nullptr && i == 1) {
        project.dir.write(std::string("project/") + c.path, c.text);
      }
      const Words expected = testing::pytest_summary_words(project);
      auto run = testing::run_client({root}, env);
      EXPECT_NE(run.err.find(" via daemon"), std::string::npos) << run.err;
      EXPECT_EQ(testing::client_words_as_pytest(run.out), expected) << run.out << run.err;
      EXPECT_EQ(run.exit_code, i == 0 ? c.first_exit_code : c.exit_code) << run.err;
    }
  }
}

}  // namespace
}  // namespace varnoset
