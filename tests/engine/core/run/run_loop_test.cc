/*
 * Checks the run loop's parts and its whole flow. Recorded durations become item weights, and
 * must-fork marks spread to the items that cover them. The memory limit variable is parsed, and
 * selection variables are set under an EnvGuard. run_with_executor is driven by a scripted
 * executor: it runs some items in a tier, then writes a modules file under TMPDIR, spawns workers
 * and runs lanes, and the file is removed once the executor is released.
 */
#include "engine/core/run/run_loop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/run/lane.h"
#include "engine/core/workers/env_guard.h"
#include "tests/support/temp_dir.h"

namespace varnoset::core {
namespace {

// The path is the file part of the id: "t.py" for "t.py::a", and the whole id for "x.py".
CollectedItem item(const std::string& id) {
  CollectedItem it;
  it.node_id = id;
  it.path = std::string(node_id_file_part(id));
  return it;
}

TEST(RunLoopTest, WeightsSumAVariantsAndChildren) {
  const OrderedDurations durations = order_durations({
      {"t.py::a", 10},
      {"t.py::a[1]", 5},
      {"t.py::a:x", 2},
      {"t.py::ab", 7},
      {"t.py::z", 0},
      {"u.py::big", UINT64_MAX},
      {"u.py::big[2]", 5},
  });
  struct Case {
    const char* id;
    std::uint64_t expected;
  };
  // An id's weight sums its own duration, its bracketed variants and its ids after a colon:
  // t.py::a is 10 + 5 + 2 = 17, while t.py::ab is another test and not counted in it. An unknown
  // id, or a total of 0, weighs 1, and u.py::big saturates at UINT64_MAX instead of wrapping after
  // adding 5.
  const Case cases[] = {
      {"t.py::a", 17}, {"t.py::ab", 7},           {"t.py::none", 1},
      {"t.py::z", 1},  {"u.py::big", UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(test_weight(c.id, durations), c.expected);
  }
  const auto items =
      schedule_items(std::vector<CollectedItem>{item("t.py::a"), item("x.py")}, durations);
  ASSERT_EQ(items.size(), 2U);
  EXPECT_EQ(items[0], (ScheduleItem{"t.py::a", "t.py", 17}));
  EXPECT_EQ(items[1], (ScheduleItem{"x.py", "x.py", 1}));
}

TEST(RunLoopTest, AWholeFileItemWeighsOnlyTheTestsNoOtherItemReports) {
  const OrderedDurations durations = order_durations({
      {"t.py::a", 10},
      {"t.py::a[1]", 5},
      {"t.py::Made::test_x", 7},
      {"t.py::T::Inner::test_y", 3},
  });
  // t.py::a claims its own 10 and its variant's 5 for 15, so the whole-file item t.py is left with
  // the 7 and 3 of tests no other item names, 10.
  const auto items =
      schedule_items(std::vector<CollectedItem>{item("t.py"), item("t.py::a")}, durations);
  ASSERT_EQ(items.size(), 2U);
  EXPECT_EQ(items[0], (ScheduleItem{"t.py", "t.py", 10}));
  EXPECT_EQ(items[1], (ScheduleItem{"t.py::a", "t.py", 15}));
}

TEST(RunLoopTest, AnItemAsksForAForkWhenATestItReportsDid) {
  const NodeIdSet must_fork = {"t.py::Made::test_x", "t.py::a[1]", "u.py::gone"};
  // The result keeps every given id, even u.py::gone, which no item matches. It adds each item
  // that covers a listed test: t.py for t.py::Made::test_x, and t.py::a for t.py::a[1].
  const auto set =
      must_fork_for_items(must_fork, std::vector<CollectedItem>{item("t.py"), item("t.py::a")});
  EXPECT_EQ(set, (NodeIdSet{"t.py::Made::test_x", "t.py::a[1]", "u.py::gone", "t.py", "t.py::a"}));
}

TEST(RunLoopTest, MemoryLimitVariable) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> expected;
  };
  // A value is a whole positive number of megabytes. Surrounding white space (Unicode spaces
  // included) and one leading plus are allowed. Zero, a minus sign, a lone plus, exponents, inner
  // blanks, u64 overflow and text that is not valid UTF-8 give nullopt.
  const Case cases[] = {
      {"plus and blanks", " +512 ", 512},
      {"unicode spaces",
       "\xE3\x80\x80"
       "64\xC2\xA0\n",
       64},
      {"zero", "0", std::nullopt},
      {"negative", "-5", std::nullopt},
      {"exponent", "1e3", std::nullopt},
      {"empty", "", std::nullopt},
      {"lone sign", "+", std::nullopt},
      {"overflow", "18446744073709551616", std::nullopt},
      {"largest", "18446744073709551615", UINT64_MAX},
      {"inner blank", "5 12", std::nullopt},
      // An overlong form decodes to a space when read loosely; it is no white space here.
      {"overlong space",
       "\xC0\xA0"
       "5",
       std::nullopt},
      {"stray continuation byte", "5\x80", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_memory_limit_mb(c.text), c.expected);
  }
}

TEST(RunLoopTest, EnvGuardRestoresSelectionVariables) {
  // The outer guard fixes known starting values and restores whatever was there before when the
  // test ends.
  EnvGuard outer;
  outer.set(kKeywordExprVar, std::string("old"));
  outer.set(kMarkerExprVar, std::nullopt);
  outer.set(kStrictMarkersVar, std::string("1"));
  {
    EnvGuard guard;
    // By the expectations, the selection fields are the keyword expression, the marker expression
    // and the strict-markers flag. An absent expression or a false flag unsets its variable, and
    // leaving the inner guard's scope brings the old values back.
    ASSERT_TRUE(set_selection_env(guard, PoolSelection{std::nullopt, std::string("slow"), false})
                    .has_value());
    EXPECT_EQ(std::getenv(kKeywordExprVar), nullptr);
    EXPECT_STREQ(std::getenv(kMarkerExprVar), "slow");
    EXPECT_EQ(std::getenv(kStrictMarkersVar), nullptr);
  }
  EXPECT_STREQ(std::getenv(kKeywordExprVar), "old");
  EXPECT_EQ(std::getenv(kMarkerExprVar), nullptr);
  EXPECT_STREQ(std::getenv(kStrictMarkersVar), "1");

  EnvGuard refused;
  // A keyword expression with an embedded NUL cannot go into the environment, so the call fails
  // before changing any variable: the guard saved nothing and the old values remain.
  auto nul = set_selection_env(refused, PoolSelection{std::string("a\0b", 3), std::nullopt, true});
  ASSERT_FALSE(nul.has_value());
  EXPECT_TRUE(refused.saved().empty());
  EXPECT_STREQ(std::getenv(kKeywordExprVar), "old");
  EXPECT_STREQ(std::getenv(kStrictMarkersVar), "1");
}

// A worker that answers every test with "passed".
class PassingWorker final : public Worker {
 public:
  // Answers in the order of the batch; it never reports itself lost and has no process id.
  Result<std::vector<TestResult>, WorkerError> run_batch(
      std::span<const CollectedItem> items) override {
    std::vector<TestResult> out;
    for (const CollectedItem& it : items) {
      TestResult r;
      r.node_id = it.node_id;
      r.outcome = Outcome::Passed;
      out.push_back(r);
    }
    return out;
  }
  bool is_lost() const override { return false; }
  std::optional<std::uint32_t> pid() const override { return std::nullopt; }
};

// Records what the run loop asks of it; the tier runs items whose name holds "tier" itself.
struct ExecutorLog {
  std::vector<unsigned> spawn_counts;
  std::string modules_text;
  std::filesystem::path modules_path;
  bool modules_existed_at_release = false;
  bool released = false;
};

class ScriptedExecutor final : public Executor {
 public:
  explicit ScriptedExecutor(ExecutorLog& log) : log_(log) {}
  // Destruction is the executor's release; checking the modules file here shows whether the run
  // removed it before or after releasing the executor.
  ~ScriptedExecutor() override {
    log_.released = true;
    log_.modules_existed_at_release =
        !log_.modules_path.empty() && std::filesystem::exists(log_.modules_path);
  }

  // Items whose id holds "tier" finish here as Skipped, with no worker; the rest go back in left
  // for the lanes. A note is added on every call.
  Result<TierOutcome, EngineError> run_in_tier(std::vector<CollectedItem> items,
                                               std::vector<std::string>& notes) override {
    TierOutcome out;
    for (CollectedItem& it : items) {
      if (it.node_id.find("tier") != std::string::npos) {
        TestResult r;
        r.node_id = it.node_id;
        r.outcome = Outcome::Skipped;
        out.results.push_back(r);
      } else {
        out.left.push_back(std::move(it));
      }
    }
    notes.push_back("tier note");
    return out;
  }
  // Records the requested count and the modules file as it stood at spawn time. It grants at most
  // cap workers, or fails with a substrate error when fail_spawn is set.
  Result<unsigned, EngineError> spawn_workers(unsigned count, const std::filesystem::path& modules,
                                              std::vector<std::string>& notes) override {
    log_.spawn_counts.push_back(count);
    log_.modules_path = modules;
    log_.modules_text = testing::read_file(modules);
    if (fail_spawn) {
      return unexpected(EngineError(WorkerError::substrate("no pool")));
    }
    notes.push_back("spawn note");
    return std::min(count, cap);
  }
  Result<WorkerFactory, EngineError> claim_worker(unsigned, const std::filesystem::path&) override {
    // Each claim yields a fresh PassingWorker, whatever the worker number or path.
    return WorkerFactory([]() -> WorkerFactory::Made {
      return std::unique_ptr<Worker>(std::make_unique<PassingWorker>());
    });
  }

  bool fail_spawn = false;
  unsigned cap = 100;

 private:
  ExecutorLog& log_;
};

class RunWithExecutorTest : public ::testing::Test {
 protected:
  // TMPDIR points into the test's temporary directory, so the modules file is created there. env_
  // is declared after dir_, so it is destroyed first and restores TMPDIR before the directory
  // goes.
  void SetUp() override { env_.set("TMPDIR", dir_.path().string()); }
  testing::TempDir dir_;
  EnvGuard env_;
};

TEST_F(RunWithExecutorTest, TierFirstThenLanesWithModulesFileRemovedAfterTheExecutor) {
  ExecutorLog log;
  auto executor = std::make_unique<ScriptedExecutor>(log);
  std::vector<CollectedItem> items = {item("b.py::t1"), item("a.py::tier"), item("a.py::t2"),
                                      item("b.py::t3")};
  RunConfig config;
  config.workers = 8;
  auto outcome = run_with_executor(std::move(executor), std::move(items), config, RunPlan{});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  ASSERT_EQ(outcome->results.size(), 4U);
  // The tier's result comes first and carries no worker; lane results carry the worker that ran
  // them.
  EXPECT_EQ(outcome->results[0].node_id, "a.py::tier");
  EXPECT_FALSE(outcome->results[0].worker.has_value());
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(outcome->results[i].outcome, Outcome::Passed);
    EXPECT_TRUE(outcome->results[i].worker.has_value());
  }
  // Two modules, so two units and two lanes, whatever the configured count.
  EXPECT_EQ(log.spawn_counts, (std::vector<unsigned>{2}));
  // The file holds one module per line, a.py before b.py, although b.py's items were collected
  // first.
  EXPECT_EQ(log.modules_text, "a.py\nb.py\n");
  EXPECT_EQ(outcome->notes, (std::vector<std::string>{"tier note", "spawn note"}));
  EXPECT_TRUE(log.released);
  EXPECT_TRUE(log.modules_existed_at_release);
  EXPECT_FALSE(std::filesystem::exists(log.modules_path));
}

TEST_F(RunWithExecutorTest, DuplicateIdsRunOnce) {
  ExecutorLog log;
  std::vector<CollectedItem> items = {item("a.py::t"), item("a.py::t")};
  auto outcome = run_with_executor(std::make_unique<ScriptedExecutor>(log), std::move(items),
                                   RunConfig{}, RunPlan{});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->results.size(), 1U);
}

TEST_F(RunWithExecutorTest, NothingLeftStartsNoWorkers) {
  ExecutorLog log;
  auto outcome = run_with_executor(std::make_unique<ScriptedExecutor>(log), {item("a.py::tier")},
                                   RunConfig{}, RunPlan{});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->results.size(), 1U);
  // The tier ran every item, so no spawn happens, yet the executor is still released.
  EXPECT_TRUE(log.spawn_counts.empty());
  EXPECT_TRUE(log.released);
}

TEST_F(RunWithExecutorTest, FewerWorkersThanLanesStillRunEverything) {
  ExecutorLog log;
  auto executor = std::make_unique<ScriptedExecutor>(log);
  // Three modules make three lanes, but only one worker is granted, so worker 0 runs all their
  // units.
  executor->cap = 1;
  std::vector<CollectedItem> items = {item("a.py::t"), item("b.py::t"), item("c.py::t")};
  auto outcome = run_with_executor(std::move(executor), std::move(items), RunConfig{}, RunPlan{});
  ASSERT_TRUE(outcome.has_value());
  ASSERT_EQ(outcome->results.size(), 3U);
  for (const TestResult& r : outcome->results) {
    EXPECT_EQ(r.worker, 0U);
  }
}

TEST_F(RunWithExecutorTest, FailedSpawnReleasesExecutorAndRemovesModulesFile) {
  ExecutorLog log;
  auto executor = std::make_unique<ScriptedExecutor>(log);
  executor->fail_spawn = true;
  auto outcome = run_with_executor(std::move(executor), {item("a.py::t")}, RunConfig{}, RunPlan{});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().display(), "execution substrate failed: no pool");
  EXPECT_TRUE(log.released);
  EXPECT_FALSE(std::filesystem::exists(log.modules_path));
}

TEST_F(RunWithExecutorTest, UnwritableModulesFileEndsTheRun) {
  // A TMPDIR that does not exist makes writing the modules file fail with an Io error, so the run
  // stops before any spawn.
  env_.set("TMPDIR", (dir_.path() / "missing").string());
  ExecutorLog log;
  auto outcome = run_with_executor(std::make_unique<ScriptedExecutor>(log), {item("a.py::t")},
                                   RunConfig{}, RunPlan{});
  ASSERT_FALSE(outcome.has_value());
  ASSERT_NE(outcome.error().worker(), nullptr);
  EXPECT_EQ(outcome.error().worker()->kind(), WorkerError::Kind::Io);
  EXPECT_TRUE(log.spawn_counts.empty());
}

TEST(RunLoopTest, InterleavedModulesShareAModuleUnlessTheyOutweighALanesShare) {
  // b.py belongs to a.py's group; c.py has no entry and keeps its module.
  const std::unordered_map<std::string, std::string> groups = {{"a.py", "a.py"}, {"b.py", "a.py"}};
  struct Case {
    const char* name;
    std::uint64_t grouped_weight;  // of each of the group's items
    std::size_t lanes;
    std::vector<std::string> want;  // the module text of a.py's, b.py's and c.py's item
    std::uint64_t floor = 0;
  };
  // Each case's group weighs twice grouped_weight against c.py's 100. At 1, the group's 2 of 102
  // stays together. At 100, the group's 200 of 300 is more than a four-lane share, so b.py keeps
  // its own module, unless the floor is at least 200, since weight up to the floor stays together.
  const Case cases[] = {
      {"a light group runs on one worker", 1, 4, {"a.py", "a.py", "c.py"}},
      {"one lane: always together", 100, 1, {"a.py", "a.py", "c.py"}},
      {"a group heavier than a lane's share stays apart", 100, 4, {"a.py", "b.py", "c.py"}},
      {"within the floor it stays together", 100, 4, {"a.py", "a.py", "c.py"}, 200},
      {"above the floor the share decides", 100, 4, {"a.py", "b.py", "c.py"}, 199},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScheduleItem> schedule = {{"a.py::t", "a.py", c.grouped_weight},
                                          {"b.py::t", "b.py", c.grouped_weight},
                                          {"c.py::t", "c.py", 100}};
    // Grouped items are rewritten in place to carry their group's module.
    keep_interleaved_modules_together(schedule, groups, c.lanes, c.floor);
    std::vector<std::string> modules;
    for (const ScheduleItem& item : schedule) {
      modules.push_back(item.module);
    }
    EXPECT_EQ(modules, c.want);
  }
}

TEST(RunLoopTest, OneLanesUnitsFollowTheItemsOrder) {
  // The items in pytest's order; the units as the scheduler made them, heaviest first.
  const std::vector<CollectedItem> items = {item("z.py::t"), item("m.py::t1"), item("m.py::t2"),
                                            item("a.py::t")};
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> units;
    std::vector<std::vector<std::string>> want;
  };
  // Units are reordered by the position of their earliest id in the items. Units whose ids match
  // no item go after the rest, in the order they had, and every index is renumbered to the unit's
  // new position.
  const Case cases[] = {
      {"by each unit's first item",
       {{"a.py::t"}, {"m.py::t1", "m.py::t2"}, {"z.py::t"}},
       {{"z.py::t"}, {"m.py::t1", "m.py::t2"}, {"a.py::t"}}},
      {"a unit of interleaved modules goes by its earliest item",
       {{"a.py::t"}, {"m.py::t2", "z.py::t", "m.py::t1"}},
       {{"m.py::t2", "z.py::t", "m.py::t1"}, {"a.py::t"}}},
      {"a unit none of whose ids is an item goes last, in its place",
       {{"gone.py::t"}, {"a.py::t"}, {"other.py::t"}, {"z.py::t"}},
       {{"z.py::t"}, {"a.py::t"}, {"gone.py::t"}, {"other.py::t"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Unit> units;
    for (const auto& ids : c.units) {
      units.push_back(Unit{ids, units.size(), 1});
    }
    follow_item_order(units, items);
    std::vector<std::vector<std::string>> got;
    for (std::size_t i = 0; i < units.size(); ++i) {
      got.push_back(units[i].node_ids);
      EXPECT_EQ(units[i].index, i);
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace varnoset::core
