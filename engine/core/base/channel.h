// Channel<T>: an unbounded queue between threads (mutex + condition variable + deque), the only way
// work crosses threads. Either side may close it: a closed channel refuses new values, and its
// receiver still takes what was queued before it sees the end. Owners share it through a
// shared_ptr.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace varnoset::core {

using SteadyClock = std::chrono::steady_clock;

// now + budget, or nothing when that instant cannot be represented. Budgets taken from user
// limits near the largest u64 count as unlimited instead of wrapping to an instant in the past.
inline std::optional<SteadyClock::time_point> deadline_after(std::chrono::nanoseconds budget) {
  auto now = SteadyClock::now();
  if (budget.count() < 0) {
    return now;
  }
  auto room = SteadyClock::time_point::max() - now;
  if (budget >= std::chrono::duration_cast<std::chrono::nanoseconds>(room)) {
    return std::nullopt;
  }
  return now + std::chrono::duration_cast<SteadyClock::duration>(budget);
}

// A millisecond count as a duration, saturating at the largest representable one instead of
// overflowing (a u64 of milliseconds does not fit in signed nanoseconds).
inline std::chrono::nanoseconds duration_from_ms(std::uint64_t ms) {
  constexpr std::uint64_t kMaxMs =
      static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000);
  if (ms >= kMaxMs) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

enum class PopStatus { Value, Closed, TimedOut };

template <typename T>
struct Popped {
  PopStatus status = PopStatus::Closed;
  std::optional<T> value;  // set exactly when status is Value
};

template <typename T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `value`; false (and the value is dropped) when the channel is closed.
  bool push(T value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) {
        return false;
      }
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  // The next value, waiting as long as it takes; nothing once the channel is closed and drained.
  std::optional<T> pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !queue_.empty() || closed_; });
    return take_locked();
  }

  // The next value if one is queued now.
  Popped<T> try_pop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) {
      return {closed_ ? PopStatus::Closed : PopStatus::TimedOut, std::nullopt};
    }
    return {PopStatus::Value, take_locked()};
  }

  // The next value, waiting at most until `deadline`.
  Popped<T> pop_until(SteadyClock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ready_.wait_until(lock, deadline, [this] { return !queue_.empty() || closed_; })) {
      return {PopStatus::TimedOut, std::nullopt};
    }
    if (queue_.empty()) {
      return {PopStatus::Closed, std::nullopt};
    }
    return {PopStatus::Value, take_locked()};
  }

  // The next value, waiting at most `budget`; a budget too large for the clock waits without limit.
  Popped<T> pop_for(std::chrono::nanoseconds budget) {
    auto deadline = deadline_after(budget);
    if (!deadline) {
      auto value = pop();
      return {value ? PopStatus::Value : PopStatus::Closed, std::move(value)};
    }
    return pop_until(*deadline);
  }

  // No further values are accepted; what is queued stays for the receiver.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // The receiver is going away: close and free what is queued.
  void discard() {
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      dropped.swap(queue_);
    }
    ready_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }

 private:
  std::optional<T> take_locked() {
    if (queue_.empty()) {
      return std::nullopt;
    }
    std::optional<T> value(std::move(queue_.front()));
    queue_.pop_front();
    return value;
  }

  mutable std::mutex mutex_;  // guards queue_ and closed_
  std::condition_variable ready_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace varnoset::core
