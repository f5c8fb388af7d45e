/*
 * Tests that WorkerFactory wraps a move-only callable, runs it once and then reads as empty, and
 * that dropping it uncalled releases its captures. It also checks that ExchangeContext starts with
 * empty shared sets and is not optimistic. StubWorker returns fixed answers so a made worker can
 * be recognised by its pid.
 */
#include "engine/core/workers/worker.h"

#include <gtest/gtest.h>

namespace varnoset::core {
namespace {

class StubWorker final : public Worker {
 public:
  Result<std::vector<TestResult>, WorkerError> run_batch(std::span<const CollectedItem>) override {
    return std::vector<TestResult>{};
  }
  bool is_lost() const override { return false; }
  std::optional<std::uint32_t> pid() const override { return 42; }
};

TEST(WorkerFactoryTest, MakesOnceAndHoldsMoveOnlyState) {
  auto held = std::make_unique<int>(7);
  int calls = 0;
  // The captured unique_ptr makes the lambda move-only, so the factory must accept callables that
  // cannot be copied.
  WorkerFactory factory([held = std::move(held), &calls]() -> WorkerFactory::Made {
    ++calls;
    EXPECT_EQ(*held, 7);
    return std::unique_ptr<Worker>(std::make_unique<StubWorker>());
  });
  ASSERT_TRUE(factory);
  WorkerFactory moved = std::move(factory);
  auto worker = moved();
  ASSERT_TRUE(worker.has_value());
  EXPECT_EQ((*worker)->pid(), 42u);
  EXPECT_EQ(calls, 1);
  // After its single call the factory tests false.
  EXPECT_FALSE(moved);  // spent
}

TEST(WorkerFactoryTest, DroppedUncalledReleasesWhatItHolds) {
  auto shared = std::make_shared<int>(1);
  {
    // The lambda holds a second reference, so use_count goes from 2 back to 1 once the factory is
    // destroyed uncalled.
    WorkerFactory factory(
        [keep = shared]() -> WorkerFactory::Made { return unexpected(WorkerError::lost()); });
    EXPECT_EQ(shared.use_count(), 2);
  }
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(ExchangeContextTest, NewContextHasEmptySetsAndIsNotOptimistic) {
  ExchangeContext context = exchange_context_new(1234);
  ASSERT_TRUE(context.trusted_pure && context.must_fork);
  EXPECT_TRUE(context.trusted_pure->empty());
  EXPECT_TRUE(context.must_fork->empty());
  EXPECT_EQ(context.deadline_ms, 1234u);
  EXPECT_FALSE(context.optimistic);
  // Copies share the sets.
  ExchangeContext copy = context;
  EXPECT_EQ(copy.must_fork.get(), context.must_fork.get());
}

}  // namespace
}  // namespace varnoset::core
