// `varnoset-daemon run` plans from its state, replays what no change can have affected and runs the
// rest; what it answers must be what pytest run in the root reports, test for test: on the first
// run (no state file), on a replay with nothing changed, and after a change that runs part of the
// project again. The fixtures are those where pytest's collection differs from the scan: its order
// after fixture reordering and a conftest's hook, package fixtures, one import per module, a
// failure whose teardown fails too, what a conftest's own collector makes of other files, tests a
// data file adds, testpaths, and a rootdir above the root, whose ids `run --all` prints as pytest
// does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/daemon_lib/state/state_file.h"
#include "tests/integration/client_run_support.h"
#include "tests/integration/daemon_service_support.h"

namespace varnoset {
namespace {

namespace fs = std::filesystem;
using testing::RunProject;
// "WORD id" per reported outcome, sorted; a failure whose teardown failed too gives two.
using Lines = std::vector<std::string>;

const char* const kWords[] = {"PASSED", "FAILED", "ERROR", "SKIPPED", "XFAIL", "XPASS"};

// pytest's report of a run in the root: its -rA lines name tests relative to where it runs.
Lines pytest_lines(const RunProject& project) {
  auto out = testing::run_command(
      testing::clean_argv(VARNOSET_TEST_PYTHON, {"-m", "pytest", "-rA", "-p", "no:cacheprovider"},
                          {{"PYTHONDONTWRITEBYTECODE", "1"}}, project.root));
  Lines lines;
  std::istringstream text(out.out);
  for (std::string line; std::getline(text, line);) {
    for (const char* word : kWords) {
      const std::string prefix = std::string(word) + " ";
      if (line.starts_with(prefix) && line.find("::") != std::string::npos) {
        std::string id = line.substr(prefix.size());
        lines.push_back(prefix + id.substr(0, id.find(" - ")));
      }
    }
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_FALSE(lines.empty()) << out.out << out.err;
  return lines;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  return out;
}

// What the daemon's state holds after a run: each test's outcome as pytest words, and the error of
// a teardown that failed after its test had failed.
Lines state_lines(const RunProject& project) {
  const auto state = daemon::load_persisted_state(daemon::state_file_path(project.root));
  Lines lines;
  for (const auto& [id, record] : state.tests) {
    if (record.outcome == daemon::RecordedOutcome::Deselected) {
      continue;
    }
    lines.push_back(upper(daemon::to_text(record.outcome)) + " " + id);
    if (record.teardown_error) {
      lines.push_back("ERROR " + id);
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The tally's end, ", T total, F failing", as pytest's lines count.
std::string tally_end(const Lines& lines) {
  std::size_t failing = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("FAILED ") || line.starts_with("ERROR ");
  });
  return ", " + std::to_string(lines.size()) + " total, " + std::to_string(failing) + " failing\n";
}

struct Change {
  const char* path;  // relative to the root
  const char* text;
  bool append;
};

struct Case {
  const char* fixture;
  const char* root;    // the folder run, within the fixture
  const char* prefix;  // pytest's ids of the root's tests start with it (rootdir above the root)
  std::vector<Change> change;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {"pytest_order_project",
       "",
       "",
       {{"tests/test_module_param.py", "# edited\n", true},
        {"tests/test_reversed.py", "# edited\n", true}}},
      {"package_scope_project", "", "", {{"tests/pkg/test_second.py", "# edited\n", true}}},
      {"lazy_import_project", "", "", {{"tests/test_again.py", "# edited\n", true}}},
      {"teardown_fail_project", "", "", {{"tests/test_teardown.py", "# edited\n", true}}},
      {"conftest_collectors_project",
       "",
       "",
       {{"data_cases/test_data.yaml", "gamma: bad\n", true}}},
      {"conftest_collectors_project",
       "",
       "",
       {{"data_cases/test_more.yaml", "delta: ok\n", false},
        {"check_more.py", "def test_more():\n    assert 0\n", false}}},
      {"data_driven_project",
       "",
       "",
       {{"tests/cases.json", R"({"one": "ok", "two": "ok", "three": "bad"})", false}}},
      {"testpaths_project", "", "", {{"tests/test_inside.py", "# edited\n", true}}},
      {"rootdir_above_project", "ini/proj", "proj/", {{"check_a.py", "# edited\n", true}}},
      {"rootdir_above_project", "setup/proj", "proj/", {{"test_a.py", "# edited\n", true}}},
      {"rootdir_above_project", "tox/proj", "proj/", {{"sub/check_s.py", "# edited\n", true}}},
  };
  return kCases;
}

void make_change(const RunProject& project, const std::vector<Change>& change) {
  for (const Change& c : change) {
    const fs::path path = project.root / c.path;
    const std::string text = (c.append ? testing::read_file(path) : "") + c.text;
    project.dir.write(path.lexically_relative(project.dir.path()).string(), text);
  }
}

// `run --all`'s "WORD\tid" lines as "WORD id", the ids' `prefix` checked and taken off.
Lines full_run_lines(const std::string& out, const std::string& prefix) {
  Lines lines;
  std::istringstream text(out);
  for (std::string line; std::getline(text, line);) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) {
      continue;
    }
    std::string id = line.substr(tab + 1);
    EXPECT_TRUE(id.starts_with(prefix)) << line;
    lines.push_back(line.substr(0, tab) + " " + id.substr(std::min(prefix.size(), id.size())));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(DaemonPlanParityTest, ColdReplayedAndAfterAChangeItAnswersAsPytest) {
  REQUIRE_SHIM();
  for (const Case& c : cases()) {
    SCOPED_TRACE(std::string(c.fixture) + " " + c.root + " " + c.change.front().path);
    RunProject project;
    testing::make_fixture_project(project, c.fixture);
    project.root /= c.root;
    const std::string root = project.root.string();

    const Lines cold_expected = pytest_lines(project);
    auto cold = testing::run_daemon_program(project, {"run", root});
    EXPECT_TRUE(cold.err.find(" ran, 0 cached, ") != std::string::npos) << cold.err;
    EXPECT_TRUE(cold.err.ends_with(tally_end(cold_expected))) << cold.err;
    EXPECT_EQ(state_lines(project), cold_expected);

    auto replay = testing::run_daemon_program(project, {"run", root});
    EXPECT_EQ(replay.err, "0 ran, " + std::to_string(cold_expected.size()) + " cached" +
                              tally_end(cold_expected));
    EXPECT_EQ(replay.exit_code, cold.exit_code);

    make_change(project, c.change);
    const Lines expected = pytest_lines(project);
    auto changed = testing::run_daemon_program(project, {"run", root});
    EXPECT_FALSE(changed.err.starts_with("0 ran")) << changed.err;
    EXPECT_TRUE(changed.err.ends_with(tally_end(expected))) << changed.err;
    EXPECT_EQ(state_lines(project), expected);
    const bool fails = tally_end(expected).find(" 0 failing") == std::string::npos;
    EXPECT_EQ(changed.exit_code, fails ? 1 : 0) << changed.err;

    // The full run prints each test under pytest's id, relative to pytest's rootdir.
    auto all = testing::run_daemon_program(project, {"run", root, "--all"});
    EXPECT_EQ(full_run_lines(all.out, c.prefix), expected) << all.err;
  }
}

}  // namespace
}  // namespace varnoset
