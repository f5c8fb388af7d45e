// Helpers for the end-to-end tests of `varnoset run`: a fresh copy of the run fixture project with
// a temp dir of its own, a way to start the built client with a clean environment (nothing of the
// developer's VARNOSET_* or TMPDIR gets through), and readers for its output and files.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace varnoset::testing {

struct RunProject {
  TempDir dir;
  std::filesystem::path root;  // the copy of the fixture (tests/fixtures/run_project by default)
  std::filesystem::path tmp;   // what TMPDIR points at for the client
};

// Copies tests/fixtures/<fixture> to `root` and makes the empty `tmp` beside it.
void make_fixture_project(RunProject& project, const std::string& fixture);

// Copies the fixture project into a fresh directory.
void make_run_project(RunProject& project);

// Whether the worker script is in this tree; the tests that run Python skip without it.
bool shim_available();

// Skips the calling test when the worker script is not in this tree.
#define REQUIRE_SHIM()                                         \
  if (!::varnoset::testing::shim_available()) {                \
    GTEST_SKIP() << "no worker script at " VARNOSET_SHIM_PATH; \
  }

// The environment every client run starts from: the test interpreter, the worker script, TMPDIR
// inside the test's directory and no daemon.
std::map<std::string, std::string> base_env(const RunProject& project);

// Runs `varnoset run <args>` with exactly `env` on top of the inherited environment, with every
// inherited VARNOSET_* variable and TMPDIR removed first.
CommandOutput run_client(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env);

// stdout's per-test lines as node id -> outcome word (detail lines skipped).
std::map<std::string, std::string> outcome_words(const std::string& out);

// The stderr line starting with "varnoset: strategy=", without the prefix and newline.
std::optional<std::string> header_of(const std::string& err);

// The node ids of the fixture project's tests.
inline constexpr const char* kPasses = "tests/test_outcomes.py::test_passes";
inline constexpr const char* kFails = "tests/test_outcomes.py::test_fails";
inline constexpr const char* kSkipped = "tests/test_outcomes.py::test_skipped";
inline constexpr const char* kXfail = "tests/test_outcomes.py::test_expected_failure";
inline constexpr const char* kSlow = "tests/test_outcomes.py::test_slow_passes";
inline constexpr const char* kParam1 = "tests/test_outcomes.py::test_param_passes[1]";
inline constexpr const char* kParam2 = "tests/test_outcomes.py::test_param_passes[2]";
inline constexpr const char* kSelection = "tests/test_outcomes.py::test_selection_reaches_worker";
inline constexpr const char* kUnittest = "tests/test_unittest_style.py::ArithmeticCase::test_adds";
inline constexpr const char* kStrict = "tests/test_strict.py::test_undeclared_mark";
inline constexpr const char* kThread = "tests/test_threads.py::test_leaves_a_thread_running";

// Every result of a full run of the fixture project, as outcome words.
std::map<std::string, std::string> full_run_words();

}  // namespace varnoset::testing
