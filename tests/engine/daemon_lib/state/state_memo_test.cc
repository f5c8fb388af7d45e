#include "engine/daemon_lib/state/state_memo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace varnoset::daemon {
namespace {

namespace fs = std::filesystem;
using varnoset::testing::TempDir;

PersistedState state_with(const std::string& id, RecordedOutcome outcome) {
  PersistedState state;
  TestRecord record;
  record.outcome = outcome;
  record.deps = {"test_a.py"};
  state.tests[id] = record;
  state.files["test_a.py"] = "missing";
  return state;
}

class StateMemoTest : public ::testing::Test {
 protected:
  fs::path path() const { return state_file_path(dir_.path()); }

  // Loads through the memo, expecting no note.
  PersistedState load() {
    std::vector<std::string> notes;
    auto state = memo_.load(path(), notes);
    EXPECT_TRUE(notes.empty()) << ::testing::PrintToString(notes);
    return *state;
  }

  // What the memo keeps for the state file, if anything.
  std::optional<PersistedState> kept_copy(const fs::path& at) const {
    auto state = memo_.lookup(at);
    return state ? std::optional<PersistedState>(*state) : std::nullopt;
  }

  TempDir dir_;
  StateMemo memo_;
};

TEST_F(StateMemoTest, KeepsWhatItReadWhileTheFileStaysAsItWas) {
  const auto first = state_with("test_a.py::test_one", RecordedOutcome::Passed);
  ASSERT_TRUE(write_state_file(first, path()).has_value());
  EXPECT_EQ(load(), first);
  ASSERT_TRUE(memo_.holds());
  EXPECT_EQ(kept_copy(path()), first);
  EXPECT_EQ(load(), first);
  // Another path is another file.
  EXPECT_FALSE(kept_copy(dir_.path() / "other.json").has_value());
}

// Every way another process can change the file under a long-lived reader: the next load sees the
// file as it is now, never the copy kept from before.
TEST_F(StateMemoTest, AFileChangedUnderTheMemoIsReadAgain) {
  const auto kept = state_with("test_a.py::test_one", RecordedOutcome::Passed);
  // Same length as `kept` once written: only the outcome's spelling differs in its letters.
  const auto other = state_with("test_a.py::test_one", RecordedOutcome::Failed);
  ASSERT_EQ(serialize_state(kept).size(), serialize_state(other).size());
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    PersistedState expected;
  };
  const Case cases[] = {
      {"replaced by a save of another run",
       [&](const fs::path& p) { ASSERT_TRUE(write_state_file(other, p).has_value()); }, other},
      {"rewritten in place, same length, modification time put back",
       [&](const fs::path& p) {
         struct stat before {};
         ASSERT_EQ(::stat(p.c_str(), &before), 0);
         std::ofstream(p, std::ios::binary | std::ios::trunc) << serialize_state(other);
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       other},
      {"removed", [](const fs::path& p) { fs::remove(p); }, PersistedState{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_state_file(kept, path()).has_value());
    ASSERT_EQ(load(), kept);
    c.change(path());
    EXPECT_FALSE(kept_copy(path()).has_value());
    EXPECT_EQ(load(), c.expected);
  }
}

TEST_F(StateMemoTest, ARefusedFileIsNotKeptSoEveryLoadWarns) {
  fs::create_directory(path());
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> notes;
    EXPECT_EQ(*memo_.load(path(), notes), PersistedState{});
    EXPECT_EQ(notes.size(), 1U) << "load " << i;
  }
  EXPECT_FALSE(memo_.holds());
}

TEST_F(StateMemoTest, KeepsWhatWasWrittenUnlessWritingChangedIt) {
  const auto clean = state_with("test_a.py::test_one", RecordedOutcome::Passed);
  auto not_utf8 = clean;
  not_utf8.tests["test_a.py::test_one"].detail = "bad \xff byte";
  struct Case {
    const char* name;
    PersistedState state;
    bool kept;
  };
  const Case cases[] = {
      {"plain text", clean, true},
      {"text that is not UTF-8 (written replaced)", not_utf8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_state_file(c.state, path()).has_value());
    memo_.remember_written(path(), c.state);
    EXPECT_EQ(memo_.holds(), c.kept);
    // Whatever the memo kept, a load gives what the file holds.
    EXPECT_EQ(load(), load_persisted_state(path()));
  }
}

// A save through the memo starts from the kept copy while the file is unchanged, from the file
// when another run replaced it, and leaves the memo holding exactly what it wrote.
TEST_F(StateMemoTest, AnUpdateThroughTheMemoKeepsAnotherRunsSave) {
  ASSERT_TRUE(write_state_file(state_with("a::t", RecordedOutcome::Passed), path()).has_value());
  load();
  ASSERT_TRUE(write_state_file(state_with("b::t", RecordedOutcome::Passed), path()).has_value());
  std::vector<std::string> notes;
  auto add_c = [](PersistedState& state) {
    state.tests["c::t"] = state.tests.begin()->second;
    return true;
  };
  ASSERT_TRUE(
      update_state_file(path(), add_c, SaveWhen::Always, notes, kStateLockWait, &memo_).value());
  const auto written = load_persisted_state(path());
  EXPECT_TRUE(written.tests.contains("b::t"));
  EXPECT_TRUE(written.tests.contains("c::t"));
  EXPECT_FALSE(written.tests.contains("a::t"));
  EXPECT_EQ(kept_copy(path()), written);
}

// A save through the memo changes the kept copy in place: a change not worth writing stays in the
// copy (the file untouched) and goes out with the next save; a change that is written leaves the
// memo holding the file.
TEST_F(StateMemoTest, AnUnsavedChangeStaysInTheMemoUntilTheNextSave) {
  const auto first = state_with("a::t", RecordedOutcome::Passed);
  ASSERT_TRUE(write_state_file(first, path()).has_value());
  load();
  const auto version = file_version_of(path());
  std::vector<std::string> notes;
  auto timed = [](PersistedState& state) {
    state.durations["a::t"] = 7;
    return false;
  };
  EXPECT_FALSE(
      update_state_file(path(), timed, SaveWhen::WhenChanged, notes, kStateLockWait, &memo_)
          .value());
  EXPECT_EQ(file_version_of(path()), version);
  EXPECT_EQ(load_persisted_state(path()), first);
  EXPECT_EQ(load().durations.at("a::t"), 7U);

  auto failed = [](PersistedState& state) {
    state.tests["a::t"].outcome = RecordedOutcome::Failed;
    return true;
  };
  EXPECT_TRUE(
      update_state_file(path(), failed, SaveWhen::WhenChanged, notes, kStateLockWait, &memo_)
          .value());
  auto expected = first;
  expected.durations["a::t"] = 7;
  expected.tests["a::t"].outcome = RecordedOutcome::Failed;
  EXPECT_EQ(load_persisted_state(path()), expected);
  EXPECT_EQ(kept_copy(path()), expected);
  EXPECT_TRUE(notes.empty());
}

// Runs plan from the kept copy itself: loads share one state instead of copying it, and a save
// while a run still holds it changes a copy, so the run's view never moves under it.
TEST_F(StateMemoTest, RunsShareTheKeptStateAndASaveNeverMovesWhatARunHolds) {
  const auto first = state_with("a::t", RecordedOutcome::Passed);
  ASSERT_TRUE(write_state_file(first, path()).has_value());
  std::vector<std::string> notes;
  auto held = memo_.load(path(), notes);
  EXPECT_EQ(memo_.load(path(), notes).get(), held.get());

  auto failed = [](PersistedState& state) {
    state.tests["a::t"].outcome = RecordedOutcome::Failed;
    return true;
  };
  ASSERT_TRUE(
      update_state_file(path(), failed, SaveWhen::WhenChanged, notes, kStateLockWait, &memo_)
          .value());
  EXPECT_EQ(*held, first);
  auto after = memo_.load(path(), notes);
  EXPECT_NE(after.get(), held.get());
  EXPECT_EQ(after->tests.at("a::t").outcome, RecordedOutcome::Failed);

  // Nobody holds the kept copy any more: the next save changes it where it is.
  const PersistedState* place = after.get();
  after.reset();
  held.reset();
  auto passed = [](PersistedState& state) {
    state.tests["a::t"].outcome = RecordedOutcome::Passed;
    return true;
  };
  ASSERT_TRUE(
      update_state_file(path(), passed, SaveWhen::WhenChanged, notes, kStateLockWait, &memo_)
          .value());
  EXPECT_EQ(memo_.load(path(), notes).get(), place);
  EXPECT_EQ(load_persisted_state(path()), first);
  EXPECT_TRUE(notes.empty());
}

}  // namespace
}  // namespace varnoset::daemon
