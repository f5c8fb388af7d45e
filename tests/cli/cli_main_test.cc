/*
 * Drives cli_main end to end and checks its exit code and the exact text it prints on stdout and
 * on stderr, for help, usage errors, collection output and collection failures. run_cli builds an
 * argv whose first entry is the program name and captures both streams around the single call.
 * usage_error_text rebuilds the stderr text that each usage error is expected to produce.
 */
#include "cli/cli_main.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/usage.h"
#include "tests/support/temp_dir.h"

namespace varnoset::cli {
namespace {

struct Output {
  int code;
  std::string out;
  std::string err;
};

// The argv entries point into the strings of `args`, which stay alive until cli_main returns. Both
// captures start before the call and are read after it, so output on either stream lands in the
// result.
Output run_cli(std::vector<std::string> args) {
  std::vector<const char*> argv = {"varnoset"};
  for (const auto& a : args) {
    argv.push_back(a.c_str());
  }
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = cli_main(argv);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {code, out, err};
}

// For example, "missing <path>" gives "error: missing <path>", a blank line, then the whole usage
// text and a final newline.
std::string usage_error_text(std::string_view message) {
  return "error: " + std::string(message) + "\n\n" + std::string(usage_text()) + "\n";
}

TEST(UsageTest, TextShape) {
  std::string_view text = usage_text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 71);
  EXPECT_TRUE(text.starts_with("usage: varnoset <command> [options] <path>\n\nCommands:\n"));
  EXPECT_TRUE(text.ends_with("  the rest falls back. The run header says so.\n"));
  // Characters, not bytes: the text holds a few em dashes.
  std::size_t characters = 0;
  // A byte starts a new character unless its top two bits are 10, the UTF-8 continuation mark, so
  // this loop counts code points rather than bytes.
  for (unsigned char c : text) {
    characters += (c & 0xc0) != 0x80 ? 1 : 0;
  }
  EXPECT_EQ(characters, 4905u);
}

TEST(CliMainTest, HelpAndUsageErrors) {
  const std::string usage = std::string(usage_text()) + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // -h or --help anywhere means help, even as the value of -k, and prints the usage on stdout with
  // exit 0. No arguments exits 64 with the usage on stdout and nothing on stderr. The other errors
  // exit 64 with the error and usage on stderr only. An option in place of collect's path counts
  // as a wrong number of paths.
  const Case cases[] = {
      {"no arguments", {}, 64, usage, ""},
      {"-h", {"-h"}, 0, usage, ""},
      {"--help anywhere", {"run", ".", "--help"}, 0, usage, ""},
      {"-h as an option value", {"run", ".", "-k", "-h"}, 0, usage, ""},
      {"unknown command", {"--version"}, 64, "", usage_error_text("unknown command: --version")},
      {"collect without path", {"collect"}, 64, "", usage_error_text("missing <path>")},
      {"collect two paths",
       {"collect", "a", "b"},
       64,
       "",
       usage_error_text("expected exactly one <path>")},
      {"collect an option",
       {"collect", "-x"},
       64,
       "",
       usage_error_text("expected exactly one <path>")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run_cli(c.args);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

// Items are written in path order, so a/ comes before b/ even though b was created first. Each
// line holds a node id, a tab and the item kind, and the tally goes to stderr.
TEST(CliMainTest, CollectPrintsItemsAndTally) {
  testing::TempDir dir;
  dir.write("b/test_b.py", "class TestB:\n    def test_m(self): pass\n");
  dir.write("a/test_a.py", "def test_x(): pass\n");
  auto got = run_cli({"collect", dir.path().string()});
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.out, "a/test_a.py::test_x\tFunction\nb/test_b.py::TestB::test_m\tClassMethod\n");
  EXPECT_EQ(got.err, "collected 2 tests\n");
}

// A root that does not exist exits 1, not the usage code, and prints the system's message with no
// usage text.
TEST(CliMainTest, CollectFailureIsExitOne) {
  testing::TempDir dir;
  auto got = run_cli({"collect", (dir.path() / "missing").string()});
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "error: No such file or directory\n");
}

// Paths are bytes: pytest collects a project below a directory whose name is not UTF-8, and so
// does the client, instead of stopping on the argument.
TEST(CliMainTest, CollectTakesAPathThatIsNotUtf8) {
  testing::TempDir dir;
  dir.write("caf\xe9/test_a.py", "def test_x(): pass\n");
  auto got = run_cli({"collect", (dir.path() / "caf\xe9").string()});
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.out, "test_a.py::test_x\tFunction\n");
  EXPECT_EQ(got.err, "collected 1 tests\n");
}

// Unlike a path, a keyword must be UTF-8. The refused byte is shown as the escape of the
// replacement character.
TEST(CliMainTest, KeywordThatIsNotUtf8IsAUsageError) {
  auto got = run_cli({"run", ".", "-k", "caf\xe9"});
  EXPECT_EQ(got.code, 64);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, usage_error_text("--keyword expects UTF-8 text, got \"caf\\u{fffd}\""));
}

}  // namespace
}  // namespace varnoset::cli
