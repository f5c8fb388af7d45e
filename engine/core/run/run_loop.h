// The run loop runs a list of collected tests end to end: the isolation tier's executor runs what
// it runs by itself, the rest is packed into units (heaviest first), the modules file is written,
// the executor starts workers and hands out one per lane, and the lanes run the units in parallel.
// Each run owns its executor, schedule, modules file and lanes; none of them outlives it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/core/base/result.h"
#include "engine/core/model/node_id.h"
#include "engine/core/model/run_config.h"
#include "engine/core/model/test_result.h"
#include "engine/core/model/worker_error.h"
#include "engine/core/run/executor.h"
#include "engine/core/run/memory_budget.h"
#include "engine/core/run/scheduler.h"
#include "engine/core/workers/worker.h"
#include "engine/core/workers/worker_process.h"

namespace varnoset::core {

class WarmPool;

struct RunOutcome {
  // The tier's own results first, then the lanes' results in lane order.
  std::vector<TestResult> results;
  // Texts gathered during the run (such as the memory budget's note); the caller shows them.
  std::vector<std::string> notes;
};

// Recorded durations (microseconds) ordered by node id, so the keys of one test are one range.
using OrderedDurations = std::map<std::string, std::uint64_t, std::less<>>;

OrderedDurations order_durations(const std::unordered_map<std::string, std::uint64_t>& durations);

// The weight of a test: the sum of the recorded durations of its id and of every id that extends
// it with "[" (a parameter set) or ":" (a child), saturating; 1 when that sum is 0.
std::uint64_t test_weight(std::string_view node_id, const OrderedDurations& durations);
// The same, leaving out the ids that a more specific item of the run reports (`is_item`): a file's
// whole-file item weighs only the tests the scan did not see, not the whole file again.
std::uint64_t test_weight(std::string_view node_id, const OrderedDurations& durations,
                          const std::function<bool(std::string_view)>& is_item);

// One ScheduleItem per item, in their order: the node id, its file part and its weight.
std::vector<ScheduleItem> schedule_items(std::span<const CollectedItem> items,
                                         const OrderedDurations& durations);

// Puts each group of modules pytest interleaves (interleaved_file_groups: a session fixture's
// parameters) under one module text, so that one worker runs them together in pytest's order and
// sets each parameter up once. A group heavier than a lane's fair share (with the locality
// scheduler's factor) stays apart: a hook that sorts the whole run across modules would otherwise
// leave one lane to run it all. A group that weighs at most `floor` stays together whatever its
// share: splitting it would save no time worth the order pytest runs it in (a run with recorded
// durations passes kInterleavedFloorUs; their noise alone can lift a group of quick tests over a
// small run's share).
void keep_interleaved_modules_together(std::vector<ScheduleItem>& schedule,
                                       const std::unordered_map<std::string, std::string>& groups,
                                       std::size_t lanes, std::uint64_t floor = 0);

inline constexpr std::uint64_t kInterleavedFloorUs = 1'000'000;

// Puts `units` in the order of their first item in `items` (a run's items, in pytest's order once
// arrange_items has placed them); a unit none of whose ids is among them goes last, in its place.
// One lane gains nothing by running the heaviest modules first, and pytest's order across modules
// is what a module's tests may build on (what another module's test left, a project hook's order).
void follow_item_order(std::vector<Unit>& units, std::span<const CollectedItem> items);

// VARNOSET_MEMORY_LIMIT_MB as a limit: the value trimmed of Unicode white space, then parse_u64;
// absent, not UTF-8, malformed, overflowing or 0 gives no limit.
std::optional<std::uint64_t> parse_memory_limit_mb(std::string_view text);
std::optional<std::uint64_t> memory_limit_from_env();

// The exchange settings of a run: the time limit and optimistic flag of the configuration, and the
// plan's trusted-pure and must-fork sets, copied once and shared by every lane.
ExchangeContext make_exchange_context(const RunConfig& config, const RunPlan& plan);

// The plan's must-fork ids plus every item that reports one of them without being it (a whole-file
// item whose unscanned test asked for a fork asks for it too).
NodeIdSet must_fork_for_items(const NodeIdSet& must_fork, std::span<const CollectedItem> items);

// The run loop's core over an executor already built for this run: steps from run_in_tier to the
// drained lanes. The executor is released before the modules file is removed, on every path.
// `memory` reads the lane workers' resident sizes. With `failures` (the budget of the executor's
// exchange context), nothing more starts once it is spent. `root`, the project root the items'
// paths are relative to, lets each lane finish a package before it leaves it (run_lanes).
Result<RunOutcome, EngineError> run_with_executor(std::unique_ptr<Executor> executor,
                                                  std::vector<CollectedItem> items,
                                                  const RunConfig& config, const RunPlan& plan,
                                                  const MemoryReader& memory = ProcMemoryReader(),
                                                  FailureBudget* failures = nullptr,
                                                  const std::filesystem::path& root = {});

// The note of a run that stopped after its failures: how many, and how many tests never started.
std::string max_failures_note(const FailureBudget& failures);

// The core: builds the executor of `strategy` (lending it `borrowed_pool`, which may be null and
// stays the caller's) and runs `items` on it. The daemon's run path calls this with its pool.
Result<RunOutcome, EngineError> run_core(Strategy strategy, const WorkerLaunch& launch,
                                         std::vector<CollectedItem> items, const RunConfig& config,
                                         const RunPlan& plan, WarmPool* borrowed_pool);

// The client's in-process run: the core with the strategy of `config` and no lent pool (with
// shared import on, the fork tier starts a warm pool parent of its own for this run). An empty
// item list returns at once without building an executor. Notes come back for the caller to show.
Result<RunOutcome, EngineError> run_with(const std::string& python, const std::string& shim,
                                         const std::string& root, std::vector<CollectedItem> items,
                                         const RunConfig& config, const RunPlan& plan);

}  // namespace varnoset::core
