#include "engine/core/collect/test_file_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace varnoset::core {
namespace {

using Globs = std::vector<std::string>;
const Globs kDefault = {"test_*.py", "*_test.py"};

TEST(TestFileRuleTest, MatchesBaseNamesEndingInPy) {
  TestFileRule rule({"tests.py", "check_*", "[ab]_*.py"});
  struct Case {
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"tests.py", true},      {"check_x.py", true}, {"check_x.txt", false}, {"a_1.py", true},
      {"c_1.py", false},       {"test_a.py", false}, {"tests.pyc", false},   {"Tests.py", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rule.matches(c.name), c.want);
  }
  EXPECT_TRUE(TestFileRule().matches("a_test.py"));
  EXPECT_FALSE(TestFileRule().matches("tests.py"));
}

// Which file is the configuration, and what each reader makes of python_files.
TEST(TestFileRuleTest, ReadsTheRootsConfigurationAsPytestPicksIt) {
  struct File {
    const char* name;
    const char* text;
  };
  struct Case {
    const char* label;
    std::vector<File> files;
    Globs want;
  };
  const Case cases[] = {
      {"nothing", {}, kDefault},
      {"pytest.ini with continuation lines",
       {{"pytest.ini", "# c\n[pytest]\naddopts = -q\npython_files = tests.py\n    check_*.py\ttest_*.py\n\n"
                       "testpaths = x\n"}},
       {"tests.py", "check_*.py", "test_*.py"}},
      {"an empty pytest.ini wins over tox.ini",
       {{"pytest.ini", ""}, {"tox.ini", "[pytest]\npython_files = t.py\n"}},
       kDefault},
      {"pytest.ini's other sections do not count",
       {{"pytest.ini", "[tool:pytest]\npython_files = t.py\n"}},
       kDefault},
      {"pyproject string",
       {{"pyproject.toml", "[tool.black]\nx = 1\n[tool.pytest.ini_options]\npython_files = \"a_*.py  b.py\"\n"},
        {"tox.ini", "[pytest]\npython_files = t.py\n"}},
       {"a_*.py", "b.py"}},
      {"pyproject array on several lines",
       {{"pyproject.toml",
         "[tool.pytest.ini_options]\naddopts = \"-q\"\npython_files = [\n  'a_*.py', # first\n  \"b.py\",\n]\n"}},
       {"a_*.py", "b.py"}},
      {"pyproject without the table: tox.ini",
       {{"pyproject.toml", "[tool.black]\npython_files = \"x.py\"\n"}, {"tox.ini", "[pytest]\npython_files = t.py\n"}},
       {"t.py"}},
      {"pyproject table without the key stops the search",
       {{"pyproject.toml", "[tool.pytest.ini_options]\naddopts = \"-q\"\n"},
        {"setup.cfg", "[tool:pytest]\npython_files = t.py\n"}},
       kDefault},
      {"setup.cfg", {{"setup.cfg", "[metadata]\nname = x\n[tool:pytest]\npython_files: t.py u_*.py\r\n"}},
       {"t.py", "u_*.py"}},
      {"setup.cfg's [pytest] is not pytest's", {{"setup.cfg", "[pytest]\npython_files = t.py\n"}}, kDefault},
      {"quotes are beyond the reader", {{"pytest.ini", "[pytest]\npython_files = 'a b.py'\n"}}, kDefault},
      {"an unreadable toml value", {{"pyproject.toml", "[tool.pytest.ini_options]\npython_files = [\"a.py\"\n"}},
       kDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir;
    for (const auto& f : c.files) {
      dir.write(f.name, f.text);
    }
    EXPECT_EQ(read_test_file_rule(dir.path()).globs(), c.want);
  }
}

}  // namespace
}  // namespace varnoset::core
