/*
 * Tests Channel, a closable queue between threads, together with the helpers that turn time
 * budgets into deadlines. The tests cover draining after close, discarding, timed and non-blocking
 * pops, overflow-safe budgets, and FIFO order across a producer thread and a consumer.
 */
#include "engine/core/base/channel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace varnoset::core {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, ClosedChannelDrainsThenEnds) {
  Channel<int> ch;
  EXPECT_TRUE(ch.push(1));
  EXPECT_TRUE(ch.push(2));
  ch.close();
  // After close, push fails, yet values already queued can still be popped in order.
  EXPECT_FALSE(ch.push(3));
  EXPECT_EQ(ch.pop(), 1);
  auto second = ch.pop_for(1h);
  EXPECT_EQ(second.status, PopStatus::Value);
  EXPECT_EQ(second.value, 2);
  EXPECT_EQ(ch.pop(), std::nullopt);
  // Once the queue is empty and closed, every kind of pop reports Closed instead of timing out.
  EXPECT_EQ(ch.pop_for(1h).status, PopStatus::Closed);
  EXPECT_EQ(ch.try_pop().status, PopStatus::Closed);
}

TEST(ChannelTest, DiscardDropsQueuedValues) {
  Channel<std::unique_ptr<int>> ch;
  EXPECT_TRUE(ch.push(std::make_unique<int>(1)));
  // discard drops the queued values and also closes the channel, as the failing push that follows
  // shows. A move-only type is used so nothing has to be copied.
  ch.discard();
  EXPECT_EQ(ch.size(), 0u);
  EXPECT_FALSE(ch.push(std::make_unique<int>(2)));
  EXPECT_EQ(ch.pop(), std::nullopt);
}

TEST(ChannelTest, WaitWithBudgetTimesOutWhileOpen) {
  Channel<int> ch;
  EXPECT_EQ(ch.pop_for(1ms).status, PopStatus::TimedOut);
  EXPECT_EQ(ch.pop_until(SteadyClock::now() - 1s).status, PopStatus::TimedOut);
  // On an open channel, try_pop with nothing queued reports TimedOut rather than Closed.
  EXPECT_EQ(ch.try_pop().status, PopStatus::TimedOut);
  // A value already queued is returned even when the deadline has passed.
  EXPECT_TRUE(ch.push(7));
  auto got = ch.pop_until(SteadyClock::now() - 1s);
  EXPECT_EQ(got.status, PopStatus::Value);
  EXPECT_EQ(got.value, 7);
}

TEST(ChannelTest, HugeBudgetsWaitWithoutLimitInsteadOfOverflowing) {
  const std::chrono::nanoseconds budgets[] = {
      std::chrono::nanoseconds::max(),
      duration_from_ms(std::numeric_limits<std::uint64_t>::max()),
      duration_from_ms(std::numeric_limits<std::uint64_t>::max() - 1),
  };
  for (auto budget : budgets) {
    SCOPED_TRACE(budget.count());
    // When adding the budget to now would overflow, no deadline is produced and pop_for waits
    // without a limit.
    EXPECT_FALSE(deadline_after(budget).has_value());
    auto ch = std::make_shared<Channel<int>>();
    // The producer pushes and then closes, so both pops return even though neither has a usable
    // deadline.
    std::thread producer([ch] {
      EXPECT_TRUE(ch->push(5));
      ch->close();
    });
    auto got = ch->pop_for(budget);
    EXPECT_EQ(got.status, PopStatus::Value);
    EXPECT_EQ(got.value, 5);
    EXPECT_EQ(ch->pop_for(budget).status, PopStatus::Closed);
    producer.join();
  }
}

TEST(ChannelTest, MillisecondBudgets) {
  EXPECT_EQ(duration_from_ms(0), 0ns);
  EXPECT_EQ(duration_from_ms(70000), 70s);
  // A millisecond count too large for nanoseconds saturates at the maximum instead of wrapping.
  EXPECT_EQ(duration_from_ms(std::numeric_limits<std::uint64_t>::max()),
            std::chrono::nanoseconds::max());
  auto deadline = deadline_after(70s);
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GT(*deadline, SteadyClock::now());
}

TEST(ChannelTest, ValuesCrossThreadsInOrder) {
  // A shared_ptr keeps the channel alive for as long as either thread still holds it.
  auto ch = std::make_shared<Channel<int>>();
  constexpr int kCount = 10000;
  std::thread producer([ch] {
    for (int i = 0; i < kCount; ++i) {
      EXPECT_TRUE(ch->push(i));
    }
    ch->close();
  });
  std::vector<int> got;
  // pop returns nullopt only after close and a full drain, which ends the loop.
  while (auto v = ch->pop()) {
    got.push_back(*v);
  }
  producer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
  }
}

TEST(ChannelTest, ReceiverGoingAwayStopsTheProducer) {
  auto ch = std::make_shared<Channel<int>>();
  std::thread producer([ch] {
    int sent = 0;
    while (ch->push(sent)) {
      ++sent;
    }
  });
  EXPECT_TRUE(ch->pop().has_value());
  // The producer pushes without stopping, so only this discard makes its push fail.
  ch->discard();
  producer.join();  // returns only because push failed
  EXPECT_TRUE(ch->is_closed());
}

}  // namespace
}  // namespace varnoset::core
