/*
 * Checks that the version is the last white-space-separated word the interpreter prints, taken
 * from stdout, or from stderr when stdout is empty, and "unknown" when neither has a word.
 */
#include "engine/core/workers/python_version.h"

#include <gtest/gtest.h>

#include <string>

namespace varnoset::core {
namespace {

TEST(PythonVersionTest, TakesTheLastWordOfWhatTheInterpreterPrints) {
  struct Case {
    const char* name;
    std::string out;
    std::string err;
    std::string expected;
  };
  const Case cases[] = {
      {"stdout", "Python 3.11.2\n", "", "3.11.2"},
      {"stderr when stdout is empty", "", "Python 2.7.18\n", "2.7.18"},
      {"stdout wins", "Python 3.12.1\n", "noise\n", "3.12.1"},
      {"no word", " \n\t", "", "unknown"},
      {"Unicode white space splits",
       "Python\xc2\xa0"
       "3.9.0",
       "", "3.9.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(last_version_word(c.out, c.err), c.expected);
  }
  // An interpreter path that cannot be run also gives "unknown", not an error.
  EXPECT_EQ(python_version_word("/nonexistent/python"), "unknown");
}

}  // namespace
}  // namespace varnoset::core
