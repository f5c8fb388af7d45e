// The per-test exchange over a worker's stdin and stdout pipes, and the two lane workers built on
// it: ProcessWorker (one persistent fork-tier worker kept for its whole life; the first failure
// fails the batch) and SubprocessWorker (a no-fork worker started on first use; a failure becomes
// error results and the process is replaced before the next batch). Each worker owns its pipe and
// its process; dropping it closes stdin, discards the channel and waits for the child.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/base/result.h"
#include "engine/core/model/node_id.h"
#include "engine/core/model/test_result.h"
#include "engine/core/model/worker_error.h"
#include "engine/core/protocol/frame.h"
#include "engine/core/protocol/messages.h"
#include "engine/core/sys/child_process.h"
#include "engine/core/workers/worker.h"
#include "engine/core/workers/worker_process.h"

namespace varnoset::core {

// The worker name the exchange uses in its error texts.
inline constexpr const char* kExchangeWorkerName = "shim";
// How much longer than the per-test deadline an answer may take before the worker counts as lost.
inline constexpr std::uint64_t kAnswerGraceMs = 10000;

// The flags sent with one test.
struct RequestFlags {
  bool force_no_fork = false;
  bool must_fork = false;
  bool trusted_pure = false;
  bool operator==(const RequestFlags&) const = default;
};

// A test that must fork is asked to, and nothing else; otherwise, when the run is optimistic, it is
// asked to run without a fork, with the trusted-pure hint when the plan trusts it.
RequestFlags request_flags(const ExchangeContext& context, const std::string& node_id);

// What a batch over one worker gave: the results, the display text of the failure that cut the
// batch short when failures are contained, and the tests that never started.
struct BatchRun {
  std::vector<TestResult> results;
  std::optional<std::string> failure;
  BatchCut cut;
  // The worker asked to retire with one of its answers (it holds a thread it cannot undo).
  bool retired = false;
};

// The exit status of a worker whose stream has ended, when its owner can know it (the process is
// its child); nothing otherwise.
using WorkerEnd = std::function<std::optional<ExitStatus>()>;

// The detail of a test during which its worker's process ended: with the status when known.
std::string worker_ended_detail(const std::optional<ExitStatus>& status);
// The placeholder detail of a test queued behind an answer that retired its worker.
std::string worker_retired_detail(std::string_view at);

// One test's request and its answer over some transport, started at `start`; the answer's results
// are appended to `results`, and what the worker announced before it (when it announces) to
// `progress`, also when the exchange then fails. `next` is the item the batch runs after it on the
// same worker (none for the batch's last). True when the answer retires the worker.
using ItemExchange = std::function<Result<bool, WorkerError>(
    const CollectedItem& item, const CollectedItem* next,
    std::chrono::steady_clock::time_point start, ItemProgress& progress,
    std::vector<TestResult>& results)>;

// Runs `items` one `exchange` at a time. With `contain` false the first failure is the
// error of the whole batch and every result gathered is dropped. With `contain` true the test that
// was running gets a result carrying the failure's text and `must_fork` (next time it runs in a
// fork of its own; a stream that ended makes it failed with worker_ended_detail of `ended`'s
// status): the item itself, or, when the worker had announced the item's tests, the first of them
// without a result, while those that reported keep their results. Every test after it (the item's
// announced tests not yet run, then the later items) gets a "not run: the worker was lost at ..."
// placeholder and goes to `cut`; the batch then succeeds with `failure` set. An answer with
// "retire" ends the batch after it: the later items get worker_retired_detail placeholders and
// `retired` and `cut` are set. Announced tests an answer left out go to `cut` the same way.
// With a `budget` that is spent before an item starts, that item and the rest of the batch are
// left unstarted and without results (cut.halted counts them); each item's failures count into it.
Result<BatchRun, WorkerError> run_items(std::span<const CollectedItem> items,
                                        const ItemExchange& exchange, bool contain,
                                        const WorkerEnd& ended = {},
                                        FailureBudget* budget = nullptr);

// The two halves of an exchange over a transport whose worker reads its requests strictly in
// order, so a request may wait in it while the worker still runs the one before.
struct SplitExchange {
  // Sends the request of `item`; `next` is the item the batch runs after it (none for the last).
  std::function<Result<void, WorkerError>(const CollectedItem& item, const CollectedItem* next)>
      send;
  // Waits for the answer of `item`, whose request went out, and appends its results like an
  // ItemExchange; `start` is when the worker could first have begun it. True when it retires.
  std::function<Result<bool, WorkerError>(const CollectedItem& item,
                                          std::chrono::steady_clock::time_point start,
                                          ItemProgress& progress, std::vector<TestResult>& results)>
      receive;
};

// run_items with requests two deep: the request of the item after the current one is sent right
// after the current one's, before its answer, so the worker finds it waiting when it finishes and
// the answer is decoded while the worker runs the next test. Everything run_items says holds, and:
// the item sent ahead is charged only from when the worker could have begun it (the later of its
// send and the arrival of the answer before it); a send ahead that failed is that item's failure
// once the answer before it came; a failure or a retiring answer leaves the item sent ahead
// unstarted like every later item (the worker dies, is killed or exits without reading it); an
// answer that left announced tests out, whose worker goes on, ends the batch after the answer of
// the item already sent ahead, which ran and keeps its results, so the worker is idle again with
// nothing pending when the batch returns. Nothing is ever sent ahead of the batch's last item.
// With a `budget`, as run_items, and nothing is sent ahead.
Result<BatchRun, WorkerError> run_items_sent_ahead(std::span<const CollectedItem> items,
                                                   const SplitExchange& exchange, bool contain,
                                                   const WorkerEnd& ended = {},
                                                   FailureBudget* budget = nullptr);
// Sends kEndSessionRequest over `send` and reads the answer from `reader` within `budget`: the
// failure it reports, or nothing when the session ended cleanly. A worker that ends before it
// answers (a crash or os._exit() in a session fixture's teardown) gives session_ended_detail with
// `ended`'s status, one that does not answer within `budget` session_hung_detail (`reader` is then
// lost); either names no test, so it lands on the last test the worker ran.
std::optional<SessionEnd> end_session_over(
    const std::function<Result<void, WorkerError>(std::string_view)>& send, FrameReader& reader,
    std::optional<std::chrono::nanoseconds> budget, const WorkerEnd& ended = {});
// The teardown failure of a worker that ended, or hung, while it ended its session.
std::string session_ended_detail(const std::optional<ExitStatus>& status);
// The same for a worker that ended while it tore down what a test that had answered left set up
// (its class's, module's or package's fixtures, which the next test did not share).
std::string scope_ended_detail(const std::optional<ExitStatus>& status);
std::string session_hung_detail(std::chrono::nanoseconds budget);

// run_items over a worker's pipe, sending each request with `context`'s flags.
Result<BatchRun, WorkerError> run_items_over_worker(WorkerPipe& pipe,
                                                    std::span<const CollectedItem> items,
                                                    const ExchangeContext& context, bool contain,
                                                    const WorkerEnd& ended = {});

class ProcessWorker final : public Worker {
 public:
  ProcessWorker(WorkerPipe pipe, WorkerProcess process, ExchangeContext context);
  ~ProcessWorker() override;
  ProcessWorker(ProcessWorker&&) noexcept = default;
  ProcessWorker& operator=(ProcessWorker&&) noexcept = delete;

  // The exchange with failures contained: a failure, like a retiring answer, leaves the rest of
  // the batch unstarted (last_cut) and the worker lost, so its owner starts a fresh one for them.
  Result<std::vector<TestResult>, WorkerError> run_batch(
      std::span<const CollectedItem> items) override;
  // After a failure or a retiring answer: the worker takes no further batch.
  bool is_lost() const override { return lost_; }
  // None: a persistent worker's lane records no resident size.
  std::optional<std::uint32_t> pid() const override { return std::nullopt; }
  BatchCut last_cut() const override { return cut_; }
  // Within the deadline plus grace; a worker that does not answer is lost (and killed when it
  // ends).
  std::optional<SessionEnd> end_session() override;

  // pytest's collection this worker made of the run's test files at start (null: it made none):
  // each batch then runs in its order.
  void set_collection(std::shared_ptr<const PytestCollection> collection) {
    collection_ = std::move(collection);
  }
  std::shared_ptr<const PytestCollection> collection() const override { return collection_; }

  // The daemon's run worker changes `optimistic` and drives the exchange itself.
  ExchangeContext& context() { return context_; }
  WorkerPipe& pipe() { return pipe_; }
  WorkerProcess& process() { return process_; }

 private:
  WorkerPipe pipe_;
  WorkerProcess process_;
  ExchangeContext context_;
  std::shared_ptr<const PytestCollection> collection_;
  bool lost_ = false;
  BatchCut cut_;
};

// Starts a persistent Wellspring worker (restore as given, the modules file when given), waits for
// its ready frame without a time limit and wraps it with a fresh context whose `optimistic` is the
// restore flag. Neither the ready frame nor any later answer has a time limit.
Result<ProcessWorker, WorkerError> start_persistent_worker(const WorkerLaunch& launch, bool restore,
                                                           std::optional<std::string_view> modules,
                                                           std::uint64_t deadline_ms);

// A factory starting a persistent worker for a lane, with the run's context (its sets, deadline and
// optimistic flag; restore follows optimistic).
WorkerFactory fresh_process_worker_factory(WorkerLaunch launch, std::optional<std::string> modules,
                                           ExchangeContext context);

class SubprocessWorker final : public Worker {
 public:
  struct Target {
    WorkerLaunch launch;
    std::optional<std::string> modules;
    // Every item of the run (ExchangeContext::run_items); null: only the batch's own.
    std::shared_ptr<const RunItems> run_items;
  };

  // `touched_files` false: its answers leave out the files each test touched. `failures`: the
  // run's failure budget, when it has one.
  SubprocessWorker(std::optional<Target> target, std::uint64_t deadline_ms,
                   bool touched_files = true, std::shared_ptr<FailureBudget> failures = nullptr);
  ~SubprocessWorker() override;
  SubprocessWorker(const SubprocessWorker&) = delete;
  SubprocessWorker& operator=(const SubprocessWorker&) = delete;

  // Starts the process when none runs (run_batch does so itself when needed). Only a failed start
  // is an error.
  Result<void, WorkerError> start();
  // Every item of the run, for a worker made before they were known (see Target::run_items).
  void set_run_items(std::shared_ptr<const RunItems> run_items);
  // Starts the process when none runs, then the exchange with failures contained; after a failure
  // the process is torn down (killed first when it stopped answering) and the next batch starts
  // a new one. Only a failed start is an error.
  Result<std::vector<TestResult>, WorkerError> run_batch(
      std::span<const CollectedItem> items) override;
  bool is_lost() const override { return false; }
  // The running process's pid; none when no process runs.
  std::optional<std::uint32_t> pid() const override;
  // Items after a failure or a retiring answer never started; the next batch (their rerun
  // included) starts a new process.
  BatchCut last_cut() const override { return cut_; }
  // The running process's session; nothing when no process runs. A process that does not answer
  // is torn down, and the next batch starts a new one.
  std::optional<SessionEnd> end_session() override;
  // The running process's collection; null when no process runs.
  std::shared_ptr<const PytestCollection> collection() const override {
    return live_ ? live_->collection : nullptr;
  }

 private:
  struct Live {
    WorkerPipe pipe;
    WorkerProcess process;
    // pytest's collection the process made at start; each batch runs in its order.
    std::shared_ptr<const PytestCollection> collection;
  };
  static void tear_down(Live& live);

  std::optional<Live> live_;
  std::optional<Target> target_;
  std::uint64_t deadline_ms_;
  bool touched_files_;
  std::shared_ptr<FailureBudget> failures_;
  BatchCut cut_;
};

// A factory making a SubprocessWorker for a lane; the call never fails.
WorkerFactory subprocess_worker_factory(WorkerLaunch launch, std::optional<std::string> modules,
                                        std::uint64_t deadline_ms, bool touched_files = true,
                                        std::shared_ptr<FailureBudget> failures = nullptr,
                                        std::shared_ptr<const RunItems> run_items = nullptr);

}  // namespace varnoset::core
