/*
 * Tests how select_executor, ForkExecutor and run_core choose and size execution tiers. The pool
 * parent they launch is a Python helper script that writes spawn.log into the test's temporary
 * directory, and a mode file there steers its behaviour. SetUp sets TMPDIR to that directory
 * through EnvGuard and builds the launch every test uses. The tests check that run_in_tier hands
 * items back, that spawn_workers caps the count by memory read through a MemoryReader, and that
 * pool workers are claimed before fresh ones. They also check that a lent WarmPool outlives the
 * executor and serves run_core.
 */
#include "engine/core/run/executor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/core/run/fork_executor.h"
#include "engine/core/run/run_loop.h"
#include "engine/core/workers/env_guard.h"
#include "engine/core/workers/warm_pool.h"
#include "tests/support/temp_dir.h"

namespace varnoset::core {
namespace {

const char* const kFakeParent = VARNOSET_SOURCE_DIR "/tests/support/fake_pool_parent.py";

// The path is the node id's file part; for example, b.py::t gives b.py.
CollectedItem item(const std::string& id) {
  CollectedItem it;
  it.node_id = id;
  it.path = std::string(node_id_file_part(id));
  return it;
}

// A missing file yields an empty vector, which is why callers use at(0) on spawn.log to fail
// loudly.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Returns the rss the test set for every pid and the available memory as given; an unset field
// returns an empty optional.
class FakeMemory final : public MemoryReader {
 public:
  std::optional<std::uint64_t> vm_rss_bytes(std::uint32_t) const override { return rss; }
  std::optional<std::uint64_t> mem_available_bytes() const override { return available; }
  std::optional<std::uint64_t> rss;
  std::optional<std::uint64_t> available;
};

class ExecutorTest : public ::testing::Test {
 protected:
  // SIGPIPE is ignored so that writing to a worker that has exited gives an error instead of
  // killing the test process.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    env_.set("TMPDIR", dir_.path().string());
    launch_ = worker_launch_new(VARNOSET_TEST_PYTHON, kFakeParent, dir_.path().string());
  }

  testing::TempDir dir_;
  EnvGuard env_;
  WorkerLaunch launch_;
};

// Fork and Subprocess tiers run nothing in run_in_tier. An empty list gives empty results and
// leftovers. Any other list comes back whole and in order as left, with no notes.
TEST_F(ExecutorTest, TiersThatRunNothingHandEveryItemBack) {
  for (Strategy strategy : {Strategy::Fork, Strategy::Subprocess}) {
    SCOPED_TRACE(std::string(to_text(strategy)));
    auto executor =
        select_executor(strategy, launch_, RunConfig{}, exchange_context_new(60000), nullptr);
    ASSERT_TRUE(executor.has_value());
    std::vector<std::string> notes;
    auto empty = (*executor)->run_in_tier({}, notes);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->results.empty());
    EXPECT_TRUE(empty->left.empty());
    const std::vector<CollectedItem> items = {item("b.py::t"), item("a.py::t"), item("b.py::u")};
    auto tier = (*executor)->run_in_tier(items, notes);
    ASSERT_TRUE(tier.has_value());
    EXPECT_TRUE(tier->results.empty());
    EXPECT_EQ(tier->left, items);
    EXPECT_TRUE(notes.empty());
  }
}

// The Subprocess tier grants every requested worker even under a 1 MB limit. It starts no pool, so
// no spawn.log appears, and each lane's claim yields a non-empty factory.
TEST_F(ExecutorTest, SubprocessTierStartsNothingAndGivesEveryLaneAWorker) {
  RunConfig config;
  config.memory_limit_mb = 1;  // no memory budget applies to this tier
  auto executor =
      select_executor(Strategy::Subprocess, launch_, config, exchange_context_new(60000), nullptr);
  ASSERT_TRUE(executor.has_value());
  std::vector<std::string> notes;
  auto n = (*executor)->spawn_workers(5, dir_.path() / "m.txt", notes);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 5U);
  EXPECT_TRUE(notes.empty());
  for (unsigned lane = 0; lane < 5; ++lane) {
    auto factory = (*executor)->claim_worker(lane, dir_.path() / "m.txt");
    ASSERT_TRUE(factory.has_value());
    EXPECT_TRUE(static_cast<bool>(*factory));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "spawn.log"));
}

// make_exchange_context carries touched_files over from the config, true by default.
TEST_F(ExecutorTest, ARunKeepingNoTouchedFilesTellsItsExchange) {
  RunConfig config;
  EXPECT_TRUE(make_exchange_context(config, RunPlan{}).touched_files);
  config.touched_files = false;
  EXPECT_FALSE(make_exchange_context(config, RunPlan{}).touched_files);
}

TEST_F(ExecutorTest, SubinterpTierBuildsItsOwnExecutor) {
  auto executor = select_executor(Strategy::Subinterp, launch_, RunConfig{},
                                  exchange_context_new(60000), nullptr);
  ASSERT_TRUE(executor.has_value());
  std::vector<std::string> notes;
  // Nothing to split: the tier hands an empty list back without starting a probe.
  auto tier = (*executor)->run_in_tier({}, notes);
  ASSERT_TRUE(tier.has_value());
}

// With shared_import off, all three workers are granted without a pool, so own_pool stays null and
// nothing is spawned.
TEST_F(ExecutorTest, ForkTierWithoutSharedImportStartsNoPool) {
  RunConfig config;
  config.shared_import = false;
  ForkExecutor executor(launch_, config, exchange_context_new(60000), nullptr);
  std::vector<std::string> notes;
  auto n = executor.spawn_workers(3, dir_.path() / "m.txt", notes);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3U);
  EXPECT_EQ(executor.own_pool(), nullptr);
  auto factory = executor.claim_worker(0, dir_.path() / "m.txt");
  ASSERT_TRUE(factory.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "spawn.log"));
}

TEST_F(ExecutorTest, ForkTierCapsByMemoryAndClaimsPoolWorkersBeforeFreshOnes) {
  FakeMemory memory;
  memory.rss = 400ULL << 20;  // half of it, 200 MB, per worker
  RunConfig config;
  config.workers_auto = false;
  config.memory_limit_mb = 1000;
  ForkExecutor executor(launch_, config, exchange_context_new(60000), nullptr, &memory);
  std::vector<std::string> notes;
  // With an rss of 400 MB and half assumed per worker (200 MB), the 1000 MB limit admits 1000 /
  // 200 = 5 of the 8 requested. The pool pre-spawns those 5, the first five claims drain them, and
  // the sixth still succeeds.
  auto n = executor.spawn_workers(8, dir_.path() / "m.txt", notes);
  ASSERT_TRUE(n.has_value()) << n.error().display();
  EXPECT_EQ(*n, 5U);
  ASSERT_EQ(notes.size(), 1U);
  EXPECT_EQ(notes[0],
            "workers capped at 5 of 8 by memory: a memory limit of 1000 MB, 200 MB assumed per "
            "worker (half the "
            "image, at least 64 MB); --workers sets a count outright");
  ASSERT_NE(executor.own_pool(), nullptr);
  EXPECT_EQ(executor.own_pool()->idle_count(), 5U);
  EXPECT_TRUE(lines_of(dir_.path() / "spawn.log").at(0).ends_with("\"spawn\":5}"));
  for (unsigned lane = 0; lane < 6; ++lane) {
    auto factory = executor.claim_worker(lane, dir_.path() / "m.txt");
    ASSERT_TRUE(factory.has_value());
  }
  EXPECT_EQ(executor.own_pool()->idle_count(), 0U);
}

TEST_F(ExecutorTest, APoolThatRefusesToForkKeepsTheMemoryCap) {
  // Workers that import the project themselves each hold a whole image: the cap matters most here.
  std::ofstream(dir_.path() / "mode") << "refuse\n";
  FakeMemory memory;
  memory.rss = 400ULL << 20;
  RunConfig config;
  config.workers_auto = false;
  config.memory_limit_mb = 1000;
  ForkExecutor executor(launch_, config, exchange_context_new(60000), nullptr, &memory);
  std::vector<std::string> notes;
  auto n = executor.spawn_workers(8, dir_.path() / "m.txt", notes);
  ASSERT_TRUE(n.has_value()) << n.error().display();
  EXPECT_EQ(*n, 5U);
  ASSERT_EQ(notes.size(), 2U);
  EXPECT_TRUE(notes[0].starts_with("workers capped at 5 of 8 by memory")) << notes[0];
  EXPECT_EQ(notes[1], refusal_note("the project starts 2 threads at import"));
}

TEST_F(ExecutorTest, ALentPoolIsUsedAndOutlivesTheExecutor) {
  auto pool = WarmPool::start(launch_, std::nullopt);
  ASSERT_TRUE(pool.has_value()) << pool.error().display();
  {
    RunConfig config;
    config.workers_auto = false;
    auto executor =
        select_executor(Strategy::Fork, launch_, config, exchange_context_new(60000), pool->get());
    ASSERT_TRUE(executor.has_value());
    std::vector<std::string> notes;
    auto n = (*executor)->spawn_workers(2, dir_.path() / "m.txt", notes);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ((*pool)->idle_count(), 2U);
  }
  // Released without claiming: the lent pool is untouched, its workers still idle in it.
  EXPECT_TRUE((*pool)->parent_running());
  EXPECT_EQ((*pool)->idle_count(), 2U);
  EXPECT_FALSE((*pool)->is_shut_down());
}

// Three items run over two lanes on the lent pool. One spawn line is logged, carrying the keyword
// selection set on the pool. fails ends Failed and the others Passed, and afterwards the pool
// still runs with no idle workers left.
TEST_F(ExecutorTest, RunCoreOverALentPoolRunsOnItsWorkers) {
  auto pool = WarmPool::start(launch_, std::nullopt);
  ASSERT_TRUE(pool.has_value());
  (*pool)->set_selection(PoolSelection{std::string("not slow"), std::nullopt, false});
  RunConfig config;
  config.workers = 2;
  config.workers_auto = false;
  const std::vector<CollectedItem> items = {item("a.py::ok"), item("a.py::fails"),
                                            item("b.py::ok")};
  auto outcome = run_core(Strategy::Fork, launch_, items, config, RunPlan{}, pool->get());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  std::map<std::string, Outcome> outcomes;
  for (const TestResult& r : outcome->results) {
    outcomes[r.node_id] = r.outcome;
  }
  EXPECT_EQ(outcomes, (std::map<std::string, Outcome>{{"a.py::ok", Outcome::Passed},
                                                      {"a.py::fails", Outcome::Failed},
                                                      {"b.py::ok", Outcome::Passed}}));
  const auto spawns = lines_of(dir_.path() / "spawn.log");
  ASSERT_EQ(spawns.size(), 1U);
  EXPECT_NE(spawns[0].find(R"("selection":{"keyword":"not slow","strict_markers":false})"),
            std::string::npos);
  EXPECT_TRUE((*pool)->parent_running());
  EXPECT_EQ((*pool)->idle_count(), 0U);
}

}  // namespace
}  // namespace varnoset::core
