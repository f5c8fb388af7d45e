// Careless input, as a new user gives it: a project path or -k text that is not UTF-8, a deadline
// past what the worker's timer holds, a relative or missing TMPDIR, a wrong interpreter or worker
// script, a bad memory limit, a project the daemon cannot write to. Each gets pytest's answer or a
// clear error naming what failed and where, never an abort or a hang.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/integration/client_run_support.h"
#include "tests/support/temp_dir.h"

// The process environment, a null-terminated array of NAME=value strings; program_argv walks it to
// find the inherited names it must unset.
extern char** environ;

namespace varnoset {
namespace {

namespace fs = std::filesystem;
using testing::CommandOutput;
using testing::RunProject;

// The fixture's two tests, one passing and one failing, so a normal run exits 1 and lists both
// outcomes.
constexpr const char* kPasses = "test_careless.py::test_passes";
constexpr const char* kFails = "test_careless.py::test_fails";

// Every test here starts from the fixture project named careless_project.
void make_project(RunProject& project) {
  testing::make_fixture_project(project, "careless_project");
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// argv for one of the programs under env(1): the inherited VARNOSET_* and TMPDIR removed, `env`
// set, run in `cwd`. A run that hangs is ended by timeout(1) so the test fails instead of waiting.
std::vector<std::string> program_argv(const fs::path& cwd,
                                      const std::map<std::string, std::string>& env,
                                      const std::vector<std::string>& args) {
  // env -C runs the command inside cwd, which is what lets a relative TMPDIR resolve against that
  // directory.
  std::vector<std::string> argv{"/usr/bin/env", "-C", cwd.string()};
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    // The name is the part before the first '='. An entry with no '=' keeps its whole text, since
    // find returns npos and substr then takes the rest.
    std::string_view name = kv.substr(0, kv.find('='));
    if (name.starts_with("VARNOSET_") || name == "TMPDIR") {
      argv.emplace_back("-u");
      argv.emplace_back(name);
    }
  }
  // The assignments come after the -u options, so a name that is both inherited and given in env
  // ends up with env's value.
  for (const auto& [name, value] : env) {
    argv.push_back(name + "=" + value);
  }
  // timeout sits after env, so its 300-second limit covers only the program under test, and it
  // inherits the cleaned environment.
  argv.insert(argv.end(), {"/usr/bin/timeout", "300"});
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

TEST(CarelessInputTest, ProjectPathThatIsNotUtf8RunsAsPytestRunsIt) {
  REQUIRE_SHIM();
  RunProject project;
  make_project(project);
  // The root is moved to a directory whose name holds a byte that is not valid UTF-8. Both the
  // client and the daemon binary must still run the two tests there.
  const fs::path odd = project.dir.path() / "caf\xe9 project";
  fs::rename(project.root, odd);
  auto env = testing::base_env(project);

  auto client = testing::run_client({odd.string()}, env);
  EXPECT_EQ(client.exit_code, 1) << client.err;
  EXPECT_EQ(testing::outcome_words(client.out),
            (std::map<std::string, std::string>{{kPasses, "PASS"}, {kFails, "FAIL"}}));

  // The daemon binary is run directly with its own run command. program_argv strips the inherited
  // VARNOSET_* names, so only base_env's settings reach it.
  auto daemon = testing::run_command(
      program_argv(project.dir.path(), env, {VARNOSET_DAEMON_BIN, "run", odd.string()}));
  EXPECT_EQ(daemon.exit_code, 1) << daemon.err;  // one failing test, not an abort
  EXPECT_TRUE(contains(daemon.err, "2 total, 1 failing")) << daemon.err;
}

TEST(CarelessInputTest, SelectionThatIsNotUtf8IsAUsageError) {
  RunProject project;
  make_project(project);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-k", "test_\xff"}, "error: --keyword expects UTF-8 text, got \"test_\\u{fffd}\"\n"},
      {{"-m", "slow\xc3"}, "error: --markers expects UTF-8 text, got \"slow\\u{fffd}\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = c.args;
    args.push_back(project.root.string());
    auto out = testing::run_client(args, testing::base_env(project));
    // Exit 64 marks a usage error here, and stdout stays empty because no test runs.
    EXPECT_EQ(out.exit_code, 64);
    EXPECT_EQ(out.out, "");
    EXPECT_TRUE(out.err.starts_with(c.message)) << out.err;
  }
}

TEST(CarelessInputTest, TimeoutIsHeldToWhatTheWorkersTimerCanHold) {
  REQUIRE_SHIM();
  RunProject project;
  make_project(project);
  // 100000000000000 is above the stated upper bound of 9223372000000 milliseconds, so the client
  // refuses it with exit 64 before any run.
  auto refused = testing::run_client({project.root.string(), "--timeout", "100000000000000"},
                                     testing::base_env(project));
  EXPECT_EQ(refused.exit_code, 64);
  EXPECT_TRUE(
      refused.err.starts_with("error: --timeout must be between 0 and 9223372000000 "
                              "milliseconds, got \"100000000000000\"\n"))
      << refused.err;

  // The largest accepted deadline arms in every tier: the tests get their own outcomes.
  for (const char* strategy : {"fork", "subprocess"}) {
    SCOPED_TRACE(strategy);
    auto out = testing::run_client(
        {project.root.string(), "--timeout", "9223372000000", "--strategy", strategy},
        testing::base_env(project));
    EXPECT_EQ(out.exit_code, 1) << out.err;
    EXPECT_EQ(testing::outcome_words(out.out),
              (std::map<std::string, std::string>{{kPasses, "PASS"}, {kFails, "FAIL"}}));
    // No OverflowError on either stream shows that the deadline fit the worker's timer in both the
    // fork and the subprocess tier.
    EXPECT_FALSE(contains(out.err + out.out, "OverflowError"));
  }
}

TEST(CarelessInputTest, RelativeTmpdirIsTakenFromTheWorkingDirectory) {
  REQUIRE_SHIM();
  RunProject project;
  make_project(project);
  auto env = testing::base_env(project);
  env["TMPDIR"] = project.tmp.filename().string();  // relative to the directory the client runs in
  // Only the last component of project.tmp is given. program_argv's env -C into project.dir is
  // what turns it back into a usable path.
  auto out = testing::run_command(
      program_argv(project.dir.path(), env, {VARNOSET_CLIENT_BIN, "run", project.root.string()}));
  EXPECT_EQ(out.exit_code, 1) << out.err;
  EXPECT_EQ(testing::outcome_words(out.out),
            (std::map<std::string, std::string>{{kPasses, "PASS"}, {kFails, "FAIL"}}));
}

TEST(CarelessInputTest, FailuresNameWhatFailedAndWhere) {
  REQUIRE_SHIM();
  RunProject project;
  make_project(project);
  // Neither no-python nor no-tmp is ever created. The script prints a line where the worker must
  // first send a ready frame.
  const fs::path no_python = project.dir.path() / "no-python";
  const fs::path missing_tmp = project.dir.path() / "no-tmp";
  const fs::path printing =
      project.dir.write("printing_script.py", "print('hello from elsewhere')\n");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> extra_args;
    std::string part;  // a piece of stderr that names the culprit
  };
  // The fork tier names the warm pool parent and --no-fork names the no-fork worker. Each message
  // carries the path that failed, plus the system error or the unexpected text.
  const Case cases[] = {
      {"interpreter missing, fork tier",
       {{"VARNOSET_PYTHON", no_python.string()}},
       {},
       "error: failed to launch the warm pool parent: " + no_python.string() +
           ": No such file or directory\n"},
      {"interpreter missing, subprocess tier",
       {{"VARNOSET_PYTHON", no_python.string()}},
       {"--no-fork"},
       "error: failed to launch the no-fork worker: " + no_python.string() +
           ": No such file or directory\n"},
      {"temp dir missing",
       {{"TMPDIR", missing_tmp.string()}},
       {},
       "error: cannot create " + missing_tmp.string() + "/varnoset-modules-"},
      {"script that prints, fork tier",
       {{"VARNOSET_SHIM", printing.string()}},
       {},
       "(" + std::string(VARNOSET_TEST_PYTHON) + " " + printing.string() +
           ") sent no ready frame: text where a frame belongs: \"hello from elsewhere\\n\"\n"},
      {"script that prints, subprocess tier",
       {{"VARNOSET_SHIM", printing.string()}},
       {"--no-fork"},
       "error: the no-fork worker (" + std::string(VARNOSET_TEST_PYTHON) + " " + printing.string() +
           ") sent no ready frame: text where a frame belongs: \"hello from elsewhere\\n\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = testing::base_env(project);
    // Case settings replace the matching base_env entries and leave the others as they are.
    for (const auto& [name, value] : c.env) {
      env[name] = value;
    }
    std::vector<std::string> args{project.root.string()};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    auto out = testing::run_client(args, env);
    // Every case fails with exit 1, not 64: the arguments parse, and the failure comes at launch.
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_TRUE(contains(out.err, c.part)) << out.err;
  }
}

TEST(CarelessInputTest, MemoryLimitVariableIsRefusedLikeTheOption) {
  RunProject project;
  make_project(project);
  auto env = testing::base_env(project);
  // The same non-numeric value is refused three ways: by the client as a variable, then as
  // --memory-limit, then by the daemon binary. The daemon's message adds the minimum of 1 and is
  // matched in full.
  env["VARNOSET_MEMORY_LIMIT_MB"] = "abc";
  auto client = testing::run_client({project.root.string()}, env);
  EXPECT_EQ(client.exit_code, 64);
  EXPECT_TRUE(
      client.err.starts_with("error: VARNOSET_MEMORY_LIMIT_MB expects megabytes, got \"abc\"\n"))
      << client.err;
  // The bad variable is still set, yet the error names --memory-limit, so the option is the one
  // reported.
  auto option = testing::run_client({project.root.string(), "--memory-limit", "abc"}, env);
  EXPECT_EQ(option.exit_code, 64);
  EXPECT_TRUE(option.err.starts_with("error: --memory-limit expects megabytes, got \"abc\"\n"))
      << option.err;

  auto daemon = testing::run_command(
      program_argv(project.dir.path(), env, {VARNOSET_DAEMON_BIN, "run", project.root.string()}));
  EXPECT_EQ(daemon.exit_code, 64);
  EXPECT_EQ(daemon.err,
            "error: VARNOSET_MEMORY_LIMIT_MB expects megabytes (at least 1), got \"abc\"\n");
}

TEST(CarelessInputTest, DaemonStartNamesTheDirectoryItCannotCreate) {
  RunProject project;
  make_project(project);
  // Where the daemon's log directory belongs, a file: the directory cannot be made.
  project.dir.write("project/.varnoset-cache", "not a directory\n");
  auto env = testing::base_env(project);
  auto out = testing::run_command(program_argv(
      project.dir.path(), env, {VARNOSET_CLIENT_BIN, "daemon", "start", project.root.string()}));
  EXPECT_EQ(out.exit_code, 1);
  // The expected message names the canonical project root, so the test's path is resolved the same
  // way before comparing.
  const std::string canonical = fs::canonical(project.root).string();
  EXPECT_TRUE(out.err.starts_with("error: cannot create " + canonical + "/.varnoset-cache: "))
      << out.err;
}

}  // namespace
}  // namespace varnoset
