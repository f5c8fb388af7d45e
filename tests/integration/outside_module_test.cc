// A daemon's warm image is as stale after an edit of a module from outside the project (a sibling
// package on PYTHONPATH, an editable install of a library changed alongside) as after an edit of
// the project's own sources: the run after the edit fails as pytest and an in-process run do.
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

constexpr const char* kHelperValue = "tests/test_outside.py::test_helper_value";
constexpr const char* kUnrelated = "tests/test_outside.py::test_unrelated";

bool via_daemon(const testing::CommandOutput& out) {
  return testing::header_of(out.err).value_or("").ends_with(" via daemon");
}

TEST(OutsideModuleTest, AnEditOfAModuleFromOutsideTheProjectRenewsTheWarmImage) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "outside_module_project");
  const fs::path library = project.dir.path() / "library";
  project.dir.write("library/outside_helper.py", "X = 1\n");
  auto env = testing::service_env(project);
  env["PYTHONPATH"] = library.string();
  testing::DaemonGuard guard(project, env);
  const std::string root = fs::canonical(project.root).string();
  auto start = testing::run_varnoset({"daemon", "start", root}, env);
  ASSERT_EQ(start.exit_code, 0) << start.err;

  auto warm = testing::run_client({root}, env);
  ASSERT_TRUE(via_daemon(warm)) << warm.err;
  EXPECT_EQ(testing::outcome_words(warm.out), (Words{{kHelperValue, "PASS"}, {kUnrelated, "PASS"}}))
      << warm.out << warm.err;

  project.dir.write("library/outside_helper.py", "X = 2\n");
  auto pytest = testing::run_command(testing::clean_argv(
      VARNOSET_TEST_PYTHON, {"-m", "pytest", "-q", "-p", "no:cacheprovider"},
      {{"PYTHONPATH", library.string()}, {"PYTHONDONTWRITEBYTECODE", "1"}}, project.root));
  EXPECT_EQ(pytest.exit_code, 1) << pytest.out;
  auto in_process_env = env;
  in_process_env["VARNOSET_NO_DAEMON"] = "1";
  auto in_process = testing::run_client({root}, in_process_env);
  EXPECT_EQ(testing::outcome_words(in_process.out)[kHelperValue], "FAIL") << in_process.out;

  // Twice: the first answer after the edit, and the one from the image it was renewed into.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto run = testing::run_client({root}, env);
    EXPECT_TRUE(via_daemon(run)) << run.err;
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_EQ(testing::outcome_words(run.out),
              (Words{{kHelperValue, "FAIL"}, {kUnrelated, "PASS"}}))
        << run.out;
  }

  project.dir.write("library/outside_helper.py", "X = 1\n");
  auto mended = testing::run_client({root}, env);
  EXPECT_TRUE(via_daemon(mended)) << mended.err;
  EXPECT_EQ(mended.exit_code, 0) << mended.out << mended.err;
}

}  // namespace
}  // namespace varnoset
