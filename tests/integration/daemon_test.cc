// Drives the built `varnoset-daemon` through `run`, `run --all` and `probe` on copies of fixture
// projects, with the real worker script. Every variable that would change what the daemon does is
// set or removed explicitly, and its temp and cache directories live in the test's own directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace varnoset {
namespace {

namespace fs = std::filesystem;

// Variables of the developer's shell that must not reach the daemon under test.
const char* const kCleared[] = {
    "VARNOSET_FORCE_FORK",  "VARNOSET_SUBINTERP",       "VARNOSET_TIMING",
    "VARNOSET_SOCKET",      "VARNOSET_MEMORY_LIMIT_MB", "VARNOSET_KEYWORD_EXPR",
    "VARNOSET_MARKER_EXPR", "VARNOSET_STRICT_MARKERS",  "VARNOSET_COVERAGE",
    "VARNOSET_RESTORE",     "VARNOSET_NO_DAEMON"};

class DaemonProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(VARNOSET_SHIM_PATH)) {
      GTEST_SKIP() << "the worker script is not in this tree";
    }
    fs::create_directories(dir_.path() / "tmp");
  }

  fs::path copy_fixture(const std::string& name) {
    fs::path root = dir_.path() / "project";
    fs::copy(fs::path(VARNOSET_FIXTURES_DIR) / name, root, fs::copy_options::recursive);
    return root;
  }

  // Runs the daemon under /usr/bin/env, so variables can be removed as well as set.
  testing::CommandOutput daemon(const std::vector<std::string>& args, bool with_shim = true) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    for (const char* name : kCleared) {
      argv.insert(argv.end(), {"-u", name});
    }
    if (!with_shim) {
      argv.insert(argv.end(), {"-u", "VARNOSET_SHIM"});
    }
    // Without the worker script, the interpreter cannot start either, so no package installed on
    // this machine can supply a script.
    argv.push_back(with_shim ? "VARNOSET_PYTHON=" VARNOSET_TEST_PYTHON
                             : "VARNOSET_PYTHON=/nonexistent/python3");
    if (with_shim) {
      argv.push_back("VARNOSET_SHIM=" VARNOSET_SHIM_PATH);
    }
    argv.push_back("TMPDIR=" + (dir_.path() / "tmp").string());
    argv.push_back("VARNOSET_CACHE_DIR=" + (dir_.path() / "cache").string());
    argv.push_back(VARNOSET_DAEMON_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run_command(argv);
  }

  static std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  testing::TempDir dir_;
};

TEST_F(DaemonProgramTest, RunReplaysWhatNoChangeCanHaveAffected) {
  fs::path root = copy_fixture("daemon_project");
  struct Step {
    const char* name;
    std::function<void()> edit;
    std::string err;
  };
  const Step steps[] = {
      {"first run", [] {}, "5 ran, 0 cached, 5 total, 0 failing\n"},
      {"nothing changed", [] {}, "0 ran, 5 cached, 5 total, 0 failing\n"},
      {"one module edited",
       [&] {
         dir_.write("project/pkg/text.py", "def shout(text):\n    return text.upper() + '!'\n");
       },
       "3 ran, 2 cached, 5 total, 0 failing\n"},
      {"settled again", [] {}, "0 ran, 5 cached, 5 total, 0 failing\n"},
      {"a test breaks",
       [&] { dir_.write("project/pkg/calc.py", "def add(a, b):\n    return a - b\n"); },
       "2 ran, 3 cached, 5 total, 2 failing\n"},
      {"the failures replay", [] {}, "0 ran, 5 cached, 5 total, 2 failing\n"},
      {"the conftest edited", [&] { dir_.write("project/conftest.py", "# edited\n"); },
       "5 ran, 0 cached, 5 total, 2 failing\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.edit();
    auto out = daemon({"run", root.string()});
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, step.err);
    EXPECT_EQ(out.exit_code, step.err.find(" 0 failing") != std::string::npos ? 0 : 1);
  }
}

// A run that learns nothing new leaves the state file as it was (same inode and mtime); one after
// an edit that changed no outcome saves the edited file's new hash, so the next plan does not take
// the file for changed again.
TEST_F(DaemonProgramTest, OnlyARunThatLearnedSomethingRewritesTheState) {
  fs::path root = copy_fixture("daemon_project");
  const fs::path state = root / ".varnoset-state.json";
  auto version = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(state.c_str(), &st), 0);
    return std::pair(st.st_ino, st.st_mtim.tv_nsec);
  };
  auto comment = [&](const char* text) {
    return [this, text] {
      dir_.write(
          "project/pkg/text.py",
          std::string("def shout(text):\n    return text.upper() + \"!\"\n# ") + text + "\n");
    };
  };
  struct Step {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> edit;
    bool rewritten;
    std::string err;
  };
  const Step steps[] = {
      {"full run learns", {"run", root.string(), "--all"}, [] {}, true, "5 tests, 0 failing"},
      {"full run again", {"run", root.string(), "--all"}, [] {}, false, "5 tests, 0 failing"},
      {"full run after a harmless edit",
       {"run", root.string(), "--all"},
       comment("one"),
       true,
       "5 tests, 0 failing"},
      {"full run settled", {"run", root.string(), "--all"}, [] {}, false, "5 tests, 0 failing"},
      {"run after a harmless edit",
       {"run", root.string()},
       comment("two"),
       true,
       "3 ran, 2 cached"},
      {"run settled", {"run", root.string()}, [] {}, false, "0 ran, 5 cached"},
      {"full run after the run",
       {"run", root.string(), "--all"},
       [] {},
       false,
       "5 tests, 0 failing"},
  };
  std::pair<ino_t, long> last{};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.edit();
    auto out = daemon(step.args);
    EXPECT_EQ(out.err.substr(0, step.err.size()), step.err) << out.err;
    auto now = version();
    EXPECT_EQ(now != last, step.rewritten);
    last = now;
  }
}

TEST_F(DaemonProgramTest, RunOnAProjectWithoutTests) {
  dir_.write("project/pkg/mod.py", "X = 1\n");
  auto out = daemon({"run", (dir_.path() / "project").string()});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "0 ran, 0 cached, 0 total, 0 failing\n");
}

TEST_F(DaemonProgramTest, RunAllPrintsEveryResult) {
  fs::path root = copy_fixture("daemon_project");
  {
    auto out = daemon({"run", root.string(), "--all"});
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(
        sorted_lines(out.out),
        (std::vector<std::string>{
            "PASSED\ttests/test_calc.py::test_add", "PASSED\ttests/test_calc.py::test_add_zero",
            "PASSED\ttests/test_text.py::test_shout", "SKIPPED\ttests/test_text.py::test_terminal",
            "XFAIL\ttests/test_text.py::test_whisper"}));
    EXPECT_EQ(out.err, "5 tests, 0 failing (parallel pool)\n");
  }
  {
    // Only the first two arguments are mode and root: "--all" in the root's place is taken as the
    // root (and as the flag).
    auto out = daemon({"run", "--all", root.string()});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err.substr(0, 7), "error: ");
  }
  dir_.write("project/pkg/calc.py", "def add(a, b):\n    raise RuntimeError('broken')\n");
  auto broken = daemon({"run", root.string(), "--all"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.err, "5 tests, 2 failing (parallel pool)\n");
  // The full run recorded what it learned: the incremental run replays all of it.
  auto replay = daemon({"run", root.string()});
  EXPECT_EQ(replay.err, "0 ran, 5 cached, 5 total, 2 failing\n");
}

TEST_F(DaemonProgramTest, ProbeReportsEveryTestModule) {
  fs::path root = copy_fixture("daemon_project");
  auto out = daemon({"probe", root.string()});
  EXPECT_EQ(out.exit_code, 0);
  auto lines = sorted_lines(out.out);
  ASSERT_EQ(lines.size(), 2u);
  std::regex line("(safe|UNSAFE|unknown)\ttests/test_(calc|text)\\.py");
  for (const auto& l : lines) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
  }
  EXPECT_TRUE(std::regex_match(
      out.err,
      std::regex("2 modules: \\d safe, \\d unsafe, \\d unknown \\(sub-interpreter tier\\)\n")))
      << out.err;

  dir_.write("empty/pkg/mod.py", "X = 1\n");
  auto empty = daemon({"probe", (dir_.path() / "empty").string()});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "0 modules: 0 safe, 0 unsafe, 0 unknown (sub-interpreter tier)\n");
}

TEST_F(DaemonProgramTest, CommandLineErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool with_shim;
    int exit_code;
    std::string err_start;
  };
  const Case cases[] = {
      {"no root",
       {"run"},
       true,
       64,
       "usage: varnoset-daemon <run [--all]|serve|watch|probe|bench [iters]> <root>\n"},
      {"unknown mode", {"walk", "."}, true, 64, "unknown mode: walk\n"},
      {"--all before the mode", {"--all", "run", "."}, true, 64, "unknown mode: --all\n"},
      {"no worker script", {"walk", "."}, false, 1, "error: VARNOSET_SHIM not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = daemon(c.args, c.with_shim);
    EXPECT_EQ(out.exit_code, c.exit_code);
    EXPECT_EQ(out.err.substr(0, c.err_start.size()), c.err_start);
    EXPECT_EQ(out.out, "");
  }
}

}  // namespace
}  // namespace varnoset
