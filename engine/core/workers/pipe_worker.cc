#include "engine/core/workers/pipe_worker.h"

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "engine/core/base/channel.h"
#include "engine/core/base/text.h"
#include "engine/core/model/test_result.h"
#include "engine/core/protocol/messages.h"

namespace varnoset::core {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds since(Clock::time_point start) {
  auto elapsed = Clock::now() - start;
  return elapsed.count() < 0 ? std::chrono::nanoseconds::zero()
                             : std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// How long a worker whose stream ended gets to finish exiting before it is killed: its status is
// then known without waiting on a process that closed its output and lives on.
constexpr std::chrono::seconds kEndedWorkerGrace{2};

// The status of a worker process whose stream has ended: waited for briefly, then killed.
std::optional<ExitStatus> reap_ended(WorkerProcess& process) {
  auto status = process.child().wait_for(kEndedWorkerGrace);
  if (status && status->has_value()) {
    return **status;
  }
  // It closed its output and lives on: killed here, so its status is ours and says nothing.
  (void)process.child().kill(SIGKILL);
  (void)process.child().wait();
  return std::nullopt;
}

// One request and its answer; the answer's results are appended to `results`. True when the
// answer retires the worker.
Result<bool, WorkerError> exchange_one(WorkerPipe& pipe, const CollectedItem& item,
                                       const CollectedItem* next, const ExchangeContext& context,
                                       Clock::time_point start, ItemProgress& progress,
                                       std::vector<TestResult>& results) {
  if (pipe.reader.lost) {
    return unexpected(WorkerError::lost());
  }
  if (!pipe.input) {
    return unexpected(WorkerError::already_shut_down(kExchangeWorkerName));
  }
  RequestFlags flags = request_flags(context, item.node_id);
  ExecRequest request{item.node_id,
                      item.style,
                      context.deadline_ms,
                      flags.force_no_fork,
                      flags.must_fork,
                      flags.trusted_pure,
                      true,
                      next != nullptr ? std::string_view(next->node_id) : std::string_view(),
                      context.touched_files};
  VARNOSET_TRY(write_frame(pipe.input.get(), write_exec_request(request)));
  auto answer = read_exec_response(pipe.reader, pipe.budget, progress);
  if (!answer) {
    return unexpected(std::move(answer).error());
  }
  if (!answer->has_value()) {
    return unexpected(WorkerError::closed_mid_run(kExchangeWorkerName));
  }
  const bool retire = (*answer)->retire;
  for (auto& r : exec_response_to_results(std::move(**answer), item.node_id, since(start))) {
    results.push_back(std::move(r));
  }
  return retire;
}

// A worker process with its stdout handed to a reader thread and its ready frame read. On failure
// everything built so far is released: stdin closed, channel dropped, process torn down.
Result<std::pair<WorkerPipe, WorkerProcess>, WorkerError> start_pipe_worker(
    WorkerKind kind, const WorkerLaunch& launch, std::optional<std::string_view> modules,
    std::optional<std::chrono::nanoseconds> budget,
    std::shared_ptr<const PytestCollection>* collection = nullptr) {
  const char* name = kind.display_name();
  auto process = spawn_worker_process(std::move(kind), launch, modules);
  if (!process) {
    return unexpected(std::move(process).error());
  }
  auto pipes = process->take_worker_stdout();
  if (!pipes) {
    return unexpected(std::move(pipes).error());
  }
  // A process a test started may hold the worker's stdout open after the worker died: the worker's
  // end is noticed by its process, at once, not when that other process lets go.
  if (auto watch = open_process_fd(process->child().pid())) {
    pipes->second.watch_writer(std::move(*watch));
  }
  auto reader = spawn_frame_reader(std::move(pipes->second), kReaderThreadName);
  if (!reader) {
    return unexpected(std::move(reader).error());
  }
  WorkerPipe pipe{std::move(*reader), std::nullopt, budget, std::move(pipes->first)};
  const ReadyWait wait = ready_wait_for(launch, /*say_progress=*/false);
  if (auto ready = await_ready_frame(pipe, collection, &wait, name); !ready) {
    // A worker that never got ready (one still silent, above all) must not hold its teardown.
    process->mark_kill();
    drop_worker_pipe(pipe);
    return unexpected(ready_frame_failure(name, launch, std::move(ready).error()));
  }
  return std::pair<WorkerPipe, WorkerProcess>(std::move(pipe), std::move(*process));
}

// The batch in the order of the worker's own collection of the run's test files (arrange_items):
// a worker that collected them itself is the only one that knows pytest's order.
std::vector<CollectedItem> arranged_batch(std::span<const CollectedItem> items,
                                          const PytestCollection& collection,
                                          const std::shared_ptr<const RunItems>& run_items) {
  std::vector<CollectedItem> out(items.begin(), items.end());
  NodeIdSet own;
  const NodeIdSet* ids = run_items ? &run_items->ids : nullptr;
  if (ids == nullptr) {
    for (const CollectedItem& item : items) {
      own.insert(item.node_id);
    }
    ids = &own;
  }
  arrange_items(
      out, collection, [ids](std::string_view id) { return ids->contains(std::string(id)); },
      run_items ? &run_items->learned_files : nullptr, /*whole_run=*/false);
  return out;
}

}  // namespace

RequestFlags request_flags(const ExchangeContext& context, const std::string& node_id) {
  RequestFlags flags;
  if (context.must_fork && context.must_fork->count(node_id) != 0) {
    flags.must_fork = true;
  } else if (context.optimistic) {
    flags.force_no_fork = true;
    flags.trusted_pure = context.trusted_pure && context.trusted_pure->count(node_id) != 0;
  }
  return flags;
}

namespace {

// "ended", or how: "exited with status 3", "was killed by signal 11 (SIGSEGV)".
std::string how_it_ended(const std::optional<ExitStatus>& status) {
  std::string how = "ended";
  if (status) {
    if (auto code = status->code()) {
      how = format("exited with status {}", *code);
    } else if (auto sig = status->signal()) {
      const char* abbrev = ::sigabbrev_np(*sig);
      how = abbrev != nullptr ? format("was killed by signal {} (SIG{})", *sig, abbrev)
                              : format("was killed by signal {}", *sig);
    }
  }
  return how;
}

}  // namespace

std::string session_ended_detail(const std::optional<ExitStatus>& status) {
  return format(
      "the worker's process {} while it tore down what its tests left set up (the session's "
      "fixtures), after this test had reported: a crash, os._exit() or a signal in a teardown",
      how_it_ended(status));
}

std::string scope_ended_detail(const std::optional<ExitStatus>& status) {
  return format(
      "the worker's process {} while it tore down what this test left set up (the fixtures of its "
      "class, module or package), after this test had reported: a crash, os._exit() or a signal in "
      "a teardown",
      how_it_ended(status));
}

std::string session_hung_detail(std::chrono::nanoseconds budget) {
  return format(
      "the worker did not end its session within {}s: a teardown of what its tests left set up "
      "(the session's fixtures) hung after this test had reported; the worker was killed",
      std::chrono::duration_cast<std::chrono::seconds>(budget).count());
}

std::string worker_ended_detail(const std::optional<ExitStatus>& status) {
  const std::string how = how_it_ended(status);
  return format(
      "the worker's process {} while this test ran, before it reported a result (a crash, "
      "os._exit() or a signal); it runs in a fork of its own from now on",
      how);
}

std::string worker_retired_detail(std::string_view at) {
  return format(
      "not run: the worker retired after {} (a thread it cannot undo is left in it) and no fresh "
      "worker took this test",
      at);
}

namespace {

// A test the worker announced for `item`, as an item of its own: it is run again by its exact id.
CollectedItem announced_item(const CollectedItem& item, std::string node_id) {
  CollectedItem one;
  one.node_id = std::move(node_id);
  one.path = item.path;
  return one;
}

// The announced tests of an item without a result among `results`, in the worker's order.
std::vector<std::string> unanswered(const ItemProgress& progress,
                                    std::span<const TestResult> results) {
  std::unordered_set<std::string_view> answered;
  for (const TestResult& r : results) {
    answered.insert(r.node_id);
  }
  std::vector<std::string> left;
  for (const std::string& id : progress.plan) {
    if (answered.count(id) == 0) {
      left.push_back(id);
    }
  }
  return left;
}

// The results of the tests that reported before their worker failed.
void append_reported(ItemProgress& progress, std::string_view requested,
                     std::vector<TestResult>& results) {
  if (progress.done.empty()) {
    return;
  }
  ExecResponse reported;
  reported.expanded = true;
  reported.variants = std::move(progress.done);
  for (TestResult& r :
       exec_response_to_results(std::move(reported), requested, std::chrono::nanoseconds::zero())) {
    results.push_back(std::move(r));
  }
}

// One item's turn in a batch: the exchange of item `i`, as an ItemExchange does it. With `ahead`
// it may send the request of item i + 1 before waiting for this answer, and then sets
// `sent_ahead`. It may move `start` later, to when the worker could first have begun the item.
using ItemTurn = std::function<Result<bool, WorkerError>(
    std::size_t i, bool ahead, Clock::time_point& start, ItemProgress& progress,
    std::vector<TestResult>& results, bool& sent_ahead)>;

const CollectedItem* item_after(std::span<const CollectedItem> items, std::size_t i) {
  return i + 1 < items.size() ? &items[i + 1] : nullptr;
}

Result<BatchRun, WorkerError> drive_items(std::span<const CollectedItem> items,
                                          const ItemTurn& turn, bool contain,
                                          const WorkerEnd& ended, FailureBudget* budget) {
  BatchRun run;
  run.results.reserve(items.size());
  // Placeholders for `ids` (tests that never started), which go to the cut to be run again.
  auto leave = [&run](const CollectedItem& item, std::vector<std::string> ids,
                      const NotRunReason& reason) {
    for (std::string& id : ids) {
      run.results.push_back(lost_item_result(id, reason, std::chrono::nanoseconds::zero()));
      run.cut.rest.push_back(announced_item(item, std::move(id)));
    }
  };
  auto leave_items = [&run](std::span<const CollectedItem> later, const NotRunReason& reason) {
    for (const CollectedItem& item : later) {
      run.results.push_back(
          lost_item_result(item.node_id, reason, std::chrono::nanoseconds::zero()));
      run.cut.rest.push_back(item);
    }
  };
  // Items from `last` on are not asked for: the batch is ending, for `ending`.
  std::size_t last = items.size();
  std::optional<NotRunReason> ending;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i >= last) {
      leave_items(items.subspan(i), *ending);
      return run;
    }
    if (budget != nullptr && budget->spent()) {
      run.cut.halted = items.size() - i;
      return run;
    }
    auto start = Clock::now();
    ItemProgress progress;
    const std::size_t before = run.results.size();
    bool sent_ahead = false;
    auto done =
        turn(i, i + 1 < last && budget == nullptr, start, progress, run.results, sent_ahead);
    if (budget != nullptr) {
      budget->count(std::span<const TestResult>(run.results).subspan(before));
    }
    if (done) {
      // Tests the worker announced and then left out of its answer (it stopped in the middle of
      // the item, past a deadline) never ran: they go on like the items after a retiring answer.
      std::vector<std::string> skipped =
          unanswered(progress, std::span<const TestResult>(run.results).subspan(before));
      if (!*done && skipped.empty()) {
        continue;
      }
      const auto reason = NotRunReason::message(worker_retired_detail(items[i].node_id));
      leave(items[i], std::move(skipped), reason);
      if (!*done && sent_ahead) {
        // The worker goes on and is already running the item sent ahead: its answer is taken like
        // any other, so no answer of this batch is left for the next one to mistake for its own.
        last = i + 2;
        ending = reason;
        continue;
      }
      leave_items(items.subspan(i + 1), reason);
      run.retired = *done;
      return run;
    }
    if (!contain) {
      return unexpected(std::move(done).error());
    }
    const bool stream_ended = done.error().kind() == WorkerError::Kind::ClosedMidRun;
    if (stream_ended && progress.tearing_down && *progress.tearing_down != items[i].node_id) {
      // It ended while it tore down what an earlier test left set up: that test, which answered,
      // gets the error beside its result, and the tests of this item that had not reported go to a
      // fresh worker, blamed for nothing.
      std::string text = scope_ended_detail(ended ? ended() : std::nullopt);
      if (!progress.plan.empty()) {
        run.results.resize(before);
        append_reported(progress, items[i].node_id, run.results);
      }
      TestResult error = lost_item_result(*progress.tearing_down, NotRunReason::message(text),
                                          std::chrono::nanoseconds::zero());
      error.outcome = Outcome::Error;
      run.results.push_back(std::move(error));
      const auto reason = NotRunReason::worker_lost(*progress.tearing_down, text);
      if (progress.plan.empty()) {
        leave_items(items.subspan(i), reason);
      } else {
        leave(items[i],
              unanswered(progress, std::span<const TestResult>(run.results).subspan(before)),
              reason);
        leave_items(items.subspan(i + 1), reason);
      }
      run.failure = std::move(text);
      run.cut.lost = true;
      return run;
    }
    std::string text =
        stream_ended ? worker_ended_detail(ended ? ended() : std::nullopt) : done.error().display();
    // The test that was running: the item, or the first of its announced tests that had not
    // reported when the worker failed.
    std::string at = items[i].node_id;
    std::vector<std::string> left;
    if (!progress.plan.empty()) {
      run.results.resize(before);
      append_reported(progress, items[i].node_id, run.results);
      left = unanswered(progress, std::span<const TestResult>(run.results).subspan(before));
      if (left.empty()) {
        // Every announced test reported: the worker died after them, and nothing is blamed on them.
        leave_items(items.subspan(i + 1), NotRunReason::worker_lost(at, text));
        run.failure = std::move(text);
        run.cut.lost = true;
        return run;
      }
      at = left.front();
      left.erase(left.begin());
    }
    TestResult failed = lost_item_result(at, NotRunReason::message(text), since(start));
    if (stream_ended) {
      failed.outcome = Outcome::Failed;
    }
    // Whatever took the worker down, in a fork of its own next time it takes nobody with it.
    failed.must_fork = true;
    failed.expanded = !progress.plan.empty();
    run.results.push_back(std::move(failed));
    const auto reason = NotRunReason::worker_lost(at, text);
    leave(items[i], std::move(left), reason);
    leave_items(items.subspan(i + 1), reason);
    run.failure = std::move(text);
    run.cut.lost = true;
    return run;
  }
  return run;
}

}  // namespace

Result<BatchRun, WorkerError> run_items(std::span<const CollectedItem> items,
                                        const ItemExchange& exchange, bool contain,
                                        const WorkerEnd& ended, FailureBudget* budget) {
  return drive_items(
      items,
      [&](std::size_t i, bool, Clock::time_point& start, ItemProgress& progress,
          std::vector<TestResult>& results,
          bool&) { return exchange(items[i], item_after(items, i), start, progress, results); },
      contain, ended, budget);
}

Result<BatchRun, WorkerError> run_items_sent_ahead(std::span<const CollectedItem> items,
                                                   const SplitExchange& exchange, bool contain,
                                                   const WorkerEnd& ended, FailureBudget* budget) {
  // The request of the item whose turn comes next, when it went out during the turn before.
  struct Ahead {
    Result<void, WorkerError> sent;
    Clock::time_point at;
  };
  std::optional<Ahead> ahead;
  // When the answer of the previous item came in (when the receive tells).
  std::optional<Clock::time_point> answered;
  return drive_items(
      items,
      [&](std::size_t i, bool may_send_ahead, Clock::time_point& start, ItemProgress& progress,
          std::vector<TestResult>& results, bool& sent_ahead) -> Result<bool, WorkerError> {
        if (ahead) {
          Ahead mine = std::move(*ahead);
          ahead.reset();
          if (!mine.sent) {
            return unexpected(std::move(mine.sent).error());
          }
          // The worker began it once both its request and the answer before it were out.
          start = std::max(mine.at, answered.value_or(start));
        } else {
          VARNOSET_TRY(exchange.send(items[i], item_after(items, i)));
        }
        if (may_send_ahead) {
          auto sent = exchange.send(items[i + 1], item_after(items, i + 1));
          sent_ahead = sent.has_value();
          ahead.emplace(Ahead{std::move(sent), Clock::now()});
        }
        auto done = exchange.receive(items[i], start, progress, results);
        answered = progress.answered;
        return done;
      },
      contain, ended, budget);
}

std::optional<SessionEnd> end_session_over(
    const std::function<Result<void, WorkerError>(std::string_view)>& send, FrameReader& reader,
    std::optional<std::chrono::nanoseconds> budget, const WorkerEnd& ended) {
  if (reader.lost || !send(kEndSessionRequest)) {
    return std::nullopt;
  }
  auto answer = read_exec_response(reader, budget);
  if (!answer) {
    if (answer.error().kind() == WorkerError::Kind::NoAnswer && budget) {
      return SessionEnd{"", session_hung_detail(*budget)};
    }
    return std::nullopt;
  }
  if (!answer->has_value()) {
    // The worker had every test's answer out and ended before answering this: what ended it
    // happened in the session's teardown, which pytest would have reported, not a clean exit.
    return SessionEnd{"", session_ended_detail(ended ? ended() : std::nullopt)};
  }
  return session_end_from(std::move(**answer));
}

Result<BatchRun, WorkerError> run_items_over_worker(WorkerPipe& pipe,
                                                    std::span<const CollectedItem> items,
                                                    const ExchangeContext& context, bool contain,
                                                    const WorkerEnd& ended) {
  return run_items(
      items,
      [&](const CollectedItem& item, const CollectedItem* next, Clock::time_point start,
          ItemProgress& progress, std::vector<TestResult>& results) {
        return exchange_one(pipe, item, next, context, start, progress, results);
      },
      contain, ended, context.failures.get());
}

ProcessWorker::ProcessWorker(WorkerPipe pipe, WorkerProcess process, ExchangeContext context)
    : pipe_(std::move(pipe)), process_(std::move(process)), context_(std::move(context)) {}

ProcessWorker::~ProcessWorker() {
  // stdin first, so the worker sees end of input and exits before the wait.
  drop_worker_pipe(pipe_);
  process_.shutdown_worker_child();
}

Result<std::vector<TestResult>, WorkerError> ProcessWorker::run_batch(
    std::span<const CollectedItem> items) {
  cut_ = {};
  if (lost_) {
    return unexpected(WorkerError::substrate("this worker was lost and takes no more work"));
  }
  std::vector<CollectedItem> arranged;
  if (collection_) {
    arranged = arranged_batch(items, *collection_, context_.run_items);
    items = arranged;
  }
  auto run =
      run_items_over_worker(pipe_, items, context_, true, [this] { return reap_ended(process_); });
  if (!run) {
    return unexpected(std::move(run).error());
  }
  cut_ = std::move(run->cut);
  if (run->failure || run->retired) {
    lost_ = true;
    // A worker that stopped answering may be stuck in a test that ignores end of input.
    if (pipe_.reader.lost) {
      process_.mark_kill();
    }
  }
  return std::move(run->results);
}

std::optional<SessionEnd> ProcessWorker::end_session() {
  if (lost_ || !pipe_.input) {
    return std::nullopt;
  }
  const int input = pipe_.input.get();
  auto end = end_session_over(
      [input](std::string_view body) { return write_frame(input, body); }, pipe_.reader,
      duration_from_ms(saturating_add(context_.deadline_ms, kAnswerGraceMs)),
      [this] { return reap_ended(process_); });
  if (pipe_.reader.lost) {
    lost_ = true;
    process_.mark_kill();
  }
  return end;
}

Result<ProcessWorker, WorkerError> start_persistent_worker(const WorkerLaunch& launch, bool restore,
                                                           std::optional<std::string_view> modules,
                                                           std::uint64_t deadline_ms) {
  std::shared_ptr<const PytestCollection> collection;
  auto started = start_pipe_worker(WorkerKind::wellspring(restore), launch, modules, std::nullopt,
                                   &collection);
  if (!started) {
    return unexpected(std::move(started).error());
  }
  ExchangeContext context = exchange_context_new(deadline_ms);
  context.optimistic = restore;
  ProcessWorker worker(std::move(started->first), std::move(started->second), std::move(context));
  worker.set_collection(std::move(collection));
  return worker;
}

WorkerFactory fresh_process_worker_factory(WorkerLaunch launch, std::optional<std::string> modules,
                                           ExchangeContext context) {
  return WorkerFactory([launch = std::move(launch), modules = std::move(modules),
                        context = std::move(context)]() mutable -> WorkerFactory::Made {
    auto worker = start_persistent_worker(
        launch, context.optimistic,
        modules ? std::optional<std::string_view>(*modules) : std::nullopt, context.deadline_ms);
    if (!worker) {
      return unexpected(std::move(worker).error());
    }
    worker->context() = std::move(context);
    return std::unique_ptr<Worker>(std::make_unique<ProcessWorker>(std::move(*worker)));
  });
}

SubprocessWorker::SubprocessWorker(std::optional<Target> target, std::uint64_t deadline_ms,
                                   bool touched_files, std::shared_ptr<FailureBudget> failures)
    : target_(std::move(target)),
      deadline_ms_(deadline_ms),
      touched_files_(touched_files),
      failures_(std::move(failures)) {}

SubprocessWorker::~SubprocessWorker() {
  if (live_) {
    tear_down(*live_);
  }
}

void SubprocessWorker::tear_down(Live& live) {
  // A worker that stopped answering may be stuck in a test that ignores end of input.
  if (live.pipe.reader.lost) {
    live.process.mark_kill();
  }
  drop_worker_pipe(live.pipe);
  live.process.shutdown_worker_child();
}

std::optional<std::uint32_t> SubprocessWorker::pid() const {
  if (!live_) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(live_->process.pid());
}

Result<void, WorkerError> SubprocessWorker::start() {
  if (live_) {
    return {};
  }
  if (!target_) {
    return unexpected(WorkerError::no_target("SubprocessWorker"));
  }
  auto budget = duration_from_ms(saturating_add(deadline_ms_, kAnswerGraceMs));
  std::shared_ptr<const PytestCollection> collection;
  auto started = start_pipe_worker(
      WorkerKind::no_fork_worker(), target_->launch,
      target_->modules ? std::optional<std::string_view>(*target_->modules) : std::nullopt, budget,
      &collection);
  if (!started) {
    return unexpected(std::move(started).error());
  }
  live_.emplace(Live{std::move(started->first), std::move(started->second), std::move(collection)});
  return {};
}

void SubprocessWorker::set_run_items(std::shared_ptr<const RunItems> run_items) {
  if (target_) {
    target_->run_items = std::move(run_items);
  }
}

Result<std::vector<TestResult>, WorkerError> SubprocessWorker::run_batch(
    std::span<const CollectedItem> items) {
  if (auto started = start(); !started) {
    return unexpected(std::move(started).error());
  }
  std::vector<CollectedItem> arranged;
  if (live_->collection) {
    arranged = arranged_batch(items, *live_->collection, target_ ? target_->run_items : nullptr);
    items = arranged;
  }
  // A fresh context: a subprocess worker never sends force_no_fork, must_fork or trusted_pure.
  ExchangeContext context = exchange_context_new(deadline_ms_);
  context.touched_files = touched_files_;
  context.failures = failures_;
  cut_ = {};
  auto run = run_items_over_worker(live_->pipe, items, context, true,
                                   [this] { return reap_ended(live_->process); });
  if (!run) {
    // Containment turns every per-item failure into results; keep the process state sound anyway.
    tear_down(*live_);
    live_.reset();
    return unexpected(std::move(run).error());
  }
  cut_ = std::move(run->cut);
  if (run->failure || run->retired) {
    tear_down(*live_);
    live_.reset();
  }
  return std::move(run->results);
}

std::optional<SessionEnd> SubprocessWorker::end_session() {
  if (!live_ || !live_->pipe.input) {
    return std::nullopt;
  }
  const int input = live_->pipe.input.get();
  auto end = end_session_over([input](std::string_view body) { return write_frame(input, body); },
                              live_->pipe.reader, live_->pipe.budget,
                              [this] { return reap_ended(live_->process); });
  if (live_->pipe.reader.lost) {
    tear_down(*live_);
    live_.reset();
  }
  return end;
}

WorkerFactory subprocess_worker_factory(WorkerLaunch launch, std::optional<std::string> modules,
                                        std::uint64_t deadline_ms, bool touched_files,
                                        std::shared_ptr<FailureBudget> failures,
                                        std::shared_ptr<const RunItems> run_items) {
  return WorkerFactory([launch = std::move(launch), modules = std::move(modules), deadline_ms,
                        touched_files, failures = std::move(failures),
                        run_items = std::move(run_items)]() mutable -> WorkerFactory::Made {
    return std::unique_ptr<Worker>(std::make_unique<SubprocessWorker>(
        SubprocessWorker::Target{std::move(launch), std::move(modules), std::move(run_items)},
        deadline_ms, touched_files, std::move(failures)));
  });
}

}  // namespace varnoset::core
