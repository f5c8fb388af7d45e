#include "engine/core/run/fork_executor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/core/workers/env_guard.h"
#include "engine/core/workers/pipe_worker.h"
#include "engine/core/workers/socket_worker.h"
#include "engine/core/workers/warm_pool.h"
#include "tests/support/temp_dir.h"

namespace varnoset::core {
namespace {

const char* const kFakeParent = VARNOSET_SOURCE_DIR "/tests/support/fake_pool_parent.py";
const char* const kThreads = "the project starts 2 threads at import";
const NoteSink ignore_notes = [](std::string) {};

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

TEST(RefusalNoteTest, NamesTheParentsReasonOrAPlainOne) {
  struct Case {
    const char* refused;
    std::string expected;
  };
  const Case cases[] = {
      {kThreads, std::string(kThreads) + ", so each worker imports the project itself instead of "
                                         "being forked from one imported parent"},
      {"",
       "the project starts threads at import, so each worker imports the project itself instead of "
       "being forked "
       "from one imported parent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    EXPECT_EQ(refusal_note(c.refused), c.expected);
  }
}

// The fake pool parent (tests/support/fake_pool_parent.py), told to refuse every spawn the way a
// parent holding threads does (a test may set another mode before it starts a pool).
class ForkRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    env_.set("TMPDIR", dir_.path().string());
    dir_.write("mode", "refuse");
    config_.workers_auto = false;
    config_.shared_import = true;
  }

  std::filesystem::path modules() const { return dir_.path() / "m.txt"; }
  std::size_t spawn_requests() const { return lines_of(dir_.path() / "spawn.log").size(); }

  testing::TempDir dir_;
  EnvGuard env_;
  RunConfig config_;
  WorkerLaunch launch_ = worker_launch_new(VARNOSET_TEST_PYTHON, kFakeParent, dir_.path().string());
};

TEST_F(ForkRefusalTest, ARefusingParentGivesEveryLaneAWorkerOfItsOwnWithOneNote) {
  ForkExecutor executor(launch_, config_, exchange_context_new(60000), nullptr);
  std::vector<std::string> notes;
  auto n = executor.spawn_workers(3, modules(), notes);
  ASSERT_TRUE(n.has_value()) << n.error().display();
  // Every lane still runs: the count asked for, not the (zero) workers the parent forked.
  EXPECT_EQ(*n, 3U);
  EXPECT_EQ(notes, std::vector<std::string>{refusal_note(kThreads)});
  ASSERT_NE(executor.own_pool(), nullptr);
  EXPECT_EQ(executor.own_pool()->idle_count(), 0U);
  EXPECT_EQ(spawn_requests(), 1U);

  // Claims fall back to persistent workers that import the project themselves.
  for (unsigned lane = 0; lane < 3; ++lane) {
    auto factory = executor.claim_worker(lane, modules());
    ASSERT_TRUE(factory.has_value());
    EXPECT_TRUE(static_cast<bool>(*factory));
  }
  // So does a refill: it does not ask the parent again and starts a process worker.
  auto refill = executor.refill(modules());
  ASSERT_TRUE(static_cast<bool>(refill));
  std::vector<std::string> refill_notes;
  auto made = refill([&](std::string note) { refill_notes.push_back(std::move(note)); });
  ASSERT_TRUE(made.has_value()) << made.error().display();
  EXPECT_NE(dynamic_cast<ProcessWorker*>(made->get()), nullptr);
  EXPECT_EQ(dynamic_cast<SocketWorker*>(made->get()), nullptr);
  EXPECT_EQ(spawn_requests(), 1U);
  EXPECT_TRUE(refill_notes.empty()) << "the refusal is noted once, by the spawn";
}

TEST_F(ForkRefusalTest, ALentPoolThatRefusedIsNotAskedAgainButEachRunIsTold) {
  auto pool = WarmPool::start(launch_, std::nullopt);
  ASSERT_TRUE(pool.has_value()) << pool.error().display();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ForkExecutor executor(launch_, config_, exchange_context_new(60000), pool->get());
    std::vector<std::string> notes;
    auto n = executor.spawn_workers(2, modules(), notes);
    ASSERT_TRUE(n.has_value()) << n.error().display();
    EXPECT_EQ(*n, 2U);
    EXPECT_EQ(notes, std::vector<std::string>{refusal_note(kThreads)});
    EXPECT_EQ(executor.own_pool(), nullptr);
  }
  // The threads are still in the daemon's parent: one question, and the parent lives on.
  EXPECT_EQ(spawn_requests(), 1U);
  EXPECT_TRUE((*pool)->parent_running());
  EXPECT_FALSE((*pool)->refused()->empty());
}

TEST_F(ForkRefusalTest, ARefillFromAParentThatIsGoneStartsAProcessWorker) {
  dir_.write("mode", "normal");
  auto pool = WarmPool::start(launch_, std::nullopt);
  ASSERT_TRUE(pool.has_value()) << pool.error().display();
  ForkExecutor executor(launch_, config_, exchange_context_new(60000), pool->get());
  std::vector<std::string> notes;
  auto n = executor.spawn_workers(1, modules(), notes);
  ASSERT_TRUE(n.has_value()) << n.error().display();
  EXPECT_TRUE(notes.empty());
  // While the parent serves, a refill is one more worker forked from it.
  auto refill = executor.refill(modules());
  auto forked = refill(ignore_notes);
  ASSERT_TRUE(forked.has_value()) << forked.error().display();
  EXPECT_NE(dynamic_cast<SocketWorker*>(forked->get()), nullptr);
  EXPECT_EQ(spawn_requests(), 2U);

  (*pool)->shutdown();
  auto fresh = executor.refill(modules())(ignore_notes);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().display();
  EXPECT_NE(dynamic_cast<ProcessWorker*>(fresh->get()), nullptr);
  EXPECT_EQ(spawn_requests(), 2U);
}

// A pool that cannot spawn costs no test: a fresh worker comes instead, and the run says so once,
// however many lanes fall back; the next run is told again.
TEST_F(ForkRefusalTest, APoolThatCannotSpawnIsNotedOncePerRun) {
  dir_.write("mode", "normal");
  auto pool = WarmPool::start(launch_, std::nullopt);
  ASSERT_TRUE(pool.has_value()) << pool.error().display();
  (*pool)->shutdown();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ForkExecutor executor(launch_, config_, exchange_context_new(60000), pool->get());
    auto refill = executor.refill(modules());
    std::vector<std::string> notes;
    const NoteSink note = [&](std::string text) { notes.push_back(std::move(text)); };
    for (int lane = 0; lane < 3; ++lane) {
      auto fresh = refill(note);
      ASSERT_TRUE(fresh.has_value()) << fresh.error().display();
      EXPECT_NE(dynamic_cast<ProcessWorker*>(fresh->get()), nullptr);
    }
    ASSERT_EQ(notes.size(), 1U);
    EXPECT_TRUE(notes[0].starts_with("the warm pool could not spawn a worker (")) << notes[0];
    EXPECT_TRUE(notes[0].ends_with(
        "), so fresh workers that import the project themselves are used instead"))
        << notes[0];
  }
}

}  // namespace
}  // namespace varnoset::core
