// run_items with the real worker script: the warm pool kept in the context across runs while the
// tree is unchanged, replaced when it changes, never started with forking forced, and an empty id
// list that runs nothing.
#include "engine/daemon_lib/pipeline/run_items.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/env_scope.h"
#include "tests/support/temp_dir.h"

namespace varnoset::daemon {
namespace {

namespace fs = std::filesystem;

// Each test gets its own copy of the fixture project under a temporary directory, so a test can
// add files to the tree without touching the shared fixtures; the whole suite is skipped when the
// worker script path does not exist.
class RunItemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(VARNOSET_SHIM_PATH)) {
      GTEST_SKIP() << "the worker script is not in this tree";
    }
    // Clears the timing, keyword and marker filter, strict marker, coverage and memory limit
    // variables, so settings from the calling shell cannot change which items run or how they are
    // reported.
    for (const char* name :
         {"VARNOSET_TIMING", "VARNOSET_KEYWORD_EXPR", "VARNOSET_MARKER_EXPR",
          "VARNOSET_STRICT_MARKERS", "VARNOSET_COVERAGE", "VARNOSET_MEMORY_LIMIT_MB"}) {
      env_.unset(name);
    }
    fs::create_directories(dir_.path() / "tmp");
    // Temporary files made by the runs land inside the test's own directory rather than the system
    // one.
    env_.set("TMPDIR", (dir_.path() / "tmp").string());
    root_ = dir_.path() / "project";
    fs::copy(fs::path(VARNOSET_FIXTURES_DIR) / "daemon_project", root_,
             fs::copy_options::recursive);
  }

  // Passing false gives the forced-forking configuration that ForcedForkingKeepsNoPool expects to
  // run without keeping a warm pool.
  DaemonConfig config(bool optimistic = true) const {
    DaemonConfig c;
    c.python = VARNOSET_TEST_PYTHON;
    c.shim = VARNOSET_SHIM_PATH;
    c.root = root_.string();
    c.optimistic = optimistic;
    return c;
  }

  // A null id list asks for every collected item (five in the fixture project), while an empty
  // list asks for none.
  static RunItemsRequest request(std::optional<std::vector<std::string>> ids, bool ensure_pool) {
    RunItemsRequest r;
    r.node_ids = std::move(ids);
    r.ensure_pool = ensure_pool;
    return r;
  }

  varnoset::testing::EnvScope env_;
  varnoset::testing::TempDir dir_;
  fs::path root_;
};

TEST_F(RunItemsTest, KeepsTheWarmPoolWhileTheTreeIsUnchanged) {
  DaemonContext context(config());
  auto first =
      run_items(context, request(std::vector<std::string>{"tests/test_calc.py::test_add"}, true));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].outcome, core::Outcome::Passed);
  ASSERT_TRUE(context.warm_pool);
  // The pool's parent pid identifies the pool, so an equal pid on a later run means the same warm
  // pool was reused.
  auto pid = context.warm_pool->parent_pid();

  auto second = run_items(context, request(std::nullopt, true));
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(second->size(), 5u);
  ASSERT_TRUE(context.warm_pool);
  EXPECT_EQ(context.warm_pool->parent_pid(), pid);

  // Another tree: the old parent goes, a new one comes.
  dir_.write("project/pkg/extra.py", "E = 1\n");
  auto third =
      run_items(context, request(std::vector<std::string>{"tests/test_text.py::test_shout"}, true));
  ASSERT_TRUE(third.has_value()) << third.error().display();
  ASSERT_TRUE(context.warm_pool);
  // Adding pkg/extra.py changes the tree, so a different parent pid shows that the old pool was
  // replaced rather than kept.
  EXPECT_NE(context.warm_pool->parent_pid(), pid);
}

TEST_F(RunItemsTest, AnEmptyIdListRunsNothing) {
  DaemonContext context(config());
  // Nothing is requested and no pool is asked for, so the run returns no results and the context
  // is left without a warm pool.
  auto none = run_items(context, request(std::vector<std::string>{}, false));
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(context.warm_pool);
}

TEST_F(RunItemsTest, ForcedForkingKeepsNoPool) {
  // Even though the request asks for a pool, the forced-forking configuration leaves warm_pool
  // empty after the run.
  DaemonContext context(config(/*optimistic=*/false));
  auto results =
      run_items(context, request(std::vector<std::string>{"tests/test_calc.py::test_add"}, true));
  ASSERT_TRUE(results.has_value()) << results.error().display();
  EXPECT_EQ(results->size(), 1u);
  EXPECT_FALSE(context.warm_pool);
}

TEST_F(RunItemsTest, NotesGoToTheCallerNotToStderr) {
  // A project that starts a thread at import: the pool parent refuses to fork, which is a note.
  fs::remove_all(root_);
  fs::copy(fs::path(VARNOSET_FIXTURES_DIR) / "import_thread_project", root_,
           fs::copy_options::recursive);
  DaemonContext context(config());
  std::vector<std::string> notes;
  RunItemsRequest r = request(std::nullopt, true);
  r.notes = &notes;
  ::testing::internal::CaptureStderr();
  auto ran = run_items(context, std::move(r));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran.has_value()) << ran.error().display();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("imports the project itself"), std::string::npos) << notes[0];
  EXPECT_EQ(err.find("imports the project itself"), std::string::npos) << err;
}

}  // namespace
}  // namespace varnoset::daemon
