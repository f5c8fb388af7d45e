// The sub-interpreter pool: one short-lived worker process ("--subinterp --pool-size N") that runs
// one batch of tests from modules found safe in sub-interpreters, N side by side, and answers the
// whole batch with one frame. run_subinterp_batch owns the process for exactly that batch. Before
// it is ready the pool collects the run's test files with pytest, as each of its sub-interpreters
// will, and reports that collection: the batch is put in pytest's order before it is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/base/result.h"
#include "engine/core/json/json_record.h"
#include "engine/core/model/node_id.h"
#include "engine/core/model/run_config.h"
#include "engine/core/model/test_result.h"
#include "engine/core/model/worker_error.h"
#include "engine/core/workers/worker_process.h"

namespace varnoset::core {

// The worker name error texts give the pool.
inline constexpr const char* kSubinterpWorkerName = "subinterp";
// What the answer to a batch may take beyond the batch's own share of per-test deadlines.
inline constexpr std::uint64_t kPoolGraceMs = 10000;

struct SubInterpWorker {
  // Sub-interpreters run side by side; at least 1.
  std::size_t pool_size = 1;
  // Interpreter, worker script and project root of the pool process.
  WorkerLaunch target;
  // The per-test deadline sent with every item.
  std::uint64_t deadline_ms = 60000;
  // The run's -k / -m / --strict-markers for the pool process's environment, set and removed as
  // the run loop does for its workers, so the pool selects what the fork tier would. Absent: the
  // pool inherits the environment as it is.
  std::optional<PoolSelection> selection;
  std::uint64_t grace_ms = kPoolGraceMs;
  // False: every item asks the pool to leave out the files its tests touched.
  bool touched_files = true;
  // The test modules of the whole run, the batch's own among them: each of the pool's
  // sub-interpreters imports them all before its first test, as pytest's collection would, since a
  // test may build on what another module registers when it is imported.
  std::vector<std::string> run_modules;
  // How long the pool may keep silent before its ready frame; absent: ready_wait_for(target), with
  // a long warm-up reported on stderr.
  std::optional<ReadyWait> ready_wait;
};

// What the pool answered for a batch.
struct SubinterpBatch {
  // In item order.
  std::vector<TestResult> results;
  // The modules whose tests met a refusal of the sub-interpreter (a thread, a fork, a subprocess, a
  // signal handler, an extension module), caught or not: the pool ran them again outside one, and
  // they are no longer safe.
  std::vector<std::string> refused_modules;
};

// The answer's time limit: ceil(items / pool size) x deadline + grace, the pool size taken as at
// least 1; saturates at the largest u64 instead of overflowing.
std::uint64_t subinterp_batch_time_limit_ms(std::size_t items, std::size_t pool_size,
                                            std::uint64_t deadline_ms,
                                            std::uint64_t grace_ms = kPoolGraceMs);

// The batch frame's body: {"batch":[{"deadline_ms":..,"node_id":..,"style":..},...]}, each item
// ending with "touched_files":false when `touched_files` is false (the keys stay in byte order),
// then "modules":[...] with `run_modules` when there are any.
std::string write_subinterp_batch_request(std::span<const CollectedItem> items,
                                          std::uint64_t deadline_ms, bool touched_files = true,
                                          std::span<const std::string> run_modules = {});

// The batch's items with every node id kept once (its first item), in order. A test function
// redefined in one file is collected twice but is one test to the pool.
std::vector<CollectedItem> distinct_batch_items(std::span<const CollectedItem> items);

// The results of `items` (distinct node ids) from the pool's answer: Protocol "subinterp response
// missing `results`" unless it is an object whose "results" is an array; otherwise, in item order,
// the results of the item's response (a later response for one node id wins; elements that are no
// ExecResponse and responses for ids outside the batch are dropped) or, when there is none, the
// error result "no result returned by subinterp pool". Durations are the responses' own. The
// answer's "refused" (an array of module names; anything else is none) gives refused_modules.
Result<SubinterpBatch, WorkerError> subinterp_batch_results(const JsonValue& answer,
                                                            std::span<const CollectedItem> items);

// Runs `items` (not empty) in a new pool process and closes it. Launch, handshake, write and answer
// errors are returned; a pool silent past its ready wait is killed and fails naming the
// interpreter. An answer that does not come within the time limit is no error: the pool is killed
// and every item gets the (VNS-104) error result. A node id given twice runs once. When the pool's
// ready frame reports pytest's collection (of `run_modules` and the items' files, which it is given
// in a modules file), the items follow it as arrange_items makes a batch follow it: within a
// module, pytest's order after its fixture reordering and the project's hooks. The results carry no
// lane stamps.
Result<SubinterpBatch, WorkerError> run_subinterp_batch(const SubInterpWorker& pool,
                                                        std::span<const CollectedItem> items);

}  // namespace varnoset::core
