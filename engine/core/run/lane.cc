#include "engine/core/run/lane.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "engine/core/base/check.h"
#include "engine/core/base/text.h"
#include "engine/core/model/collection_order.h"
#include "engine/core/run/package_affinity.h"

namespace varnoset::core {

const char* const kNoWorkerLeftDetail =
    "not run: no worker was left to run it (every lane's worker was lost)";

namespace {

using Clock = std::chrono::steady_clock;

struct TakenBatch {
  Batch items;
  std::uint64_t unit = 0;
  PackageChain packages;  // of the batch's module
};

// The batches of one run; lanes take from the end, though a lane inside a package takes what is
// left of that package first (pick_next_batch). The mutex is held only to take or add one batch.
struct WorkQueue {
  std::mutex mutex;  // guards batches, packages and finder
  std::vector<Batch> batches;
  std::vector<PackageChain> packages;  // one per batch, kept in step with it
  PackageFinder finder{std::filesystem::path()};
  // The unit number goes with the batch in the same step, so unit numbers follow the order in
  // which batches were taken.
  std::atomic<std::uint64_t> unit_counter{0};
  FailureBudget* failures = nullptr;  // none: the run goes on whatever fails

  // Called once, before any lane starts.
  void fill(std::vector<Batch> all, const std::filesystem::path& root) {
    finder = PackageFinder(root);
    batches = std::move(all);
    packages.clear();
    packages.reserve(batches.size());
    for (const Batch& batch : batches) {
      packages.push_back(chain_of(batch));
    }
  }

  std::optional<TakenBatch> take(const PackageChain* last) {
    std::lock_guard<std::mutex> lock(mutex);
    if (batches.empty() || (failures != nullptr && failures->spent())) {
      return std::nullopt;
    }
    const std::size_t at = pick_next_batch(packages, last);
    TakenBatch taken{std::move(batches[at]), unit_counter.fetch_add(1), std::move(packages[at])};
    batches.erase(batches.begin() + static_cast<std::ptrdiff_t>(at));
    packages.erase(packages.begin() + static_cast<std::ptrdiff_t>(at));
    return taken;
  }

  // Puts the queued batches in pytest's order (`collection`, as a worker reports it), the first
  // to be taken first: a batch goes by the first of its tests pytest runs, else by the first test
  // of its file; one pytest does not collect goes last, in its place.
  void follow(const PytestCollection& collection) {
    std::unordered_map<std::string_view, std::size_t> position;
    position.reserve(collection.order.size());
    for (std::size_t i = 0; i < collection.order.size(); ++i) {
      position.try_emplace(collection.order[i], i);
      position.try_emplace(node_id_file_part(collection.order[i]), i);
    }
    std::lock_guard<std::mutex> lock(mutex);
    // The queue is taken from its end: its last batch is the first in its own order.
    const std::size_t count = batches.size();
    const auto order = order_by_first_test(count, [&](std::size_t i) {
      std::size_t out = SIZE_MAX;
      for (const CollectedItem& item : batches[count - 1 - i]) {
        auto at = position.find(item.node_id);
        if (at == position.end()) {
          at = position.find(node_id_file_part(item.node_id));
        }
        if (at != position.end()) {
          out = std::min(out, at->second);
        }
      }
      return out;
    });
    std::vector<Batch> sorted;
    std::vector<PackageChain> chains;
    sorted.reserve(count);
    chains.reserve(count);
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      sorted.push_back(std::move(batches[count - 1 - *it]));
      chains.push_back(std::move(packages[count - 1 - *it]));
    }
    batches = std::move(sorted);
    packages = std::move(chains);
  }

  void push(Batch batch) {
    std::lock_guard<std::mutex> lock(mutex);
    packages.push_back(chain_of(batch));
    batches.push_back(std::move(batch));
  }

 private:
  PackageChain chain_of(const Batch& batch) {
    return batch.empty() ? PackageChain()
                         : finder.chain_of(node_id_file_part(batch.front().node_id));
  }
};

struct LaneShared {
  WorkQueue queue;
  Clock::time_point start;
  const MemoryReader* memory = nullptr;
  const WorkerRefill* refill = nullptr;  // never null; may hold an empty function
  std::mutex notes_mutex;                // guards notes
  std::vector<std::string> notes;
  // Set when only the workers know pytest's collection (run_lanes' late_collection).
  std::shared_ptr<const RunItems> late_collection;
  std::atomic<bool> foreign_added{false};
  // The run has one lane, which runs its batches in pytest's order across modules too.
  bool one_lane = false;
};

// The tests of the files the scan cannot know, from the first collection a worker of the run
// reports, queued as one batch per file.
void add_foreign_batches(const Worker& worker, LaneShared& shared) {
  if (!shared.late_collection || shared.foreign_added.load()) {
    return;
  }
  std::shared_ptr<const PytestCollection> collection = worker.collection();
  if (!collection || shared.foreign_added.exchange(true)) {
    return;
  }
  const NodeIdSet& ids = shared.late_collection->ids;
  std::vector<CollectedItem> foreign;
  arrange_items(
      foreign, *collection, [&ids](std::string_view id) { return ids.contains(std::string(id)); },
      nullptr, /*whole_run=*/true);
  Batch batch;
  for (CollectedItem& item : foreign) {
    if (!batch.empty() &&
        node_id_file_part(batch.back().node_id) != node_id_file_part(item.node_id)) {
      shared.queue.push(std::move(batch));
      batch.clear();
    }
    batch.push_back(std::move(item));
  }
  if (!batch.empty()) {
    shared.queue.push(std::move(batch));
  }
}

std::uint64_t ms_since(Clock::time_point start) {
  const auto now = Clock::now();
  if (now <= start) {
    return 0;
  }
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

using LaneResult = Result<std::vector<TestResult>, EngineError>;

// Stamps where and when a batch ran on each of its results and moves them to `out`.
void stamp_batch(std::vector<TestResult>& batch, std::uint64_t lane, std::uint64_t unit,
                 std::uint64_t started, std::uint64_t ended, std::vector<TestResult>& out) {
  for (TestResult& r : batch) {
    r.worker = lane;
    r.unit = unit;
    r.unit_started_ms = started;
    r.unit_ended_ms = ended;
    out.push_back(std::move(r));
  }
}

// The results of a batch whose items never started because no fresh worker could be had.
void no_fresh_worker(std::span<const CollectedItem> items, const WorkerError& error,
                     std::vector<TestResult>& out) {
  const std::string text =
      format("not run: no fresh worker could be started for it ({})", error.display());
  for (const CollectedItem& item : items) {
    out.push_back(lost_item_result(item.node_id, NotRunReason::message(text),
                                   std::chrono::nanoseconds::zero()));
  }
}

LaneResult lane_run_loop(WorkerFactory factory, std::uint64_t lane, LaneShared& shared) {
  auto made = factory();
  if (!made.has_value()) {
    return unexpected(EngineError(std::move(made).error()));
  }
  std::unique_ptr<Worker> worker = std::move(made).value();
  std::vector<TestResult> results;
  // Where the results of the lane's current worker start in `results`.
  std::size_t worker_first = 0;
  std::uint64_t peak_rss = 0;
  const bool can_refill = static_cast<bool>(*shared.refill);
  const NoteSink note = [&shared](std::string text) {
    std::lock_guard<std::mutex> lock(shared.notes_mutex);
    shared.notes.push_back(std::move(text));
  };
  if (shared.one_lane && worker) {
    // Without a process that collected ahead the batches were queued in the scan's order: the
    // worker's collection, known now, is pytest's.
    if (std::shared_ptr<const PytestCollection> collection = worker->collection()) {
      shared.queue.follow(*collection);
    }
  }
  PackageChain last_packages;
  bool took_any = false;
  while (auto batch = shared.queue.take(took_any ? &last_packages : nullptr)) {
    took_any = true;
    last_packages = std::move(batch->packages);
    const std::uint64_t unit = batch->unit;
    const std::uint64_t started = ms_since(shared.start);
    std::vector<TestResult> ran_batch;
    std::vector<CollectedItem> todo = std::move(batch->items);
    if (todo.empty() && worker) {
      // An empty batch only starts the worker, for the collection it reports: a run whose scan
      // found nothing has only what a conftest's own collector makes (add_foreign_batches).
      auto collected = worker->run_batch(todo);
      if (!collected.has_value()) {
        return unexpected(EngineError(std::move(collected).error()));
      }
      add_foreign_batches(*worker, shared);
    }
    // The tests left behind by a lost worker run again on a fresh one, for as long as each worker
    // gets somewhere before it goes; a worker that retired after a good answer hands its rest on.
    while (!todo.empty()) {
      if (!worker) {
        auto fresh = (*shared.refill)(note);
        if (!fresh.has_value()) {
          no_fresh_worker(todo, fresh.error(), ran_batch);
          break;
        }
        worker = std::move(fresh).value();
        worker_first = results.size() + ran_batch.size();
      }
      auto ran = worker->run_batch(todo);
      if (!ran.has_value()) {
        return unexpected(EngineError(std::move(ran).error()));
      }
      add_foreign_batches(*worker, shared);
      if (auto pid = worker->pid()) {
        if (auto rss = shared.memory->vm_rss_bytes(*pid); rss && *rss > peak_rss) {
          peak_rss = *rss;
        }
      }
      BatchCut cut = worker->last_cut();
      VARNOSET_CHECK(cut.rest.size() <= ran->size(),
                     "a batch's unstarted tests have placeholder results");
      if (cut.halted > 0 && shared.queue.failures != nullptr) {
        shared.queue.failures->halt(cut.halted);
      }
      const bool lost = worker->is_lost();
      const bool again = can_refill && run_rest_again(cut, ran->size());
      const std::size_t keep = again ? ran->size() - cut.rest.size() : ran->size();
      for (std::size_t i = 0; i < keep; ++i) {
        ran_batch.push_back(std::move((*ran)[i]));
      }
      if (lost) {
        if (!can_refill) {
          break;
        }
        // Released here, on its own thread: its teardown may wait for a process.
        worker.reset();
      }
      if (!again) {
        break;
      }
      todo = std::move(cut.rest);
    }
    const std::uint64_t ended = ms_since(shared.start);
    stamp_batch(ran_batch, lane, unit, started, ended, results);
    if (worker && worker->is_lost()) {
      // No way to a fresh worker: what is still queued goes to the other lanes.
      break;
    }
  }
  if (worker && !worker->is_lost()) {
    // Nothing more comes for this worker: its session ends while its last test can still carry
    // what fails there.
    if (auto end = worker->end_session()) {
      apply_session_end(results, worker_first, *end);
    }
  }
  if (peak_rss > 0) {
    for (TestResult& r : results) {
      r.worker_peak_rss_mb = peak_rss >> 20;
    }
  }
  // The worker ends here, on its own thread: its teardown may wait for a process.
  worker.reset();
  return results;
}

void lane_thread_main(WorkerFactory factory, std::uint64_t lane, LaneShared& shared,
                      std::optional<LaneResult>& slot) {
  (void)::pthread_setname_np(::pthread_self(), "varnoset-lane");
  // A lane thread is the outermost frame of its own work: an exception escaping it would end the
  // whole program, so it becomes this lane's failure instead, and what it said a note.
  try {
    slot.emplace(lane_run_loop(std::move(factory), lane, shared));
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> lock(shared.notes_mutex);
      shared.notes.push_back(format("lane {} failed: {}", lane, e.what()));
    }
    slot.emplace(unexpected(EngineError(WorkerError::substrate("worker thread panicked"))));
  }
}

TestResult not_run_result(CollectedItem item) {
  TestResult r;
  r.node_id = std::move(item.node_id);
  r.outcome = Outcome::Error;
  r.detail = kNoWorkerLeftDetail;
  return r;
}

}  // namespace

void apply_session_end(std::vector<TestResult>& results, std::size_t first, const SessionEnd& end) {
  if (results.size() <= first) {
    return;
  }
  for (std::size_t i = results.size(); i-- > first;) {
    if (results[i].node_id == end.node_id) {
      add_teardown_failure(results, i, end.detail);
      return;
    }
  }
  add_teardown_failure(results, results.size() - 1, end.detail);
}

std::optional<Batch> next_unit_items(std::span<const Unit> units, std::size_t& remaining,
                                     std::unordered_map<std::string, CollectedItem>& items_by_id) {
  while (remaining > 0) {
    const Unit& unit = units[--remaining];
    Batch batch;
    for (const std::string& id : unit.node_ids) {
      auto it = items_by_id.find(id);
      if (it == items_by_id.end()) {
        continue;
      }
      batch.push_back(std::move(it->second));
      items_by_id.erase(it);
    }
    if (!batch.empty()) {
      return batch;
    }
  }
  return std::nullopt;
}

std::vector<Batch> unit_batches(std::span<const Unit> units,
                                std::unordered_map<std::string, CollectedItem>& items_by_id) {
  std::vector<Batch> batches;
  std::size_t remaining = units.size();
  while (auto batch = next_unit_items(units, remaining, items_by_id)) {
    batches.push_back(std::move(*batch));
  }
  return batches;
}

Result<std::vector<WorkerFactory>, EngineError> claim_lane_workers(
    Executor& executor, const std::filesystem::path& modules_file, unsigned count) {
  std::vector<WorkerFactory> factories;
  factories.reserve(count);
  for (unsigned lane = 0; lane < count; ++lane) {
    auto claimed = executor.claim_worker(lane, modules_file);
    if (!claimed.has_value()) {
      return unexpected(std::move(claimed).error());
    }
    factories.push_back(std::move(claimed).value());
  }
  return factories;
}

Result<std::vector<TestResult>, EngineError> run_lanes(
    std::vector<WorkerFactory> factories, std::vector<Batch> batches, const MemoryReader& memory,
    const WorkerRefill& refill, std::vector<std::string>* notes, FailureBudget* failures,
    std::shared_ptr<const RunItems> late_collection, const std::filesystem::path& package_root) {
  LaneShared shared;
  shared.late_collection = std::move(late_collection);
  shared.queue.fill(std::move(batches), package_root);
  shared.queue.failures = failures;
  shared.one_lane = factories.size() == 1;
  shared.memory = &memory;
  shared.refill = &refill;
  shared.start = Clock::now();

  const std::size_t lanes = factories.size();
  std::vector<std::optional<LaneResult>> slots(lanes);
  {
    std::vector<std::jthread> threads;
    threads.reserve(lanes);
    for (std::size_t i = 0; i < lanes; ++i) {
      try {
        threads.emplace_back(lane_thread_main, std::move(factories[i]),
                             static_cast<std::uint64_t>(i), std::ref(shared), std::ref(slots[i]));
      } catch (const std::system_error&) {
        check_failed("failed to spawn thread", __FILE__, __LINE__);
      }
    }
    // Leaving this scope joins every lane, whatever an earlier one returned.
  }

  if (notes != nullptr) {
    for (std::string& note : shared.notes) {
      notes->push_back(std::move(note));
    }
  }
  std::vector<TestResult> results;
  std::optional<EngineError> failure;
  for (auto& slot : slots) {
    VARNOSET_CHECK(slot.has_value(), "every joined lane left its result");
    if (!slot->has_value()) {
      if (!failure) {
        failure.emplace(std::move(*slot).error());
      }
      continue;
    }
    for (TestResult& r : slot->value()) {
      results.push_back(std::move(r));
    }
  }
  if (failure) {
    return unexpected(std::move(*failure));
  }
  // Every lane stopped on a lost worker with work still queued: those tests ran nowhere, and saying
  // so keeps them in the tally, the exit code and the state.
  auto& left = shared.queue.batches;
  if (failures != nullptr && failures->spent()) {
    // Left because the run stopped after its failures, as pytest stops: not run, and no result.
    for (const Batch& batch : left) {
      failures->halt(batch.size());
    }
    return results;
  }
  for (auto it = left.rbegin(); it != left.rend(); ++it) {
    for (CollectedItem& item : *it) {
      results.push_back(not_run_result(std::move(item)));
    }
  }
  return results;
}

}  // namespace varnoset::core
