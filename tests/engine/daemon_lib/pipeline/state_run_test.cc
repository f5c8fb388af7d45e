/*
 * Exercises the state run lifecycle on a temporary project: begin_state_run loads the persisted
 * state, hashes every file it knows, marks real edits and deletions as changed, and collects the
 * items. finish_state_run applies a StateChange and saves according to SaveWhen. The save merges
 * with anything another context wrote in the meantime, and a failure is recorded once in the run's
 * notes. The interpreter and shim paths point nowhere, yet collection and the state file still
 * work. Separate cases cover apply_safe_module_changes, which carries a probe's before/after
 * difference into a target map, and the daemon's state memo across several runs.
 */
#include "engine/daemon_lib/pipeline/state_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/base/phase_timer.h"
#include "engine/daemon_lib/state/dependency.h"
#include "engine/daemon_lib/state/files_map.h"
#include "engine/daemon_lib/state/state_file.h"
#include "tests/support/temp_dir.h"

namespace varnoset::daemon {
namespace {

namespace fs = std::filesystem;
using varnoset::testing::TempDir;

// Builds a passed record with the given dependency paths. Other tests alter the outcome when they
// need a failed record.
TestRecord passed_with(std::vector<std::string> deps) {
  TestRecord r;
  r.outcome = RecordedOutcome::Passed;
  r.deps = std::move(deps);
  return r;
}

// A change that records `key` as passed.
StateChange record(std::string key) {
  // The key is moved into the closure so the StateChange outlives the argument. Returning true
  // reports that a record changed, which matters under SaveWhen::WhenChanged.
  return [key = std::move(key)](PersistedState& state) {
    state.tests.insert_or_assign(key, passed_with({"test_a.py"}));
    return true;
  };
}

class StateRunTest : public ::testing::Test {
 protected:
  // Writes a project with two tests in test_a.py, one plain module and one test in pkg/test_b.py.
  // These are the files the state tests hash and collect.
  StateRunTest() {
    dir_.write("test_a.py", "def test_one():\n    pass\n\ndef test_two():\n    pass\n");
    dir_.write("pkg/mod.py", "X = 1\n");
    dir_.write("pkg/test_b.py", "def test_b():\n    pass\n");
  }

  DaemonConfig config() const {
    DaemonConfig c;
    c.python = "/nonexistent/python";
    c.shim = "/nonexistent/shim.py";
    c.root = dir_.path().string();
    return c;
  }

  // The state file's location comes from the project root, so each test's temp directory has its
  // own file.
  fs::path state_path() const { return state_file_path(dir_.path()); }
  PersistedState saved() const { return load_persisted_state(state_path()); }

  TempDir dir_;
};

TEST_F(StateRunTest, BeginsWithTheCollectionTheStateAndTheChangedFiles) {
  PersistedState state;
  state.files["test_a.py"] = file_hash_text(dir_.path(), "test_a.py");
  state.files["pkg/mod.py"] = file_hash_text(dir_.path(), "pkg/mod.py");
  // gone.py gets a real hash but has no file on disk, so the run must report it as "missing" and
  // count it as changed.
  state.files["gone.py"] = file_hash_text(dir_.path(), "test_a.py");
  // Taken in this environment: nothing to note about it.
  const auto environment = environment_entries({});
  // Merging the current environment entries into the files map keeps the environment out of the
  // changed set.
  state.files.insert(environment.begin(), environment.end());
  state.tests["test_a.py::test_one"] = passed_with({"test_a.py", "pkg/mod.py"});
  ASSERT_TRUE(write_state_file(state, state_path()).has_value());
  // Only pkg/mod.py's bytes change. test_a.py is deleted and rewritten with identical bytes, so
  // its content hash matches and it must not count as changed.
  dir_.write("pkg/mod.py", "X = 2\n");
  fs::remove(dir_.path() / "test_a.py");
  dir_.write("test_a.py",
             "def test_one():\n    pass\n\ndef test_two():\n    pass\n");  // same bytes

  DaemonContext context(config());
  std::ostringstream timing;
  // The phase timer writes its lines into the timing stream, so the order of phases can be checked
  // below.
  core::PhaseTimer timer("test", "state run", true, timing);
  auto run = begin_state_run(context, &timer);
  ASSERT_TRUE(run.has_value()) << run.error().display();
  EXPECT_EQ(run->root, dir_.path());
  EXPECT_EQ(run->state_path, state_path());
  EXPECT_EQ(*run->state, state);
  EXPECT_TRUE(run->notes.empty());
  // Every known file is hashed; only real edits and deletions count as changes.
  EXPECT_EQ(run->now.size(), 3U + environment.size());
  EXPECT_EQ(run->now.at("gone.py"), "missing");
  EXPECT_EQ(run->changed, (std::set<std::string>{"gone.py", "pkg/mod.py"}));
  std::vector<std::string> ids;
  for (const auto& item : run->items) {
    ids.push_back(item.node_id);
    EXPECT_TRUE(run->collected.contains(item.node_id)) << item.node_id;
  }
  EXPECT_EQ(run->collected.size(), run->items.size());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "test_a.py::test_two"), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "pkg/test_b.py::test_b"), ids.end());
  const auto lines = timing.str();
  // Loading the state must come before hashing, because the files to hash are the ones the state
  // lists.
  EXPECT_LT(lines.find(": load state "), lines.find(": hash known files "));

  // The snapshot takes the hashes the plan saw.
  const auto hashes = run->now;
  // The snapshot must reuse the hashes the plan saw, not rehash files that might have changed
  // since.
  auto snapshot = snapshot_files(*run, {});
  EXPECT_EQ(snapshot.hashes, hashes);
  EXPECT_TRUE(snapshot.stamps.contains("pkg/mod.py"));
}

// With a root that does not exist, the run fails before any timed phase starts, and it does not
// create the root.
TEST_F(StateRunTest, AFailedCollectionDoesNothingElse) {
  DaemonConfig c = config();
  c.root = (dir_.path() / "no-such-root").string();
  DaemonContext context(c);
  std::ostringstream timing;
  core::PhaseTimer timer("test", "state run", true, timing);
  auto run = begin_state_run(context, &timer);
  ASSERT_FALSE(run.has_value());
  EXPECT_TRUE(timing.str().empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "no-such-root"));
}

TEST_F(StateRunTest, FinishKeepsWhatAnotherRunSavedMeanwhile) {
  DaemonContext context(config());
  auto run = begin_state_run(context);
  ASSERT_TRUE(run.has_value());
  // Another run (a daemon request, a client in process) saves after this one loaded.
  PersistedState other;
  other.tests["pkg/test_b.py::test_b"] = passed_with({"pkg/test_b.py"});
  other.forced_fork = {"pkg/test_b.py::test_b"};
  ASSERT_TRUE(write_state_file(other, state_path()).has_value());

  EXPECT_TRUE(finish_state_run(*run, record("test_a.py::test_one"), SaveWhen::Always));
  const auto state = saved();
  EXPECT_TRUE(state.tests.contains("pkg/test_b.py::test_b"));
  EXPECT_TRUE(state.tests.contains("test_a.py::test_one"));
  EXPECT_EQ(state.forced_fork, std::set<std::string>{"pkg/test_b.py::test_b"});
  EXPECT_TRUE(run->notes.empty());
}

TEST_F(StateRunTest, FinishSavesOnlyWhenAskedOrWhenARecordChanged) {
  struct Case {
    const char* name;
    SaveWhen when;
    bool changes;
    bool written;
  };
  // Always writes even when the change reports nothing. WhenChanged writes only when the
  // StateChange returned true.
  const Case cases[] = {
      {"always, nothing changed", SaveWhen::Always, false, true},
      {"when changed, nothing changed", SaveWhen::WhenChanged, false, false},
      {"when changed, a record changed", SaveWhen::WhenChanged, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file each time makes fs::exists reflect only this case's save.
    fs::remove(state_path());
    DaemonContext context(config());
    auto run = begin_state_run(context);
    ASSERT_TRUE(run.has_value());
    const bool changes = c.changes;
    StateChange change = [changes](PersistedState& state) {
      if (changes) {
        state.tests["test_a.py::test_one"] = passed_with({"test_a.py"});
      }
      return changes;
    };
    EXPECT_EQ(finish_state_run(*run, change, c.when), c.written);
    EXPECT_EQ(fs::exists(state_path()), c.written);
    EXPECT_TRUE(run->notes.empty());
  }
}

TEST_F(StateRunTest, AStateThatCannotBeSavedIsNotedOnce) {
  // A directory where the state file belongs: read as the empty state with a warning, and the
  // save fails.
  fs::create_directory(state_path());
  DaemonContext context(config());
  auto run = begin_state_run(context);
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->state->tests.empty());
  ASSERT_EQ(run->notes.size(), 1U);
  const auto read_warning = run->notes[0];
  EXPECT_NE(read_warning.find(state_path().string()), std::string::npos) << read_warning;

  // Two failed saves must add a single note: the read warning plus one save warning, for two notes
  // in total.
  EXPECT_FALSE(finish_state_run(*run, record("test_a.py::test_one"), SaveWhen::Always));
  EXPECT_FALSE(finish_state_run(*run, record("test_a.py::test_two"), SaveWhen::Always));
  ASSERT_EQ(run->notes.size(), 2U) << ::testing::PrintToString(run->notes);
  EXPECT_EQ(run->notes[0], read_warning);
  EXPECT_TRUE(
      run->notes[1].starts_with("warning: state not saved to " + state_path().string() + ": "))
      << run->notes[1];
  EXPECT_TRUE(run->notes[1].ends_with(" — the next run repeats what this one learned"))
      << run->notes[1];
  // The failed save leaves the directory in place.
  EXPECT_TRUE(fs::is_directory(state_path()));
}

TEST_F(StateRunTest, AStateFileLinkedOutOfTheProjectIsNeverWrittenThrough) {
  // The state path is a symlink to a file outside the project. The save must fail with exactly
  // that note, leave the target's "{}" untouched, and create no lock file.
  TempDir outside;
  const auto target = outside.write("elsewhere.json", "{}");
  fs::create_symlink(target, state_path());
  DaemonContext context(config());
  auto run = begin_state_run(context);
  ASSERT_TRUE(run.has_value());
  EXPECT_FALSE(finish_state_run(*run, record("test_a.py::test_one"), SaveWhen::Always));
  EXPECT_EQ(run->notes,
            std::vector<std::string>{state_path().string() +
                                     " not written — a symbolic link leads out of the project"});
  EXPECT_EQ(varnoset::testing::read_file(target), "{}");
  EXPECT_FALSE(fs::exists(state_lock_path(state_path())));
}

// before and after are the probe's view of the map, and target is the map as saved now. Only
// entries that differ between before and after are added, replaced or removed in target. The
// return value is true only when target actually changed.
TEST(SafeModuleChangesTest, CarriesOnlyWhatTheProbeChanged) {
  const SafeModule a_safe{"ha", true};
  const SafeModule a_unsafe{"ha", false};
  const SafeModule b_safe{"hb", true};
  const SafeModule c_safe{"hc", true};
  const SafeModule other{"ho", true};
  struct Case {
    const char* name;
    SafeModuleMap before;
    SafeModuleMap after;
    SafeModuleMap target;
    SafeModuleMap expected;
    bool changed;
  };
  const Case cases[] = {
      {"nothing probed", {}, {}, {{"o", other}}, {{"o", other}}, false},
      {"a module added", {}, {{"a", a_safe}}, {{"o", other}}, {{"a", a_safe}, {"o", other}}, true},
      {"a verdict replaced",
       {{"a", a_safe}},
       {{"a", a_unsafe}},
       {{"a", a_safe}},
       {{"a", a_unsafe}},
       true},
      {"a module removed",
       {{"a", a_safe}, {"b", b_safe}},
       {{"b", b_safe}},
       {{"a", a_safe}, {"b", b_safe}},
       {{"b", b_safe}},
       true},
      // Another run changed the target meanwhile: what the probe left alone stays as that run left
      // it.
      {"unchanged verdicts keep the target's",
       {{"a", a_safe}},
       {{"a", a_safe}},
       {{"a", a_unsafe}},
       {{"a", a_unsafe}},
       false},
      {"a removal the target already made",
       {{"c", c_safe}},
       {},
       {{"o", other}},
       {{"o", other}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy is taken because apply_safe_module_changes edits target in place.
    SafeModuleMap target = c.target;
    EXPECT_EQ(apply_safe_module_changes(c.before, c.after, target), c.changed);
    EXPECT_EQ(target, c.expected);
  }
}

TEST(SafeModuleChangesTest, AVerdictTheTargetAlreadyHoldsIsNoChange) {
  // Another run probed the same module and saved the same verdict first.
  const SafeModuleMap after = {{"a", SafeModule{"ha", true}}};
  SafeModuleMap target = after;
  EXPECT_FALSE(apply_safe_module_changes({}, after, target));
  // Or the probe changed a verdict that another run had already changed the same way.
  const SafeModuleMap before = {{"a", SafeModule{"old", false}}};
  // The probe moved "a" from "old" to "ha", but target already holds "ha", so nothing changes.
  EXPECT_FALSE(apply_safe_module_changes(before, after, target));
  EXPECT_EQ(target, after);
}

// The identity and modification time of the state file: a save replaces the file, so both stay
// the same only when nothing was written.
std::pair<ino_t, std::int64_t> file_version(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The modification time is folded into nanoseconds; for example, 5 s and 7 ns become 5000000007.
  return {info.st_ino, std::int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec};
}

// One daemon context serves run after run; a client running in process (a context of its own)
// saves in between. The daemon's next run must start from what the client saved, and its save
// must keep it, though the daemon read the file only once before.
TEST_F(StateRunTest, ADaemonsNextRunSeesWhatAClientSavedInBetween) {
  DaemonContext daemon(config());
  auto first = begin_state_run(daemon);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(finish_state_run(*first, record("test_a.py::test_one"), SaveWhen::Always));
  // After its save, the daemon context holds a memo of the state it wrote.
  ASSERT_TRUE(daemon.state_memo.holds());

  {
    DaemonContext client(config());
    auto in_process = begin_state_run(client);
    ASSERT_TRUE(in_process.has_value());
    // A separate context reads the file the daemon saved and sees test_one.
    EXPECT_TRUE(in_process->state->tests.contains("test_a.py::test_one"));
    StateChange fail_two = [](PersistedState& state) {
      auto failed = passed_with({"test_a.py"});
      failed.outcome = RecordedOutcome::Failed;
      state.tests["test_a.py::test_two"] = failed;
      return true;
    };
    ASSERT_TRUE(finish_state_run(*in_process, fail_two, SaveWhen::Always));
  }

  // The daemon's memo dates from before the client's save. The next run must still start from the
  // file as the client left it.
  auto next = begin_state_run(daemon);
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(next->state->tests.contains("test_a.py::test_two"));
  EXPECT_EQ(next->state->tests.at("test_a.py::test_two").outcome, RecordedOutcome::Failed);
  EXPECT_TRUE(next->state->tests.contains("test_a.py::test_one"));
  ASSERT_TRUE(finish_state_run(*next, record("pkg/test_b.py::test_b"), SaveWhen::Always));
  const auto state = saved();
  // Three records: test_one from the daemon's first run, test_two (failed) from the client, and
  // test_b from this run.
  EXPECT_EQ(state.tests.size(), 3U);
  EXPECT_EQ(state.tests.at("test_a.py::test_two").outcome, RecordedOutcome::Failed);
  // The memo holds what was written, and the run after that starts from it.
  auto third = begin_state_run(daemon);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third->state, state);
}

TEST_F(StateRunTest, ARunThatChangesNothingLeavesTheFileAsItWas) {
  DaemonContext context(config());
  auto first = begin_state_run(context);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(finish_state_run(*first, record("test_a.py::test_one"), SaveWhen::Always));
  const auto version = file_version(state_path());
  const auto before = saved();

  // Two rounds show that a run which records nothing still leaves the file alone, including on a
  // run after such a no-op.
  for (int i = 0; i < 2; ++i) {
    auto run = begin_state_run(context);
    ASSERT_TRUE(run.has_value());
    StateChange nothing = [](PersistedState&) { return false; };
    EXPECT_FALSE(finish_state_run(*run, nothing, SaveWhen::WhenChanged));
    // Same inode and modification time mean the file was not replaced, because a save writes a new
    // file.
    EXPECT_EQ(file_version(state_path()), version) << "run " << i;
    EXPECT_EQ(saved(), before);
  }
}

}  // namespace
}  // namespace varnoset::daemon
