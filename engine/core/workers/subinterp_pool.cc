/*
 * Runs one batch of sub-interpreter tests in a fresh pool process and turns its single answer
 * frame into one result per distinct item. run_subinterp_batch drives the steps in order: it
 * removes repeated node ids, writes a modules file naming the run's modules and the batch's items,
 * and starts the pool, with the selection variables set only while the process starts. It then
 * waits for the ready frame, reorders the batch by the pytest collection that frame reports, sends
 * one batch frame, and waits for one answer within a limit scaled by rounds of pool_size.
 * PoolProcess owns the process, reader and stdin, so every return after the start tears the pool
 * down. A timed-out answer gives placeholder results, not an error.
 */
#include "engine/core/workers/subinterp_pool.h"

#include <chrono>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/core/model/collection_order.h"
#include "engine/core/protocol/frame.h"
#include "engine/core/protocol/messages.h"
#include "engine/core/sys/temp_file_guard.h"
#include "engine/core/workers/env_guard.h"
#include "engine/core/workers/modules_file.h"

namespace varnoset::core {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The cap is the largest whole number of milliseconds a nanoseconds count can hold:
// 9223372036854775807 / 1000000 = 9223372036854 ms; anything above it would overflow the
// conversion.
std::chrono::nanoseconds ms_to_nanoseconds(std::uint64_t ms) {
  constexpr auto kMaxMs =
      static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1000000);
  if (ms > kMaxMs) {
    // Too long for the clock: the receive then waits without limit, which is what such a limit
    // means.
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// The pool process with its reader thread and stdin. Closing it closes stdin, drops the channel
// and waits for the process (killed first when it was given up).
struct PoolProcess {
  PoolProcess(WorkerProcess p, FrameReader r, UniqueFd i)
      : process(std::move(p)), reader(std::move(r)), input(std::move(i)) {}
  // The body runs before the members are destroyed, so stdin and the reader are reset here
  // explicitly; the pool then sees end of input before shutdown_worker_child waits for it, or
  // kills it first after mark_kill.
  ~PoolProcess() {
    input.reset();
    reader.reset();
    process.shutdown_worker_child();
  }
  // It owns the pool's descriptors and child, so a copy would close and reap them twice.
  PoolProcess(const PoolProcess&) = delete;
  PoolProcess& operator=(const PoolProcess&) = delete;

  WorkerProcess process;
  FrameReader reader;
  UniqueFd input;
};

// A pool_size of 0 is started as a pool of 1, matching the rounds computed in
// subinterp_batch_time_limit_ms.
Result<WorkerProcess, WorkerError> spawn_pool(const SubInterpWorker& pool,
                                              std::optional<std::string_view> modules) {
  auto kind = WorkerKind::subinterp_pool(std::max<std::size_t>(pool.pool_size, 1));
  if (!pool.selection) {
    return spawn_worker_process(std::move(kind), pool.target, modules);
  }
  // The variables are changed only for the moment of the start; the pool keeps its copy.
  EnvGuard guard;
  // On failure VARNOSET_TRY returns before the start, and the guard's scope end restores the
  // variables either way.
  VARNOSET_TRY(set_selection_env(guard, *pool.selection));
  return spawn_worker_process(std::move(kind), pool.target, modules);
}

// The modules file of the pool: the run's test modules and the batch's own files, which the pool
// collects as pytest would before it is ready.
Result<TempFileGuard, WorkerError> write_pool_modules(const SubInterpWorker& pool,
                                                      std::span<const CollectedItem> items) {
  // The batch's items come first, then each run module as an item whose node id is the module path
  // itself.
  std::vector<CollectedItem> files(items.begin(), items.end());
  for (const std::string& module : pool.run_modules) {
    files.push_back(CollectedItem{module, module, std::nullopt, Style::Function});
  }
  auto written = write_modules_file(system_temp_dir(), modules_file_text(files));
  if (!written) {
    return unexpected(WorkerError::io(std::move(written).error()));
  }
  return std::move(written).value();
}

// The batch in pytest's order, as the pool's collection gives it (arrange_items).
void arrange_batch(std::vector<CollectedItem>& items, const PytestCollection& collection) {
  // arrange_items is told which ids belong to the batch through this set; the lookup builds a
  // std::string because the set's keys are std::string.
  std::unordered_set<std::string> ids;
  ids.reserve(items.size());
  for (const CollectedItem& item : items) {
    ids.insert(item.node_id);
  }
  arrange_items(
      items, collection, [&](std::string_view id) { return ids.contains(std::string(id)); },
      nullptr, /*whole_run=*/false);
}

}  // namespace

// Example: 5 items, pool_size 2, deadline 1000, grace 10000: rounds = 2 + 1 = 3, product 3000,
// limit 13000 ms.
std::uint64_t subinterp_batch_time_limit_ms(std::size_t items, std::size_t pool_size,
                                            std::uint64_t deadline_ms, std::uint64_t grace_ms) {
  const std::uint64_t size = pool_size == 0 ? 1 : pool_size;
  const std::uint64_t n = items;
  const std::uint64_t rounds = n / size + (n % size != 0 ? 1 : 0);
  std::uint64_t product = kU64Max;
  // Checking deadline_ms == 0 first avoids dividing by zero; otherwise the product is computed
  // only when it cannot overflow, and stays at the maximum when it would.
  if (deadline_ms == 0 || rounds <= kU64Max / deadline_ms) {
    product = rounds * deadline_ms;
  }
  // Adding the grace saturates the same way, so a product already at the maximum stays there.
  return product > kU64Max - grace_ms ? kU64Max : product + grace_ms;
}

// The JSON is built by hand so the keys stay in the order the header gives; the deadline text is
// formatted once and reused for every item.
std::string write_subinterp_batch_request(std::span<const CollectedItem> items,
                                          std::uint64_t deadline_ms, bool touched_files,
                                          std::span<const std::string> run_modules) {
  const std::string deadline = std::to_string(deadline_ms);
  std::string out = "{\"batch\":[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) {
      out += ',';
    }
    first = false;
    out += "{\"deadline_ms\":";
    out += deadline;
    out += ",\"node_id\":";
    append_json_string(out, item.node_id);
    out += ",\"style\":";
    append_json_string(out, style_wire_name(item.style));
    // The key is written only when false, so a batch with default settings carries exactly three
    // keys per item.
    if (!touched_files) {
      out += ",\"touched_files\":false";
    }
    out += '}';
  }
  out += ']';
  if (!run_modules.empty()) {
    out += ",\"modules\":[";
    for (std::size_t i = 0; i < run_modules.size(); ++i) {
      if (i != 0) {
        out += ',';
      }
      append_json_string(out, run_modules[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

// The string_view keys point into `items`, which outlives the set. Example: ids a, b, a give a, b,
// with the first a kept.
std::vector<CollectedItem> distinct_batch_items(std::span<const CollectedItem> items) {
  std::vector<CollectedItem> out;
  out.reserve(items.size());
  std::unordered_set<std::string_view> seen;
  for (const auto& item : items) {
    if (seen.insert(item.node_id).second) {
      out.push_back(item);
    }
  }
  return out;
}

Result<SubinterpBatch, WorkerError> subinterp_batch_results(const JsonValue& answer,
                                                            std::span<const CollectedItem> items) {
  const JsonValue* results = answer.is_object() ? answer.find("results") : nullptr;
  if (results == nullptr || !results->is_array()) {
    return unexpected(WorkerError::protocol("subinterp response missing `results`"));
  }
  // insert_or_assign lets a later response for the same node id replace an earlier one.
  std::unordered_map<std::string, ExecResponse> by_id;
  for (const auto& element : results->items) {
    auto response = exec_response_from_value(element);
    if (!response) {
      // A malformed element counts as no answer for its item.
      continue;
    }
    // The id is copied out before the response is moved into the map as the value.
    std::string id = response->node_id;
    by_id.insert_or_assign(std::move(id), std::move(*response));
  }
  SubinterpBatch batch;
  // A "refused" that is not a string list leaves refused_modules empty rather than failing the
  // batch.
  if (const JsonValue* refused = answer.find("refused"); refused != nullptr) {
    if (auto modules = json_string_list(*refused)) {
      batch.refused_modules = std::move(*modules);
    }
  }
  std::vector<TestResult>& out = batch.results;
  out.reserve(items.size());
  for (const auto& item : items) {
    auto response = by_id.find(item.node_id);
    if (response == by_id.end()) {
      out.push_back(lost_item_result(item.node_id, NotRunReason::no_result_returned(),
                                     std::chrono::nanoseconds::zero()));
      continue;
    }
    for (auto& r : exec_response_to_results(std::move(response->second), item.node_id,
                                            std::chrono::nanoseconds::zero())) {
      out.push_back(std::move(r));
    }
    // Erasing the consumed entry drops its moved-from response, so a repeated id in `items` would
    // get the no-result placeholder.
    by_id.erase(response);
  }
  return batch;
}

Result<SubinterpBatch, WorkerError> run_subinterp_batch(const SubInterpWorker& pool,
                                                        std::span<const CollectedItem> all_items) {
  // Everything below, including the modules file and the time limit, works on the distinct items
  // only.
  std::vector<CollectedItem> items = distinct_batch_items(all_items);
  auto modules = write_pool_modules(pool, items);
  if (!modules) {
    return unexpected(std::move(modules).error());
  }
  // `modules` keeps the temporary file alive until this function returns, so it exists while the
  // pool reads it.
  auto process = spawn_pool(pool, modules->path().string());
  if (!process) {
    return unexpected(std::move(process).error());
  }
  auto pipes = process->take_worker_stdout();
  if (!pipes) {
    return unexpected(std::move(pipes).error());
  }
  auto reader =
      spawn_frame_reader(FrameInput(std::move(pipes->second)), kSubinterpReaderThreadName);
  if (!reader) {
    return unexpected(std::move(reader).error());
  }
  // From here on every return goes through PoolProcess's destructor, which closes and reaps the
  // pool.
  PoolProcess live(std::move(*process), std::move(*reader), std::move(pipes->first));

  // The pool collects the run's test files before it is ready, which takes as long as it takes
  // while it makes progress; an interpreter that never starts the worker fails the run.
  const char* name = live.process.kind().display_name();
  const ReadyWait wait = pool.ready_wait.value_or(ready_wait_for(pool.target, true));
  auto ready = recv_ready_frame(live.reader, &wait, name);
  if (!ready) {
    // Marked so the destructor kills the silent pool instead of waiting for it to exit.
    live.process.mark_kill();
    return unexpected(ready_frame_failure(name, pool.target, std::move(ready).error()));
  }
  // An empty ready result means the stream ended before any ready frame.
  if (!*ready) {
    return unexpected(WorkerError::no_ready_frame(kSubinterpWorkerName));
  }
  if (auto parsed = parse_ready_frame(**ready); !parsed) {
    return unexpected(std::move(parsed).error());
  }
  // Without a reported collection the items keep the order they were given in.
  if (auto collection = parse_pytest_collection(**ready)) {
    arrange_batch(items, *collection);
  }

  const std::uint64_t limit_ms =
      subinterp_batch_time_limit_ms(items.size(), pool.pool_size, pool.deadline_ms, pool.grace_ms);
  const std::chrono::nanoseconds limit = ms_to_nanoseconds(limit_ms);
  VARNOSET_TRY(write_frame(
      live.input.get(), write_subinterp_batch_request(items, pool.deadline_ms, pool.touched_files,
                                                      pool.run_modules)));

  // The limit is computed from the distinct item count, so a repeated node id does not lengthen
  // it.
  auto answer = recv_json_frame(live.reader, limit);
  if (!answer) {
    // Only NoAnswer means the limit passed; every other receive error is returned as it is.
    if (answer.error().kind() != WorkerError::Kind::NoAnswer) {
      return unexpected(std::move(answer).error());
    }
    // A test blocked where the pool could not interrupt it. What the pool finished is lost with
    // it: the answer comes whole or not at all.
    live.process.mark_kill();
    SubinterpBatch lost;
    lost.results.reserve(items.size());
    for (const auto& item : items) {
      lost.results.push_back(lost_item_result(item.node_id, NotRunReason::pool_timed_out(limit),
                                              std::chrono::nanoseconds::zero()));
    }
    return lost;
  }
  // The stream ended before the answer arrived.
  if (!*answer) {
    return unexpected(WorkerError::closed_mid_run(kSubinterpWorkerName));
  }
  return subinterp_batch_results(**answer, items);
}

}  // namespace varnoset::core
