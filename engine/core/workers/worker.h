// Worker is what a lane runs its batches on; WorkerFactory is the one-shot maker an executor hands
// to a lane (built on the run loop's thread, called once on the lane's thread); ExchangeContext
// decides the flags sent with each test and is shared by every lane of a run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/core/base/result.h"
#include "engine/core/model/collection_order.h"
#include "engine/core/model/node_id.h"
#include "engine/core/model/test_result.h"
#include "engine/core/model/worker_error.h"

namespace varnoset::core {

// How a batch ended when its worker stopped before the last test. The batch's results still
// answer every item: the last `rest.size()` results are placeholders for the tests in `rest`, which
// never started and which the lane may run on a fresh worker instead. `rest` holds the items of the
// batch after the one that ended it, preceded by the tests of that item the worker had announced
// but not run (one parameter set of a parametrised test, one test of a whole file).
struct BatchCut {
  std::vector<CollectedItem> rest;
  // True when the worker was lost (it failed, died or stopped answering during the test before
  // them); false when it retired after a good answer.
  bool lost = false;
  // Items of the batch never started because the run's failure budget was spent; no result
  // stands for them.
  std::size_t halted = 0;
};

// The failures after which a run starts no new test, as pytest's -x and --maxfail stop it:
// shared by every lane of a run, which count their failed and errored results into it and stop
// taking work once it is spent. The tests already running finish.
class FailureBudget {
 public:
  explicit FailureBudget(std::uint64_t limit) : limit_(limit) {}

  void count(std::span<const TestResult> results) {
    std::uint64_t n = 0;
    for (const TestResult& r : results) {
      n += r.outcome == Outcome::Failed || r.outcome == Outcome::Error ? 1 : 0;
    }
    if (n > 0) {
      failures_.fetch_add(n);
    }
  }
  bool spent() const { return limit_ != 0 && failures_.load() >= limit_; }
  void halt(std::size_t items) { halted_.fetch_add(items); }

  std::uint64_t limit() const { return limit_; }
  std::uint64_t failures() const { return failures_.load(); }
  std::uint64_t halted() const { return halted_.load(); }

 private:
  std::uint64_t limit_;
  std::atomic<std::uint64_t> failures_{0};
  std::atomic<std::uint64_t> halted_{0};
};

// Whether the tests a cut left should run on a fresh worker: when there are any, and the batch
// that was cut gave at least one result of its own (so that each new attempt makes progress and a
// worker that dies at once cannot be retried forever).
inline bool run_rest_again(const BatchCut& cut, std::size_t results) {
  return !cut.rest.empty() && results > cut.rest.size();
}

class Worker {
 public:
  virtual ~Worker() = default;
  // One result per test (more for expanded tests), or an error that ends the lane.
  virtual Result<std::vector<TestResult>, WorkerError> run_batch(
      std::span<const CollectedItem> items) = 0;
  // True: the lane must give this worker no further batch.
  virtual bool is_lost() const = 0;
  // The process whose resident size the lane samples after each batch.
  virtual std::optional<std::uint32_t> pid() const = 0;
  // How the last run_batch ended; nothing was cut short unless a worker says so.
  virtual BatchCut last_cut() const { return {}; }
  // Called once its lane has no more tests for it: the worker ends its test session now, tearing
  // down what is still set up (the session's fixtures too) while a test can still carry what
  // fails there. The failure when the teardown failed; nothing when it was clean, when the worker
  // has no session to end this way or gave no answer (it then ends as it would have, and takes no
  // further batch).
  virtual std::optional<SessionEnd> end_session() { return std::nullopt; }
  // pytest's collection of the run's test files, when this worker made it itself at start (known
  // once it has started; null otherwise).
  virtual std::shared_ptr<const PytestCollection> collection() const { return nullptr; }
};

using NodeIdSet = std::unordered_set<std::string>;

struct ExchangeContext {
  // Shared read-only by every lane of a run; nobody changes them after construction.
  std::shared_ptr<const NodeIdSet> trusted_pure;
  std::shared_ptr<const NodeIdSet> must_fork;
  std::uint64_t deadline_ms = 60000;  // sent with every request
  bool optimistic = false;            // ask tests that need no fork to run without one
  // False when the run keeps no test records: every request then asks the worker to leave out the
  // files each test touched (see ExecRequest).
  bool touched_files = true;
  // When the run stops after some failures: checked before each test starts. Requests then go one
  // at a time, never one ahead, so no test starts after the failure that spent it.
  std::shared_ptr<FailureBudget> failures;
  // Every item of the run, set by the run loop before the lanes start: a worker that collected
  // its test files itself looks up there which item reports each test it found (null: only the
  // batch's own items).
  std::shared_ptr<const RunItems> run_items;
};

// Two new empty sets, `optimistic` false, touched files kept.
inline ExchangeContext exchange_context_new(std::uint64_t deadline_ms) {
  return ExchangeContext{std::make_shared<const NodeIdSet>(),
                         std::make_shared<const NodeIdSet>(),
                         deadline_ms,
                         false,
                         true,
                         nullptr,
                         nullptr};
}

// A one-shot callable producing a lane's Worker. Whatever it holds is released by its destructor
// when it is never called (a pool connection is closed, a launch settings freed).
class WorkerFactory {
 public:
  using Made = Result<std::unique_ptr<Worker>, WorkerError>;

  WorkerFactory() = default;
  // `make` is any move-only callable returning Made; it is called at most once.
  template <typename F>
  requires(std::is_invocable_r_v<Made, F&> &&
           !std::is_same_v<std::decay_t<F>, WorkerFactory>) explicit WorkerFactory(F make)
      : impl_(std::make_unique<Holder<F>>(std::move(make))) {}

  explicit operator bool() const { return impl_ != nullptr; }

  // Calls the maker and empties the factory; an empty factory is a broken invariant.
  Made operator()() {
    VARNOSET_CHECK(impl_ != nullptr, "a worker factory is called once");
    auto impl = std::move(impl_);
    return impl->make();
  }

 private:
  struct Impl {
    virtual ~Impl() = default;
    virtual Made make() = 0;
  };
  template <typename F>
  struct Holder final : Impl {
    explicit Holder(F f) : fn(std::move(f)) {}
    Made make() override { return fn(); }
    F fn;
  };

  std::unique_ptr<Impl> impl_;
};

// Takes a note for the user (printed after the run); safe to call from several lane threads at
// once.
using NoteSink = std::function<void(std::string note)>;

// Makes one fresh worker for a lane whose worker was lost or retired, leaving a note in `note` when
// it had to get that worker another way than usual. Called on lane threads, possibly several at
// once, so whatever it shares (a warm pool) it guards itself.
using WorkerRefill = std::function<WorkerFactory::Made(const NoteSink& note)>;

}  // namespace varnoset::core
