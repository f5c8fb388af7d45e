// A test file whose own name holds "::" ("test_a::b.py") is a test file to pytest, which runs it
// under ids like "test_a::b.py::test_x"; the worker must not take "test_a" for its file. The file
// is made in the test's copy: such names do not travel well in a repository.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/integration/client_run_support.h"
#include "tests/integration/daemon_service_support.h"

namespace varnoset {
namespace {

using testing::RunProject;
using Words = std::map<std::string, std::string>;

void make_project(RunProject& project) {
  testing::make_fixture_project(project, "deep_folder_project");
  project.dir.write("project/tests/test_a::b.py",
                    "def test_fails():\n    assert False\n\n\ndef test_passes():\n    pass\n\n\n"
                    "for n in range(2):\n    globals()['test_made_%d' % n] = lambda: None\n");
}

TEST(OddFileNameRunTest, AFileNameWithColonsRunsAsUnderPytest) {
  REQUIRE_SHIM();
  RunProject project;
  make_project(project);
  Words expected = testing::pytest_summary_words(project);
  EXPECT_EQ(expected["tests/test_a::b.py::test_fails"], "FAILED");
  EXPECT_EQ(expected["tests/test_a::b.py::test_made_1"], "PASSED");
  EXPECT_EQ(expected.size(), 5U);
  for (const char* strategy : {"fork", "subprocess"}) {
    SCOPED_TRACE(strategy);
    for (const char* pass : {"cold", "learned"}) {
      SCOPED_TRACE(pass);
      auto out = testing::run_client({"-n", "2", "--strategy", strategy, project.root.string()},
                                     testing::base_env(project));
      EXPECT_EQ(testing::client_words_as_pytest(out.out), expected) << out.out << out.err;
      EXPECT_EQ(out.exit_code, 1) << out.err;
    }
  }
  auto daemon = testing::run_daemon_program(project, {"run", project.root.string(), "--all"});
  EXPECT_EQ(testing::daemon_run_words(daemon.out), expected) << daemon.out << daemon.err;
}

}  // namespace
}  // namespace varnoset
