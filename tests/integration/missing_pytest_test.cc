// An interpreter without pytest runs unittest tests and plain test functions itself; on a project
// that has a conftest.py or a pytest configuration it would drop their fixtures and settings and
// pass tests pytest fails. The run refuses instead, naming the interpreter and what to set, and so
// it does when pytest is there but cannot be imported. The interpreter without pytest is a
// throwaway virtual environment made for the test.
#include <gtest/gtest.h>

#include <string>

#include "tests/integration/client_run_support.h"
#include "tests/integration/daemon_service_support.h"

namespace varnoset {
namespace {

using testing::RunProject;

// A virtual environment of the test interpreter, without pip and without the system's packages
// (so without pytest); empty when one cannot be made here.
std::string python_without_pytest(const RunProject& project) {
  std::string venv = (project.dir.path() / "venv").string();
  auto made = testing::run_command({VARNOSET_TEST_PYTHON, "-m", "venv", "--without-pip", venv});
  std::string python = venv + "/bin/python";
  auto probe = testing::run_command({python, "-c", "import pytest"});
  if (made.exit_code != 0 || probe.exit_code == 0) {
    return "";
  }
  return python;
}

TEST(MissingPytestTest, PytestFailsTheFixturesTest) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "conftest_project");
  EXPECT_EQ(testing::pytest_summary_words(project)["tests/test_a.py::test_needs_the_fixture"],
            "ERROR");
}

TEST(MissingPytestTest, AProjectThatNeedsPytestIsRefused) {
  REQUIRE_SHIM();
  struct Case {
    const char* label;
    const char* extra_file;  // written into the plain project
    const char* named;       // what the refusal names
  };
  const Case cases[] = {
      {"a conftest.py below the root", nullptr, "tests/conftest.py"},
      {"a pytest configuration", "pytest.ini", "pytest.ini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RunProject project;
    testing::make_fixture_project(project, "conftest_project");
    if (c.extra_file != nullptr) {
      std::filesystem::remove(project.root / "tests" / "conftest.py");
      project.dir.write(std::string("project/") + c.extra_file, "[pytest]\n");
    }
    std::string python = python_without_pytest(project);
    if (python.empty()) {
      GTEST_SKIP() << "no virtual environment without pytest can be made here";
    }
    for (const char* strategy : {"fork", "subprocess"}) {
      SCOPED_TRACE(strategy);
      auto env = testing::base_env(project);
      env["VARNOSET_PYTHON"] = python;
      auto out = testing::run_client({"--strategy", strategy, project.root.string()}, env);
      EXPECT_EQ(out.exit_code, 1) << out.out << out.err;
      EXPECT_EQ(out.out.find("PASS"), std::string::npos) << out.out;
      EXPECT_NE(out.err.find("varnoset: " + python + " has no pytest, but this project needs it"),
                std::string::npos)
          << out.err;
      EXPECT_NE(out.err.find(c.named), std::string::npos) << out.err;
      EXPECT_NE(out.err.find("set VARNOSET_PYTHON to an interpreter that has pytest"),
                std::string::npos)
          << out.err;
    }
  }
}

// A pytest that is there but cannot be imported (its own import raises, or pluggy's does) is
// refused the same way, with the import's error: a stand-in package first on PYTHONPATH plays it.
TEST(MissingPytestTest, APytestThatCannotBeImportedIsRefusedWithItsError) {
  REQUIRE_SHIM();
  struct Case {
    const char* label;
    const char* package;  // the stand-in's name
    const char* raises;   // its __init__.py
    const char* shown;    // what the refusal quotes
  };
  const Case cases[] = {
      {"pytest's own import raises", "pytest", "raise RuntimeError('this pytest is broken')\n",
       "RuntimeError: this pytest is broken"},
      {"pluggy's import raises", "pluggy", "raise ImportError('pluggy is broken')\n",
       "ImportError: pluggy is broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RunProject project;
    testing::make_fixture_project(project, "conftest_project");
    project.dir.write(std::string("site/") + c.package + "/__init__.py", c.raises);
    for (const char* strategy : {"fork", "subprocess"}) {
      SCOPED_TRACE(strategy);
      auto env = testing::base_env(project);
      env["PYTHONPATH"] = (project.dir.path() / "site").string();
      auto out = testing::run_client({"--strategy", strategy, project.root.string()}, env);
      EXPECT_EQ(out.exit_code, 1) << out.out << out.err;
      EXPECT_EQ(out.out.find("PASS"), std::string::npos) << out.out;
      EXPECT_NE(out.err.find("cannot import its pytest, but this project needs it"),
                std::string::npos)
          << out.err;
      EXPECT_NE(out.err.find("tests/conftest.py"), std::string::npos) << out.err;
      EXPECT_NE(out.err.find(c.shown), std::string::npos) << out.err;
    }
  }
}

// Without any sign of pytest the interpreter runs the tests itself, as before.
TEST(MissingPytestTest, APlainProjectStillRunsWithoutPytest) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "conftest_project");
  std::filesystem::remove(project.root / "tests" / "conftest.py");
  std::string python = python_without_pytest(project);
  if (python.empty()) {
    GTEST_SKIP() << "no virtual environment without pytest can be made here";
  }
  auto env = testing::base_env(project);
  env["VARNOSET_PYTHON"] = python;
  auto out = testing::run_client({project.root.string()}, env);
  EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
  EXPECT_EQ(testing::outcome_words(out.out)["tests/test_a.py::test_needs_the_fixture"], "PASS")
      << out.out;
}

}  // namespace
}  // namespace varnoset
