// A test module whose import outlasts the run's deadline (it sleeps, or waits on a service that
// never answers) is an error for that file's tests; the other files' tests run and are reported,
// in every isolation tier. A conftest's import and the project's collection hook are held to the
// same deadline: past it they fail as a broken conftest or hook does, and the run ends.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/integration/client_run_support.h"

namespace varnoset {
namespace {

using testing::RunProject;
using Words = std::map<std::string, std::string>;

const Words kExpected = {{"tests/test_sleeps_at_import.py::test_never_reached", "ERROR"},
                         {"tests/test_quick.py::test_one", "PASS"},
                         {"tests/test_quick.py::test_two", "PASS"}};
constexpr const char* kReason =
    "importing tests/test_sleeps_at_import.py took longer than the 2000ms deadline";

TEST(ImportDeadlineTest, AModuleThatSleepsAtImportIsAnErrorAndTheRestIsReported) {
  REQUIRE_SHIM();
  const std::vector<std::vector<std::string>> tiers = {
      {}, {"--no-shared-import"}, {"--strategy", "subprocess"}};
  for (const auto& tier : tiers) {
    SCOPED_TRACE(tier.empty() ? "shared import" : tier[0]);
    RunProject project;
    testing::make_fixture_project(project, "slow_import_project");
    std::vector<std::string> args = {"--timeout", "2000"};
    args.insert(args.end(), tier.begin(), tier.end());
    args.push_back(project.root.string());
    auto out = testing::run_client(args, testing::base_env(project));
    EXPECT_EQ(out.exit_code, 1) << out.err;
    EXPECT_EQ(testing::outcome_words(out.out), kExpected) << out.out << out.err;
    EXPECT_NE(out.out.find(kReason), std::string::npos) << out.out;
  }
}

TEST(ImportDeadlineTest, AConftestOrCollectionHookThatNeverReturnsIsAnErrorWithinTheDeadline) {
  REQUIRE_SHIM();
  struct Case {
    const char* fixture;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"slow_conftest_project", "importing tests/conftest.py took longer than the 2000ms deadline"},
      {"slow_collection_hook_project",
       "the project's pytest_collection_modifyitems hooks took longer than the 2000ms deadline"},
  };
  const std::vector<std::vector<std::string>> tiers = {
      {}, {"--no-shared-import"}, {"--strategy", "subprocess"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    for (const auto& tier : tiers) {
      SCOPED_TRACE(tier.empty() ? "shared import" : tier[0]);
      RunProject project;
      testing::make_fixture_project(project, c.fixture);
      std::vector<std::string> args = {"--timeout", "2000"};
      args.insert(args.end(), tier.begin(), tier.end());
      args.push_back(project.root.string());
      auto out = testing::run_client(args, testing::base_env(project));
      EXPECT_EQ(out.exit_code, 1) << out.err;
      EXPECT_EQ(testing::outcome_words(out.out), (Words{{"tests/test_a.py::test_one", "ERROR"}}))
          << out.out << out.err;
      EXPECT_NE(out.out.find(c.reason), std::string::npos) << out.out;
    }
  }
}

}  // namespace
}  // namespace varnoset
