#include "engine/daemon_lib/pipeline/plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/daemon_lib/state/files_map.h"
#include "engine/daemon_lib/state/state_file.h"
#include "tests/engine/daemon_lib/pipeline/fake_run_engine.h"
#include "tests/support/temp_dir.h"

namespace varnoset::daemon {
namespace {

namespace fs = std::filesystem;
using testing::FakeRunEngine;
using testing::passed;
using varnoset::testing::read_file;
using varnoset::testing::TempDir;

// Two modules and three tests: the two of tests/test_a.py use pkg/mod_a.py, the one of
// tests/test_b.py uses pkg/mod_b.py.
class PlanTest : public ::testing::Test {
 protected:
  PlanTest() {
    dir_.write("pkg/__init__.py", "");
    dir_.write("pkg/mod_a.py", "A = 1\n");
    dir_.write("pkg/mod_b.py", "B = 1\n");
    dir_.write("tests/test_a.py", "def test_one():\n    pass\n\ndef test_two():\n    pass\n");
    dir_.write("tests/test_b.py", "def test_b():\n    pass\n");
    engine_.deps["tests/test_a.py::test_one"] = {"pkg/mod_a.py"};
    engine_.deps["tests/test_a.py::test_two"] = {"pkg/mod_a.py"};
    engine_.deps["tests/test_b.py::test_b"] = {"pkg/mod_b.py"};
  }

  DaemonConfig config(std::optional<std::string> cache_dir = std::nullopt) const {
    DaemonConfig c;
    c.python = "/nonexistent/python";
    c.shim = "/nonexistent/shim.py";
    c.root = dir_.path().string();
    c.cache_dir = std::move(cache_dir);
    return c;
  }

  PlannedRun run(DaemonContext& context) {
    auto planned = plan_and_run(context, engine_);
    EXPECT_TRUE(planned.has_value()) << (planned ? "" : planned.error().display());
    return planned ? std::move(*planned) : PlannedRun{};
  }

  PersistedState state() const { return load_persisted_state(state_file_path(dir_.path())); }

  static std::vector<std::string> ids(const std::vector<core::TestResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) {
      out.push_back(r.node_id);
    }
    return out;
  }

  TempDir dir_;
  FakeRunEngine engine_;
};

const std::vector<std::string> kAll = {"tests/test_a.py::test_one", "tests/test_a.py::test_two",
                                       "tests/test_b.py::test_b"};
// What a run hands the workers: each file's whole-file item before its scanned tests.
const std::vector<std::string> kAllItems = {"tests/test_a.py", "tests/test_a.py::test_one",
                                            "tests/test_a.py::test_two", "tests/test_b.py",
                                            "tests/test_b.py::test_b"};

TEST_F(PlanTest, FirstRunRunsEveryTestAndRecordsIt) {
  DaemonContext context(config());
  auto planned = run(context);
  EXPECT_EQ(planned.ran, 3u);  // the whole-file items reported nothing more
  EXPECT_EQ(planned.cached, 0u);
  EXPECT_EQ(ids(planned.results), kAll);
  auto saved = state();
  // A file item that found nothing the scan missed is remembered as deselected (deps: its file),
  // so an unchanged project replays without starting anything.
  ASSERT_EQ(saved.tests.size(), 5u);
  EXPECT_EQ(saved.tests.at("tests/test_b.py").outcome, RecordedOutcome::Deselected);
  EXPECT_EQ(saved.tests.at("tests/test_b.py::test_b").deps,
            (std::vector<std::string>{"pkg/mod_b.py", "tests/test_b.py"}));
  EXPECT_TRUE(saved.files.contains("pkg/mod_a.py"));
  EXPECT_NE(saved.files.at("pkg/mod_a.py"), "missing");
  // The incremental run asks for no warm pool of its own and passes no selection.
  ASSERT_EQ(engine_.requests.size(), 1u);
  EXPECT_FALSE(engine_.requests[0].ensure_pool);
  EXPECT_FALSE(engine_.requests[0].selection.has_value());
  EXPECT_TRUE(engine_.requests[0].plan.trusted_pure.empty());
  EXPECT_EQ(engine_.version_calls, 1);
}

TEST_F(PlanTest, NoChangeRunStartsNothingAndLeavesTheStateFileAlone) {
  DaemonContext context(config());
  (void)run(context);
  auto path = state_file_path(dir_.path());
  std::string before = read_file(path);
  struct stat st_before {};
  ASSERT_EQ(::stat(path.c_str(), &st_before), 0);
  engine_.runs.clear();
  engine_.version_calls = 0;

  DaemonContext fresh_context(config());  // a new daemon sees the same: the state carries it
  auto planned = run(fresh_context);
  EXPECT_EQ(planned.ran, 0u);
  EXPECT_EQ(planned.cached, 3u);
  EXPECT_EQ(ids(planned.results), kAll);
  EXPECT_TRUE(engine_.runs.empty());
  EXPECT_EQ(engine_.version_calls, 0);
  struct stat st_after {};
  ASSERT_EQ(::stat(path.c_str(), &st_after), 0);
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(st_after.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
  EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
}

TEST_F(PlanTest, AnEditedDependencyRunsOnlyItsDependents) {
  DaemonContext context(config());
  (void)run(context);
  dir_.write("pkg/mod_a.py", "A = 2\n");
  engine_.runs.clear();
  auto planned = run(context);
  ASSERT_EQ(engine_.runs.size(), 1u);
  EXPECT_EQ(engine_.runs[0],
            (std::vector<std::string>{"tests/test_a.py::test_one", "tests/test_a.py::test_two"}));
  EXPECT_EQ(planned.ran, 2u);
  EXPECT_EQ(planned.cached, 1u);
  // Replayed first, then the fresh results.
  EXPECT_EQ(ids(planned.results),
            (std::vector<std::string>{"tests/test_b.py::test_b", "tests/test_a.py::test_one",
                                      "tests/test_a.py::test_two"}));
  // The next run sees the edit as recorded.
  engine_.runs.clear();
  EXPECT_EQ(run(context).ran, 0u);
}

TEST_F(PlanTest, VariantsAreReplayedUntilOneChangesAndVanishedOnesAreForgotten) {
  const std::string id = "tests/test_b.py::test_b";
  auto variant = [&](const std::string& params) {
    auto r = testing::passed(id + params, {"pkg/mod_b.py", "tests/test_b.py"});
    r.expanded = true;
    return r;
  };
  engine_.script[id] = {variant("[1]"), variant("[2]")};
  DaemonContext context(config());
  (void)run(context);
  auto saved = state();
  EXPECT_FALSE(saved.tests.contains(id));
  EXPECT_TRUE(saved.tests.contains(id + "[1]"));
  EXPECT_TRUE(saved.tests.contains(id + "[2]"));

  engine_.runs.clear();
  auto replay = run(context);
  EXPECT_TRUE(engine_.runs.empty()) << ::testing::PrintToString(engine_.runs);
  EXPECT_EQ(ids(replay.results),
            (std::vector<std::string>{"tests/test_a.py::test_one", "tests/test_a.py::test_two",
                                      id + "[1]", id + "[2]"}));

  // One parameter vanishes: the id runs once and the vanished record goes.
  engine_.script[id] = {variant("[1]")};
  dir_.write("pkg/mod_b.py", "B = 2\n");
  auto after = run(context);
  EXPECT_EQ(engine_.runs.back(), std::vector<std::string>{id});
  saved = state();
  EXPECT_TRUE(saved.tests.contains(id + "[1]"));
  EXPECT_FALSE(saved.tests.contains(id + "[2]"));

  // The test stops being parametrised: its variant records go, its own record comes.
  engine_.script.erase(id);
  dir_.write("pkg/mod_b.py", "B = 3\n");
  (void)run(context);
  saved = state();
  EXPECT_TRUE(saved.tests.contains(id));
  EXPECT_FALSE(saved.tests.contains(id + "[1]"));
}

// A test whose teardown failed after it passed answered twice: a replay says both again, from the
// record alone.
TEST_F(PlanTest, AReplayReportsATeardownsErrorBesideTheTestsOutcome) {
  const std::string id = "tests/test_b.py::test_b";
  core::TestResult teardown;
  teardown.node_id = id;
  teardown.outcome = core::Outcome::Error;
  teardown.detail = "teardown broke";
  engine_.script[id] = {testing::passed(id, {"tests/test_b.py", "pkg/mod_b.py"}), teardown};
  DaemonContext context(config());
  auto first = run(context);
  engine_.runs.clear();
  auto replay = run(context);
  EXPECT_TRUE(engine_.runs.empty()) << ::testing::PrintToString(engine_.runs);
  std::vector<std::pair<std::string, core::Outcome>> seen;
  for (const auto& r : replay.results) {
    seen.emplace_back(r.node_id, r.outcome);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, core::Outcome>>{
                      {"tests/test_a.py::test_one", core::Outcome::Passed},
                      {"tests/test_a.py::test_two", core::Outcome::Passed},
                      {id, core::Outcome::Passed},
                      {id, core::Outcome::Error}}));
  EXPECT_EQ(replay.results.back().detail, "teardown broke");
  EXPECT_EQ(replay.results.size(), first.results.size());
}

TEST_F(PlanTest, AClassCollectedBesideItsMethodsReplaysEachRecordOnce) {
  // An unknown base makes the collector list the class itself beside its own methods.
  dir_.write("tests/test_k.py", "class TestK(Base):\n    def test_own(self):\n        pass\n");
  const std::string cls = "tests/test_k.py::TestK";
  auto variant = [&](const std::string& id) {
    auto r = testing::passed(id, {"tests/test_k.py"});
    r.expanded = true;
    return r;
  };
  engine_.script[cls] = {variant(cls + "::test_inherited")};
  engine_.script[cls + "::test_own"] = {variant(cls + "::test_own[1]"),
                                        variant(cls + "::test_own[2]")};
  DaemonContext context(config());
  auto first = run(context);
  engine_.runs.clear();
  auto replay = run(context);
  EXPECT_TRUE(engine_.runs.empty());
  EXPECT_EQ(replay.results.size(), first.results.size());
  // The class's run does not take its methods' parameters for vanished variants of its own.
  dir_.write("tests/test_k.py",
             "class TestK(Base):\n    def test_own(self):\n        pass\n# edited\n");
  engine_.script.erase(cls + "::test_own");
  engine_.runs.clear();
  (void)run(context);
  EXPECT_TRUE(state().tests.contains(cls + "::test_inherited"));
}

TEST_F(PlanTest, ANotRunPlaceholderRunsAgainOnTheNextRun) {
  DaemonContext context(config());
  (void)run(context);
  // The worker is lost while test_b runs: its result is a placeholder, not an answer.
  core::TestResult lost;
  lost.node_id = "tests/test_b.py::test_b";
  lost.outcome = core::Outcome::Error;
  lost.detail = "not run: the worker was lost at tests/test_b.py::test_b (the worker was lost)";
  engine_.script[lost.node_id] = {lost};
  dir_.write("pkg/mod_b.py", "B = 2\n");
  (void)run(context);
  EXPECT_TRUE(state().tests.at(lost.node_id).deps.empty());

  engine_.script.clear();
  engine_.runs.clear();
  auto planned = run(context);
  EXPECT_EQ(engine_.runs, (std::vector<std::vector<std::string>>{{lost.node_id}}));
  EXPECT_EQ(planned.results.back().outcome, core::Outcome::Passed);
}

TEST_F(PlanTest, RecordsThatCannotBeJudgedAlwaysRun) {
  DaemonContext context(config());
  (void)run(context);
  auto saved = state();
  saved.tests.at("tests/test_a.py::test_one").deps.clear();
  saved.tests.at("tests/test_a.py::test_two").deps = {"pkg/untracked.py"};
  write_state_file(saved, state_file_path(dir_.path())).value();
  engine_.runs.clear();
  auto planned = run(context);
  ASSERT_EQ(engine_.runs.size(), 1u);
  EXPECT_EQ(engine_.runs[0],
            (std::vector<std::string>{"tests/test_a.py::test_one", "tests/test_a.py::test_two"}));
  EXPECT_EQ(planned.cached, 1u);
}

TEST_F(PlanTest, ConfigurationFileChangesRunTheTestsTheyGovern) {
  dir_.write("pytest.ini", "[pytest]\n");
  DaemonContext context(config());
  (void)run(context);
  EXPECT_TRUE(state().files.contains("pytest.ini"));

  struct Case {
    const char* name;
    std::function<void()> edit;
    std::vector<std::string> expected_run;
  };
  const Case cases[] = {
      {"root configuration edited", [&] { dir_.write("pytest.ini", "[pytest]\naddopts = -x\n"); },
       kAllItems},
      {"root configuration created", [&] { dir_.write("setup.cfg", "[tool:pytest]\n"); },
       kAllItems},
      {"conftest created over one test file", [&] { dir_.write("tests/conftest.py", "X = 1\n"); },
       kAllItems},
      {"conftest edited", [&] { dir_.write("tests/conftest.py", "X = 2\n"); }, kAllItems},
      {"nothing changed", [] {}, {}},
      {"root configuration removed", [&] { fs::remove(dir_.path() / "setup.cfg"); }, kAllItems},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.edit();
    engine_.runs.clear();
    (void)run(context);
    EXPECT_EQ(engine_.all_run_ids(), c.expected_run);
  }
}

TEST_F(PlanTest, AConftestChangeReachesOnlyTheTestsBelowIt) {
  dir_.write("other/test_c.py", "def test_c():\n    pass\n");
  DaemonContext context(config());
  (void)run(context);
  dir_.write("other/conftest.py", "Y = 1\n");
  engine_.runs.clear();
  (void)run(context);
  EXPECT_EQ(engine_.all_run_ids(),
            (std::vector<std::string>{"other/test_c.py", "other/test_c.py::test_c"}));
}

TEST_F(PlanTest, AnEditSavedDuringTheRunIsSeenByTheNextRun) {
  TempDir cache;
  DaemonContext context(config(cache.path().string()));
  (void)run(context);
  dir_.write("pkg/mod_a.py", "A = 2\n");
  engine_.during_run = [&] { dir_.write("pkg/mod_a.py", "A = 3  # saved while the tests ran\n"); };
  (void)run(context);
  engine_.during_run = nullptr;

  engine_.runs.clear();
  (void)run(context);
  EXPECT_EQ(engine_.all_run_ids(),
            (std::vector<std::string>{"tests/test_a.py::test_one", "tests/test_a.py::test_two"}));
}

TEST_F(PlanTest, ANewDependencyWrittenDuringTheRunIsNotTakenAsSeen) {
  engine_.deps["tests/test_b.py::test_b"] = {"pkg/mod_b.py", "pkg/late.py"};
  engine_.during_run = [&] { dir_.write("pkg/late.py", "L = 1\n"); };
  DaemonContext context(config());
  (void)run(context);
  EXPECT_EQ(state().files.at("pkg/late.py"), "missing");
  engine_.during_run = nullptr;
  engine_.runs.clear();
  (void)run(context);
  EXPECT_EQ(engine_.all_run_ids(), std::vector<std::string>{"tests/test_b.py::test_b"});
}

TEST_F(PlanTest, TheOutcomeCacheAnswersTestsWhoseInputsWereSeenBefore) {
  TempDir cache;
  DaemonContext context(config(cache.path().string()));
  (void)run(context);
  std::size_t entries =
      std::distance(fs::directory_iterator(cache.path()), fs::directory_iterator());
  EXPECT_EQ(entries, 3u);

  // Miss: content never seen.
  dir_.write("pkg/mod_a.py", "A = 2\n");
  engine_.runs.clear();
  auto miss = run(context);
  EXPECT_EQ(miss.ran, 2u);
  EXPECT_EQ(engine_.all_run_ids().size(), 2u);

  // Hit: back to the content of the first run.
  dir_.write("pkg/mod_a.py", "A = 1\n");
  engine_.runs.clear();
  auto hit = run(context);
  EXPECT_TRUE(engine_.runs.empty());
  EXPECT_EQ(hit.ran, 0u);
  EXPECT_EQ(hit.cached, 3u);
  auto saved = state();
  EXPECT_EQ(saved.tests.at("tests/test_a.py::test_one").pure, true);
  EXPECT_TRUE(saved.tests.at("tests/test_a.py::test_one").keywords.empty());
  // The hit rebuilt the files map, so the content counts as seen.
  engine_.runs.clear();
  EXPECT_EQ(run(context).ran, 0u);
  EXPECT_TRUE(engine_.runs.empty());

  // A damaged entry is a miss.
  for (const auto& entry : fs::directory_iterator(cache.path())) {
    std::ofstream(entry.path()) << "{\"outcome\":\"passed\"}";
  }
  dir_.write("pkg/mod_a.py", "A = 2\n");
  engine_.runs.clear();
  EXPECT_EQ(run(context).ran, 2u);
}

TEST_F(PlanTest, ARunLoopErrorLeavesTheStateFileUntouched) {
  DaemonContext context(config());
  (void)run(context);
  auto before = read_file(state_file_path(dir_.path()));
  dir_.write("pkg/mod_a.py", "A = 2\n");
  engine_.fail_with = core::EngineError::message("boom");
  auto planned = plan_and_run(context, engine_);
  ASSERT_FALSE(planned.has_value());
  EXPECT_EQ(planned.error().display(), "boom");
  EXPECT_EQ(read_file(state_file_path(dir_.path())), before);
}

TEST_F(PlanTest, WhatAnOverlappingRunSavedMeanwhileIsKept) {
  DaemonContext context(config());
  (void)run(context);
  dir_.write("pkg/mod_b.py", "B = 2\n");
  // Another run (a client running in process) saves its hints while this one runs test_b.
  engine_.during_run = [&] {
    std::vector<std::string> notes;
    auto saved = update_state_file(
        state_file_path(dir_.path()),
        [](PersistedState& now) {
          now.durations["tests/test_a.py::test_one"] = 4242;
          now.forced_fork.insert("tests/test_a.py::test_two");
          return true;
        },
        SaveWhen::Always, notes);
    ASSERT_TRUE(saved.has_value());
  };
  auto planned = run(context);
  EXPECT_EQ(planned.ran, 1u);
  EXPECT_TRUE(planned.notes.empty());
  auto saved = state();
  EXPECT_EQ(saved.durations.at("tests/test_a.py::test_one"), 4242u);
  EXPECT_EQ(saved.forced_fork, (std::set<std::string>{"tests/test_a.py::test_two"}));
  // Three tests and the deselected records of the two test files' whole-file items.
  EXPECT_EQ(saved.tests.size(), 5u);
  EXPECT_EQ(saved.files.at("pkg/mod_b.py"), file_hash_text(dir_.path(), "pkg/mod_b.py"));
}

TEST_F(PlanTest, AStateFileThatIsNoRegularFileReadsAsAbsentWithOneWarning) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    bool replaced;  // the save puts a regular file in its place
  };
  const Case cases[] = {
      // Opening it used to wait for a writer for ever.
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
      {"directory", [](const fs::path& p) { fs::create_directories(p / "inside"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state_file_path(dir_.path()));
    c.plant(state_file_path(dir_.path()));
    DaemonContext context(config());
    engine_.runs.clear();
    auto planned = run(context);
    EXPECT_EQ(planned.ran, 3u);
    ASSERT_GE(planned.notes.size(), 1u);
    EXPECT_EQ(planned.notes[0], "warning: ignoring " + state_file_path(dir_.path()).native() +
                                    " — not a regular file");
    EXPECT_EQ(std::count(planned.notes.begin(), planned.notes.end(), planned.notes[0]), 1);
    EXPECT_EQ(fs::is_regular_file(state_file_path(dir_.path())), c.replaced);
    // The directory cannot be replaced: its save fails with the usual warning.
    EXPECT_EQ(planned.notes.size(), c.replaced ? 1u : 2u);
  }
}

TEST_F(PlanTest, AStateFileLinkedOutOfTheProjectIsReadButNeverWritten) {
  TempDir home;
  DaemonContext context(config());
  (void)run(context);
  const auto victim = home.write("victim.json", read_file(state_file_path(dir_.path())));
  fs::remove(state_file_path(dir_.path()));
  fs::create_symlink(victim, state_file_path(dir_.path()));
  fs::remove(state_lock_path(state_file_path(dir_.path())));
  const auto before = read_file(victim);
  dir_.write("pkg/mod_b.py", "B = 2\n");
  engine_.runs.clear();
  auto planned = run(context);
  // Reading through it is fine: only test_b is affected.
  EXPECT_EQ(planned.ran, 1u);
  EXPECT_EQ(planned.notes,
            (std::vector<std::string>{state_file_path(dir_.path()).native() +
                                      " not written — a symbolic link leads out of the project"}));
  EXPECT_EQ(read_file(victim), before);
  EXPECT_TRUE(fs::is_symlink(state_file_path(dir_.path())));
  EXPECT_FALSE(fs::exists(state_lock_path(state_file_path(dir_.path()))));
}

TEST_F(PlanTest, AnOutcomeCacheEntryThatIsNoRegularFileIsAMissWithAWarning) {
  TempDir cache;
  DaemonContext context(config(cache.path().string()));
  (void)run(context);
  // Every entry is replaced by a link to an endless device.
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(cache.path())) {
    entries.push_back(entry.path());
  }
  ASSERT_FALSE(entries.empty());
  for (const auto& entry : entries) {
    fs::remove(entry);
    fs::create_symlink("/dev/zero", entry);
  }
  // Forget the records' outcomes by touching the dependency and putting it back: the cache is
  // asked, and every entry is refused.
  dir_.write("pkg/mod_a.py", "A = 2\n");
  (void)run(context);
  dir_.write("pkg/mod_a.py", "A = 1\n");
  for (const auto& entry : fs::directory_iterator(cache.path())) {
    if (!fs::is_symlink(entry.symlink_status())) {
      fs::remove(entry.path());
    }
  }
  engine_.runs.clear();
  auto planned = run(context);
  EXPECT_EQ(planned.ran, 2u);
  ASSERT_FALSE(planned.notes.empty());
  for (const auto& note : planned.notes) {
    EXPECT_TRUE(note.starts_with("warning: ignoring " + cache.path().native() + "/")) << note;
    EXPECT_TRUE(note.ends_with(" — not a regular file")) << note;
  }
}

// What a conftest's own collector makes of a file the scan does not know (a YAML file): the run
// loop adds its tests to a run that collects, here reported beside test_b's whole-file item.
TEST_F(PlanTest, TestsOfAFileTheScanDoesNotKnowReplayOrRunAsTheirFilesItem) {
  // Written a while ago: a file the tree walk does not stamp counts as edited during the run when
  // its time is not before the run's start, and is then not taken as seen.
  auto write_data = [&](const char* text) {
    const auto path = dir_.write("data/test_x.yaml", text);
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(10));
  };
  write_data("alpha: ok\n");
  engine_.script["tests/test_b.py"] = {
      passed("data/test_x.yaml::alpha", {"conftest.py", "data/test_x.yaml"})};
  DaemonContext context(config());
  auto first = run(context);
  EXPECT_EQ(ids(first.results),
            (std::vector<std::string>{kAll[0], kAll[1], "data/test_x.yaml::alpha", kAll[2]}));
  EXPECT_EQ(first.ran, 4u);
  // The folders up to the root are its inputs too: a file added there may be collected as well.
  EXPECT_EQ(state().tests.at("data/test_x.yaml::alpha").deps,
            (std::vector<std::string>{"conftest.py", "data/test_x.yaml", "data/", "./"}));

  engine_.runs.clear();
  auto replay = run(context);
  EXPECT_EQ(replay.ran, 0u);
  EXPECT_EQ(replay.cached, 4u);
  EXPECT_EQ(ids(replay.results),
            (std::vector<std::string>{kAll[0], kAll[1], kAll[2], "data/test_x.yaml::alpha"}));
  EXPECT_TRUE(engine_.runs.empty());

  // Its file changed: the file's item runs alone, and the tests replayed are the run's answered.
  write_data("alpha: ok\nbeta: ok\n");
  engine_.script["data/test_x.yaml"] = {
      passed("data/test_x.yaml::alpha", {"conftest.py", "data/test_x.yaml"}),
      passed("data/test_x.yaml::beta", {"conftest.py", "data/test_x.yaml"})};
  engine_.requests.clear();
  auto rerun = run(context);
  ASSERT_EQ(engine_.runs.size(), 1u);
  EXPECT_EQ(engine_.runs[0], (std::vector<std::string>{"data/test_x.yaml"}));
  EXPECT_EQ(engine_.requests[0].plan.answered,
            (std::unordered_set<std::string>(kAll.begin(), kAll.end())));
  EXPECT_EQ(rerun.ran, 2u);
  EXPECT_EQ(rerun.cached, 3u);
  EXPECT_TRUE(state().tests.contains("data/test_x.yaml::beta"));

  // A file that is gone is collected by nobody: its tests are not reported.
  fs::remove(dir_.path() / "data" / "test_x.yaml");
  engine_.runs.clear();
  auto gone = run(context);
  EXPECT_EQ(ids(gone.results), kAll);
  EXPECT_TRUE(engine_.runs.empty());
}

TEST_F(PlanTest, AFailureWhoseTeardownFailedTooReplaysAsPytestReportedIt) {
  auto answer = [](core::Outcome outcome, std::string detail) {
    core::TestResult r = passed("tests/test_a.py::test_one", {"pkg/mod_a.py", "tests/test_a.py"});
    r.outcome = outcome;
    r.detail = std::move(detail);
    return r;
  };
  engine_.script["tests/test_a.py::test_one"] = {answer(core::Outcome::Failed, "assert 1 == 2"),
                                                 answer(core::Outcome::Error, "teardown broke")};
  TempDir cache;
  DaemonContext context(config(cache.path().string()));
  auto first = run(context);
  EXPECT_EQ(first.ran, 3u);  // one test, answered twice
  const TestRecord record = state().tests.at("tests/test_a.py::test_one");
  EXPECT_EQ(record.outcome, RecordedOutcome::Failed);
  EXPECT_EQ(record.detail, "assert 1 == 2");
  EXPECT_EQ(record.teardown_error, "teardown broke");

  auto reported = [](const PlannedRun& planned) {
    std::vector<std::string> words;
    for (const auto& r : planned.results) {
      if (r.node_id == "tests/test_a.py::test_one") {
        words.push_back(std::string(core::to_text(r.outcome)) + " " + r.detail);
      }
    }
    return words;
  };
  const std::vector<std::string> both = {"failed assert 1 == 2", "error teardown broke"};
  engine_.runs.clear();
  EXPECT_EQ(reported(run(context)), both);
  EXPECT_TRUE(engine_.runs.empty());

  // Back to inputs the outcome cache has seen: it answers test_two, but keeps one answer per test
  // and so has none for test_one, which runs again rather than lose its error.
  dir_.write("pkg/mod_a.py", "A = 2\n");
  (void)run(context);
  dir_.write("pkg/mod_a.py", "A = 1\n");
  engine_.runs.clear();
  auto back = run(context);
  EXPECT_EQ(reported(back), both);
  EXPECT_EQ(engine_.all_run_ids(), (std::vector<std::string>{"tests/test_a.py::test_one"}));
}

TEST(NextVariantKeyTest, FindsOnlyParametrisedAndChildKeys) {
  PersistedState state;
  for (const char* key : {"t.py::a", "t.py::a2", "t.py::a::x", "t.py::a::x[1]", "t.py::a::y",
                          "t.py::a[1]", "t.py::a[2]", "t.py::ab", "t.py::b[1]"}) {
    state.tests[key] = TestRecord{};
  }
  std::unordered_set<std::string> collected = {"t.py::a", "t.py::a::x"};
  std::vector<std::string> found;
  std::string id = "t.py::a";
  auto cursor = state.tests.cbegin();
  cursor = state.tests.lower_bound(id);
  while (auto key = next_variant_key(state, id, cursor, collected)) {
    found.push_back(*key);
  }
  EXPECT_EQ(found,
            (std::vector<std::string>{"t.py::a::x[1]", "t.py::a::y", "t.py::a[1]", "t.py::a[2]"}));
}

}  // namespace
}  // namespace varnoset::daemon
