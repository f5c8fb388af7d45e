// `varnoset run` in process on the run fixture project: every strategy, selection reaching the
// workers, the report, exit codes, and the hints the state file keeps between runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/integration/client_run_support.h"

namespace varnoset {
namespace {

namespace fs = std::filesystem;
using testing::CommandOutput;
using testing::RunProject;

// nlohmann::json::parse throws on text that is not JSON, so a missing or truncated file ends the
// test with an exception.
nlohmann::json read_json(const fs::path& path) {
  return nlohmann::json::parse(testing::read_file(path));
}

// Each strategy must give the same eleven results: 8 passed, 1 failed, 1 skipped and 1 xfailed.
// The exit code is 1 because one test fails.
TEST(ClientRunTest, EveryStrategyReportsPytestOutcomes) {
  REQUIRE_SHIM();
  struct Case {
    const char* name;
    const char* strategy;
    const char* header;
    const char* thread_word;  // how the test that starts a thread ends
    const char* tally;
  };
  const Case cases[] = {
      {"fork", "fork",
       "strategy=fork scheduler=locality workers=2 timeout=60000ms optimistic-no-fork "
       "shared-import",
       "PASS", "8 passed, 1 failed, 0 error, 1 skipped, 1 xfailed, 11 total\n"},
      {"subprocess", "subprocess",
       "strategy=subprocess scheduler=locality workers=2 timeout=60000ms optimistic-no-fork "
       "shared-import",
       "PASS", "8 passed, 1 failed, 0 error, 1 skipped, 1 xfailed, 11 total\n"},
      {"subinterp", "subinterp",
       "strategy=subinterp scheduler=locality workers=2 timeout=60000ms (safe subset; rest via "
       "fork) optimistic-no-fork shared-import",
       "PASS", "8 passed, 1 failed, 0 error, 1 skipped, 1 xfailed, 11 total\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunProject project;
    testing::make_run_project(project);
    auto out = testing::run_client({"-n", "2", "--strategy", c.strategy, project.root.string()},
                                   testing::base_env(project));
    // The skip needs all three signs at once: exit 1, empty stdout and the message. Any other
    // subinterp failure still meets the expectations below.
    if (std::string(c.strategy) == "subinterp" && out.exit_code == 1 && out.out.empty() &&
        out.err.find("sub-interpreter tier is not available") != std::string::npos) {
      // Not every build has the sub-interpreter tier; one without it says so instead of running.
      std::printf("[  SKIPPED ] the sub-interpreter tier is not available in this build\n");
      continue;
    }
    EXPECT_EQ(out.exit_code, 1) << out.err;
    auto words = testing::full_run_words();
    // This overrides the full-run entry for the thread test per case. Every case here expects
    // PASS.
    words[testing::kThread] = c.thread_word;
    EXPECT_EQ(testing::outcome_words(out.out), words) << out.out << out.err;
    EXPECT_EQ(testing::header_of(out.err), c.header) << out.err;
    EXPECT_NE(out.err.find(c.tally), std::string::npos) << out.err;
    // The failure's text is indented under its line; the skip reason is not shown.
    EXPECT_NE(out.out.find(std::string("FAIL\t") + testing::kFails + "\n    "), std::string::npos);
    EXPECT_NE(out.out.find("first line"), std::string::npos);
    EXPECT_EQ(out.out.find("not today"), std::string::npos);
  }
}

TEST(ClientRunTest, TheHeaderComesFirstAndTheTallyAfterTheTests) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_run_project(project);
  auto out =
      testing::run_client({"-k", "passes", project.root.string()}, testing::base_env(project));
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // starts_with rather than find, because the header must be the very first thing on stderr.
  EXPECT_TRUE(out.err.starts_with("varnoset: strategy=fork ")) << out.err;
  // "passes" selects test_passes, test_slow_passes and both test_param_passes items, hence 4. With
  // no expected failure the tally has no xfailed field, as in the empty run below.
  EXPECT_NE(out.err.find("4 passed, 0 failed, 0 error, 0 skipped, 4 total\n"), std::string::npos)
      << out.err;
  EXPECT_NE(out.err.find("varnoset: memory: "), std::string::npos) << out.err;
}

TEST(ClientRunTest, SelectionReachesTheWorkers) {
  REQUIRE_SHIM();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> words;
    // The expected texts read as keyword, marker and strict flag joined by '|', with '-' for
    // absent. For example, -k over an inherited keyword gives "reaches|not slow|-".
    const char* seen;  // what the selection test wrote, or nullptr when it did not run
  };
  const Case cases[] = {
      {"keyword",
       {"-k", "reaches or adds"},
       {},
       {{testing::kSelection, "PASS"}, {testing::kUnittest, "PASS"}},
       "reaches or adds|-|-\n"},
      {"marker", {"-m", "slow"}, {}, {{testing::kSlow, "PASS"}}, nullptr},
      {"marker and keyword",
       {"--markers=not slow", "--keyword", "param"},
       {},
       {{testing::kParam1, "PASS"}, {testing::kParam2, "PASS"}},
       nullptr},
      {"strict markers",
       {"--strict-markers", "-k", "undeclared or reaches"},
       {},
       {{testing::kStrict, "ERROR"}, {testing::kSelection, "PASS"}},
       "undeclared or reaches|-|1\n"},
      {"inherited keyword",
       {},
       {{"VARNOSET_KEYWORD_EXPR", "reaches or adds"}},
       {{testing::kSelection, "PASS"}, {testing::kUnittest, "PASS"}},
       "reaches or adds|-|-\n"},
      {"option over inherited",
       {"-k", "reaches"},
       {{"VARNOSET_KEYWORD_EXPR", "adds"}, {"VARNOSET_MARKER_EXPR", "not slow"}},
       {{testing::kSelection, "PASS"}},
       "reaches|not slow|-\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunProject project;
    testing::make_run_project(project);
    auto env = testing::base_env(project);
    // map::insert skips keys already present. base_env has no selection variables, so every case
    // variable is added.
    env.insert(c.env.begin(), c.env.end());
    auto args = c.args;
    args.push_back(project.root.string());
    auto out = testing::run_client(args, env);
    EXPECT_EQ(testing::outcome_words(out.out), c.words) << out.out << out.err;
    auto seen_file = project.root / "seen_selection.txt";
    // Only the selection test writes this file, and each case has a fresh project. So the marker
    // cases, which do not select it, must leave no file.
    if (c.seen != nullptr) {
      EXPECT_EQ(testing::read_file(seen_file), c.seen);
    } else {
      // This passes only if the selection test did not run.
      EXPECT_FALSE(fs::exists(seen_file));
    }
  }
}

TEST(ClientRunTest, StrictMarkersNamesTheUndeclaredMark) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_run_project(project);
  auto out = testing::run_client({"--strict-markers", "-k", "undeclared", project.root.string()},
                                 testing::base_env(project));
  EXPECT_EQ(out.exit_code, 1);
  // The undeclared mark's name must show in the test's detail on stdout.
  EXPECT_NE(out.out.find("nobody_declared_this"), std::string::npos) << out.out;
}

TEST(ClientRunTest, ReportHoldsOneRecordPerResult) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_run_project(project);
  auto report = project.dir.path() / "report.json";
  auto out = testing::run_client({"--report", report.string(), project.root.string()},
                                 testing::base_env(project));
  EXPECT_EQ(out.exit_code, 1) << out.err;
  // The report goes outside the project root so it cannot be collected or clash with the fixture.
  auto json = read_json(report);
  EXPECT_EQ(json["total"], 11);
  EXPECT_EQ(json["passed"], 8);
  EXPECT_EQ(json["failed"], 1);
  EXPECT_EQ(json["skipped"], 1);
  EXPECT_EQ(json["xfailed"], 1);
  EXPECT_EQ(json["exit_code"], 1);
  EXPECT_TRUE(json.contains("workers"));
  std::map<std::string, std::string> outcomes;
  for (const auto& test : json["tests"]) {
    outcomes[test["node_id"]] = test["outcome"];
  }
  // Eleven distinct keys show the report holds no duplicate node ids and no missing ones.
  EXPECT_EQ(outcomes.size(), 11U);
  EXPECT_EQ(outcomes[testing::kFails], "failed");
  EXPECT_EQ(outcomes[testing::kXfail], "xfail");
  EXPECT_EQ(outcomes[testing::kParam2], "passed");
  // Pretty-printed, with nothing after the closing brace.
  auto text = testing::read_file(report);
  // This pins the exact layout: two-space indent with "total" as the first key.
  EXPECT_TRUE(text.starts_with("{\n  \"total\": 11,\n")) << text;
  // The file ends at the brace with no trailing newline.
  EXPECT_TRUE(text.ends_with("\n}")) << text;
}

TEST(ClientRunTest, UnwritableReportWarnsAndKeepsTheExitCode) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_run_project(project);
  // The "missing" directory is never created, so opening the report fails with ENOENT, and the
  // expected warning quotes that error text.
  auto report = project.dir.path() / "missing" / "report.json";
  auto out = testing::run_client(
      {"-q", "-k", "test_passes", "--report", report.string(), project.root.string()},
      testing::base_env(project));
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // -q leaves stdout empty even though a test passed.
  EXPECT_EQ(out.out, "");
  EXPECT_NE(out.err.find("warning: could not write --report " + report.string() +
                         ": No such file or directory\n"),
            std::string::npos)
      << out.err;
}

TEST(ClientRunTest, ExitCodes) {
  REQUIRE_SHIM();
  enum class Root { Project, Empty, Missing };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Root root;
    std::map<std::string, std::string> env;  // the value "<unset>" removes the variable
    int exit_code;
    std::string err_start;
  };
  // 64 is the usage-error code. "nothing collected" asks for 8 workers, yet its header shows
  // workers=1.
  const Case cases[] = {
      {"all selected pass", {"-k", "passes"}, Root::Project, {}, 0, "varnoset: strategy="},
      {"a test fails", {}, Root::Project, {}, 1, "varnoset: strategy="},
      {"a test errors",
       {"--strict-markers", "-k", "undeclared"},
       Root::Project,
       {},
       1,
       "varnoset: strategy="},
      {"nothing collected",
       {"-n", "8"},
       Root::Empty,
       {},
       0,
       "varnoset: strategy=fork scheduler=locality workers=1 timeout=60000ms optimistic-no-fork "
       "shared-import\n0 passed, 0 failed, 0 error, 0 skipped, 0 total\n"},
      {"usage error",
       {"--workers", "0"},
       Root::Project,
       {},
       64,
       "error: --workers must be at least 1\n\nusage: varnoset"},
      {"no worker script",
       {},
       Root::Project,
       {{"VARNOSET_PYTHON", "/bin/false"}, {"VARNOSET_SHIM", "<unset>"}},
       1,
       "error: VARNOSET_SHIM not set and no bundled shim found — `pip install varnoset` into this "
       "interpreter, or point VARNOSET_SHIM at py-shim/shim.py\n"},
      {"collection fails",
       {},
       Root::Missing,
       {},
       1,
       "error: collection failed: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunProject project;
    testing::make_run_project(project);
    auto env = testing::base_env(project);
    for (const auto& [name, value] : c.env) {
      // run_client only adds variables on top of what it keeps. So erasing the key is how a case
      // runs with that variable absent, since inherited VARNOSET_* are already dropped.
      if (value == "<unset>") {
        env.erase(name);
      } else {
        env[name] = value;
      }
    }
    auto args = c.args;
    switch (c.root) {
      case Root::Project:
        args.push_back(project.root.string());
        break;
      case Root::Empty:
        // The empty directory is made fresh in this case's TempDir, while "missing" is never
        // created, so collection there fails.
        fs::create_directory(project.dir.path() / "empty");
        args.push_back((project.dir.path() / "empty").string());
        break;
      case Root::Missing:
        args.push_back((project.dir.path() / "missing").string());
        break;
    }
    auto out = testing::run_client(args, env);
    EXPECT_EQ(out.exit_code, c.exit_code) << out.err;
    // starts_with makes each message the first thing on stderr, ahead of any header.
    EXPECT_TRUE(out.err.starts_with(c.err_start)) << out.err;
  }
}

// A worker script copied from another tree (an install older than the engine) answers requests its
// own way; the engine refuses it by the version its ready frame gives, saying how to mend it.
TEST(ClientRunTest, AWorkerScriptFromAnotherTreeIsRefused) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_run_project(project);
  const fs::path copy = project.dir.path() / "other-shim";
  const fs::path source = fs::path(VARNOSET_SHIM_PATH).parent_path();
  // Only shim.py and the .py files of _varnoset_worker are copied, so nothing else from the source
  // tree can affect the run.
  fs::create_directories(copy / "_varnoset_worker");
  fs::copy_file(source / "shim.py", copy / "shim.py");
  for (const auto& entry : fs::directory_iterator(source / "_varnoset_worker")) {
    if (entry.path().extension() == ".py") {
      fs::copy_file(entry.path(), copy / "_varnoset_worker" / entry.path().filename());
    }
  }
  auto env = testing::base_env(project);
  env["VARNOSET_SHIM"] = (copy / "shim.py").string();
  // A byte-for-byte copy must still run, so the later refusal cannot come from the script's new
  // location.
  auto same = testing::run_client({"-k", "passes", project.root.string()}, env);
  EXPECT_EQ(same.exit_code, 0) << same.err;

  // The temporary stream is flushed and closed at the end of this statement, before the next run
  // starts.
  std::ofstream(copy / "_varnoset_worker" / "options.py", std::ios::app) << "\n# an edit\n";
  auto other = testing::run_client({"-k", "passes", project.root.string()}, env);
  EXPECT_NE(other.exit_code, 0) << other.err;
  EXPECT_NE(other.err.find("install ./py-shim into this interpreter again"), std::string::npos)
      << other.err;
  // No PASS line means no test ran under the refused script.
  EXPECT_EQ(other.out.find("PASS"), std::string::npos) << other.out;
}

TEST(ClientRunTest, StateFileRemembersForcedForkAndDurations) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_run_project(project);
  auto env = testing::base_env(project);
  auto first = testing::run_client({"-n", "2", project.root.string()}, env);
  // ASSERT because the state file read below exists only if this run completed.
  ASSERT_EQ(first.exit_code, 1) << first.err;
  EXPECT_EQ(testing::header_of(first.err),
            "strategy=fork scheduler=locality workers=2 timeout=60000ms optimistic-no-fork "
            "shared-import");

  auto state = read_json(project.root / ".varnoset-state.json");
  // A thread left running is no reason to fork its test: later tests run beside it, as under
  // pytest.
  EXPECT_EQ(state.value("forced_fork", nlohmann::json::array()), nlohmann::json::array());
  ASSERT_TRUE(state.contains("durations"));
  // There is one duration per result of the full run, 11 in all, each keyed by node id.
  EXPECT_EQ(state["durations"].size(), 11U);
  for (const auto& [id, word] : testing::full_run_words()) {
    EXPECT_TRUE(state["durations"].contains(id)) << id;
  }
  // The client writes only hints: no test records or file hashes of its own.
  EXPECT_EQ(state["tests"], nlohmann::json::object());
  EXPECT_EQ(state["files"], nlohmann::json::object());

  // What an earlier run learned must fork (here written by hand) is forked from the start.
  state["forced_fork"] = nlohmann::json::array({testing::kThread});
  // The "project/" path is relative to the TempDir, which matches project.root, so this overwrites
  // the state file the first run saved.
  project.dir.write("project/.varnoset-state.json", state.dump());
  auto report = project.dir.path() / "second.json";
  auto second =
      testing::run_client({"-n", "2", "--report", report.string(), project.root.string()}, env);
  EXPECT_EQ(second.exit_code, 1) << second.err;
  // The header's learned part counts 1 forced-fork id and the 11 durations saved by the first run.
  EXPECT_EQ(testing::header_of(second.err),
            "strategy=fork scheduler=locality workers=2 timeout=60000ms optimistic-no-fork "
            "shared-import learned=1 forced-fork,11 durations");
  // The learned test is forked from the start and says so.
  bool thread_forked = false;
  auto second_report = read_json(report);
  for (const auto& test : second_report["tests"]) {
    if (test["node_id"] == testing::kThread) {
      // value() with false treats a record without must_fork as not forced.
      thread_forked = test.value("must_fork", false);
    }
  }
  EXPECT_TRUE(thread_forked);
}

TEST(ClientRunTest, StateFileKeepsWhatTheDaemonWrote) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_run_project(project);
  // The seed holds a file hash, a test record with must_fork true, a duration for a test that no
  // longer exists, and a key the client does not know.
  project.dir.write("project/.varnoset-state.json",
                    R"({"files":{"tests/test_outcomes.py":"missing"},)"
                    R"("tests":{"tests/test_outcomes.py::test_passes":)"
                    R"({"outcome":"passed","detail":"","deps":[],"pure":null,"must_fork":true}},)"
                    R"("safe_modules":{},"durations":{"gone::test":5},"unknown":1})");
  auto out =
      testing::run_client({"-k", "test_passes", project.root.string()}, testing::base_env(project));
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // The record's must_fork counts as learned before the run.
  EXPECT_NE(out.err.find(" learned=1 forced-fork,1 durations\n"), std::string::npos) << out.err;
  // The test timed for the first time makes the run save.
  auto state = read_json(project.root / ".varnoset-state.json");
  // The file hashes are kept as they were written, not recomputed.
  EXPECT_EQ(state["files"], nlohmann::json::parse(R"({"tests/test_outcomes.py":"missing"})"));
  EXPECT_TRUE(state["tests"].contains(testing::kPasses));
  // A duration for a test no longer collected is kept.
  EXPECT_EQ(state["durations"]["gone::test"], 5);
  EXPECT_TRUE(state["durations"].contains(testing::kPasses));
  // Unknown top-level keys are not written back.
  EXPECT_FALSE(state.contains("unknown"));
}

TEST(ClientRunTest, ARunThatTeachesNothingLeavesTheStateFileAlone) {
  REQUIRE_SHIM();
  // The run project (a test fails, one leaves a thread) and one whose whole-file items answer
  // under the ids of their tests.
  for (const char* fixture : {"run_project", "known_project"}) {
    SCOPED_TRACE(fixture);
    RunProject project;
    testing::make_fixture_project(project, fixture);
    const auto path = project.root / ".varnoset-state.json";
    auto env = testing::base_env(project);
    // The first run's exit code is ignored. It only has to leave a state file for the later runs
    // to compare against.
    testing::run_client({"-n", "2", project.root.string()}, env);
    const std::string learned = testing::read_file(path);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    for (int i = 0; i < 2; ++i) {
      testing::run_client({"-n", "2", project.root.string()}, env);
      struct stat after {};
      ASSERT_EQ(::stat(path.c_str(), &after), 0);
      // An unchanged inode means the file was not replaced by a new one.
      EXPECT_EQ(after.st_ino, before.st_ino) << "run " << i + 2 << " replaced the state file";
      // The mtime check compares nanoseconds only.
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
      // The content must also match the first run's save byte for byte.
      EXPECT_EQ(testing::read_file(path), learned);
    }
  }
}

TEST(ClientRunTest, UnwritableStateFileWarnsAndKeepsTheExitCode) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_run_project(project);
  // A directory in the state file's place can be neither read nor replaced.
  fs::create_directory(project.root / ".varnoset-state.json");
  auto out =
      testing::run_client({"-k", "test_passes", project.root.string()}, testing::base_env(project));
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // Only the prefix up to ": " is checked, so the reason text may vary.
  EXPECT_NE(out.err.find("varnoset: warning: state not saved to " +
                         (project.root / ".varnoset-state.json").string() + ": "),
            std::string::npos)
      << out.err;
  EXPECT_EQ(testing::outcome_words(out.out),
            (std::map<std::string, std::string>{{testing::kPasses, "PASS"}}));
}

// The names of the state file's temporary files in the project root.
std::vector<std::string> state_temp_files(const fs::path& root) {
  // Only the root is scanned, not subdirectories, and only names with the temp prefix are
  // collected.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) {
    auto name = entry.path().filename().string();
    if (name.starts_with(".varnoset-state.json.tmp-")) {
      names.push_back(name);
    }
  }
  return names;
}

TEST(ClientRunTest, AStateFileLargerThanTheFileSizeLimitCostsTheSaveNotTheRun) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_run_project(project);
  const auto state = project.root / ".varnoset-state.json";
  auto env = testing::base_env(project);
  // Part of the suite first, so that each later run of all of it has something new to save.
  auto first = testing::run_client({"-n", "2", "-k", "not slow", project.root.string()}, env);
  ASSERT_EQ(first.exit_code, 1) << first.err;  // the fixture holds a failing test
  const std::string saved = testing::read_file(state);
  // The saved file already exceeds 512 bytes, so any rewrite crosses the limit set below.
  ASSERT_GT(saved.size(), 512u);

  // Under a limit of one 512-byte block: the results and the tally are out, the save fails with a
  // warning naming the file, the exit code is the tests', and nothing is left behind, run after
  // run.
  std::vector<std::string> argv{"/usr/bin/env", "-u", "TMPDIR"};
  for (const auto& [name, value] : env) {
    argv.push_back(name + "=" + value);
  }
  for (const char* arg : {"/bin/sh", "-c", "ulimit -f 1 && exec \"$0\" \"$@\"", VARNOSET_CLIENT_BIN,
                          "run", "-n", "2"}) {
    argv.emplace_back(arg);
  }
  argv.push_back(project.root.string());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto limited = testing::run_command(argv);
    EXPECT_EQ(limited.exit_code, 1) << limited.err;
    // test_slow_passes passing shows these runs cover the whole suite.
    EXPECT_EQ(testing::outcome_words(limited.out)[testing::kSlow], "PASS") << limited.out;
    EXPECT_NE(limited.err.find("8 passed, 1 failed, 0 error, 1 skipped, 1 xfailed, 11 total\n"),
              std::string::npos)
        << limited.err;
    EXPECT_NE(limited.err.find("varnoset: warning: state not saved to " + state.string() + ": " +
                               std::strerror(EFBIG)),
              std::string::npos)
        << limited.err;
    // On both runs the old state survives intact and no temporary file is left.
    EXPECT_EQ(testing::read_file(state), saved);
    EXPECT_EQ(state_temp_files(project.root), std::vector<std::string>{});
  }
}

TEST(ClientRunTest, TemporaryFilesAKilledSaveLeftAreRemovedByTheNextSave) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_run_project(project);
  // What a run killed while it wrote the state file leaves: its process is long gone.
  pid_t gone = ::fork();
  if (gone == 0) {
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  // The name has the form ".tmp-<pid>-0", matching the prefix that state_temp_files looks for.
  const std::string left = ".varnoset-state.json.tmp-" + std::to_string(gone) + "-0";
  // The content is deliberately cut-off JSON, like a write interrupted partway.
  project.dir.write("project/" + left, "{\"files\":{},\"te");
  auto out =
      testing::run_client({"-k", "test_passes", project.root.string()}, testing::base_env(project));
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_TRUE(fs::exists(project.root / ".varnoset-state.json"));
  EXPECT_EQ(state_temp_files(project.root), std::vector<std::string>{});
}

TEST(ClientRunTest, EmptyTmpdirCountsAsUnset) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_run_project(project);
  auto env = testing::base_env(project);
  // run_client passes "TMPDIR=", so the variable is set but empty, and the run must still succeed.
  env["TMPDIR"] = "";
  auto out = testing::run_client({"-k", "test_passes", project.root.string()}, env);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(testing::outcome_words(out.out),
            (std::map<std::string, std::string>{{testing::kPasses, "PASS"}}));
}

}  // namespace
}  // namespace varnoset
