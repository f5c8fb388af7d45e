// A test module whose import outlasts the run's deadline (it sleeps, or waits on a service that
// never answers) is an error for that file's tests; the other files' tests run and are reported,
// in every isolation tier.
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

}  // namespace
}  // namespace varnoset
