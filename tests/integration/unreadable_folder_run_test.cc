// A folder of the project the walk cannot read (here one past the system's path limit; a folder
// without read permission is the same for any user but root) fails the run, as it fails pytest's
// collection, naming the folder, instead of passing without the tests inside it.
#include <gtest/gtest.h>

#include <string>

#include "tests/integration/client_run_support.h"
#include "tests/integration/daemon_service_support.h"

namespace varnoset {
namespace {

using testing::RunProject;

void make_project(RunProject& project) {
  // The fixture holds the readable part; the folder too deep to name is made here.
  testing::make_fixture_project(project, "deep_folder_project");
  testing::make_folders_beyond_path_max(project.dir, "project/tests/deep", "test_hidden.py",
                                        "def test_hidden():\n    assert False\n");
}

TEST(UnreadableFolderRunTest, PytestFailsOnIt) {
  REQUIRE_SHIM();
  RunProject project;
  make_project(project);
  auto out = testing::run_command({VARNOSET_TEST_PYTHON, "-m", "pytest", "-p", "no:cacheprovider",
                                   "-q", project.root.string()});
  EXPECT_NE(out.exit_code, 0);
  EXPECT_NE(out.out.find("File name too long"), std::string::npos) << out.out;
}

TEST(UnreadableFolderRunTest, EveryStrategyFailsNamingTheFolder) {
  REQUIRE_SHIM();
  RunProject project;
  make_project(project);
  for (const char* strategy : {"fork", "subprocess"}) {
    SCOPED_TRACE(strategy);
    for (const char* pass : {"cold", "learned"}) {
      SCOPED_TRACE(pass);
      auto out = testing::run_client({"-n", "2", "--strategy", strategy, project.root.string()},
                                     testing::base_env(project));
      EXPECT_EQ(out.exit_code, 1) << out.out << out.err;
      auto words = testing::outcome_words(out.out);
      EXPECT_EQ(words["tests/test_ok.py::test_ok"], "PASS");
      std::size_t errors = 0;
      for (const auto& [id, word] : words) {
        if (id.starts_with("tests/deep/")) {
          EXPECT_EQ(word, "ERROR") << id;
          ++errors;
        }
      }
      EXPECT_EQ(errors, 1U) << out.out;
      EXPECT_NE(out.out.find("    could not read tests/deep/"), std::string::npos) << out.out;
      EXPECT_NE(out.out.find(": File name too long\n"), std::string::npos) << out.out;
    }
  }
  auto daemon = testing::run_daemon_program(project, {"run", project.root.string(), "--all"});
  EXPECT_EQ(daemon.exit_code, 1) << daemon.out << daemon.err;
  EXPECT_NE(daemon.out.find("ERROR\ttests/deep/"), std::string::npos) << daemon.out;
}

}  // namespace
}  // namespace varnoset
