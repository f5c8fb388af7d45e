// The sub-interpreter tier against pytest on two small projects: a test that builds on what another
// test module registers when it is imported (pytest imports every module while collecting, each
// pytest-xdist worker too), and a test that catches the sub-interpreter's refusal to start a thread
// and goes another way (under pytest its thread starts, and the test fails), also where the refusal
// is met while a module is imported or by a session fixture that later tests in other modules
// share. Through the client, cold and learned, and through a daemon running its sub-interpreter
// tier.
#include <gtest/gtest.h>

#include <algorithm>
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

struct Project {
  const char* fixture;
  std::vector<std::string> pytest_args;  // how pytest runs it for the comparison
  // The modules a test of which meets a refusal (when it is imported, or through a fixture that
  // another module's test set up in a sub-interpreter).
  std::vector<std::string> refused_modules;
};

const Project kProjects[] = {
    {"subinterp_registry_project", {"-n", "2"}, {}},
    {"subinterp_refusal_project", {}, {"test_adder.py"}},
    {"subinterp_caught_refusal_project",
     {},
     {"test_at_import.py", "test_session_a.py", "test_session_b.py"}},
};

// "true" or "false": the "safe" of `module`'s verdict in a cache or state file's text.
std::string verdict_of(const std::string& text, const std::string& module) {
  const auto at = text.find("\"" + module + "\":{\"hash\":");
  const auto safe = at == std::string::npos ? at : text.find("\"safe\":", at);
  if (safe == std::string::npos) {
    return "absent";
  }
  const auto from = safe + 7;
  return text.substr(from, text.find('}', from) - from);
}

bool tier_missing(const testing::CommandOutput& out) {
  return out.exit_code == 1 && out.out.empty() &&
         out.err.find("sub-interpreter tier is not available") != std::string::npos;
}

TEST(SubinterpParityTest, EveryTestGetsPytestsOutcomeColdAndLearned) {
  REQUIRE_SHIM();
  for (const Project& p : kProjects) {
    SCOPED_TRACE(p.fixture);
    RunProject project;
    testing::make_fixture_project(project, p.fixture);
    const Words expected = testing::pytest_summary_words(project, p.pytest_args);
    ASSERT_FALSE(expected.empty());
    for (const char* state : {"cold", "learned"}) {
      SCOPED_TRACE(state);
      auto out = testing::run_client({"-n", "2", "--strategy", "subinterp", project.root.string()},
                                     testing::base_env(project));
      if (tier_missing(out)) {
        GTEST_SKIP() << "no sub-interpreters in this interpreter";
      }
      EXPECT_EQ(testing::client_words_as_pytest(out.out), expected) << out.out << out.err;
      const bool all_pass = std::all_of(expected.begin(), expected.end(),
                                        [](const auto& entry) { return entry.second == "PASSED"; });
      EXPECT_EQ(out.exit_code, all_pass ? 0 : 1) << out.err;
      const std::string cache = testing::read_file(project.root / ".varnoset-subinterp.json");
      // Met a refusal: not safe from now on, so the learned run sends it to the fork tier. No
      // other module is named.
      std::size_t unsafe = 0;
      for (std::size_t at = cache.find("\"safe\":false"); at != std::string::npos;
           at = cache.find("\"safe\":false", at + 1)) {
        ++unsafe;
      }
      EXPECT_EQ(unsafe, p.refused_modules.size()) << cache;
      for (const std::string& module : p.refused_modules) {
        EXPECT_EQ(verdict_of(cache, module), "false") << module << "\n" << cache;
      }
    }
  }
}

TEST(SubinterpParityTest, TheDaemonsSubInterpreterTierAgreesWithPytest) {
  REQUIRE_SHIM();
  for (const Project& p : kProjects) {
    SCOPED_TRACE(p.fixture);
    RunProject project;
    testing::make_fixture_project(project, p.fixture);
    const Words expected = testing::pytest_summary_words(project, p.pytest_args);
    auto env = testing::service_env(project);
    env["VARNOSET_SUBINTERP"] = "1";
    testing::DaemonGuard guard(project, env);
    const std::string root = fs::canonical(project.root).string();
    auto start = testing::run_varnoset({"daemon", "start", root}, env);
    ASSERT_EQ(start.exit_code, 0) << start.err;
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      auto out = testing::run_client({root}, env);
      ASSERT_TRUE(testing::header_of(out.err).value_or("").ends_with(" via daemon")) << out.err;
      EXPECT_EQ(testing::client_words_as_pytest(out.out), expected) << out.out << out.err;
    }
    const std::string state = testing::read_file(project.root / ".varnoset-state.json");
    for (const std::string& module : p.refused_modules) {
      EXPECT_EQ(verdict_of(state, module), "false") << module << "\n" << state;
    }
  }
}

}  // namespace
}  // namespace varnoset
