/*
 * Drives one run from start to end. The executor's tier runs its own share first, and the failure
 * budget may stop the rest. The remaining items' file names go into a temporary modules file from
 * which the executor imports the project, and a collection from that import rearranges the items.
 * What is left is weighed by recorded durations, grouped into units by the configured scheduler,
 * turned into batches and run on lanes of spawned workers. The weight helpers rely on
 * OrderedDurations keeping keys sorted, so a test's id and every id extending it form one range
 * that starts at lower_bound.
 */
#include "engine/core/run/run_loop.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "engine/core/base/phase_timer.h"
#include "engine/core/base/text.h"
#include "engine/core/base/utf8.h"
#include "engine/core/model/collection_order.h"
#include "engine/core/run/executor.h"
#include "engine/core/run/lane.h"
#include "engine/core/run/locality_scheduler.h"
#include "engine/core/sys/temp_file_guard.h"
#include "engine/core/workers/modules_file.h"

namespace varnoset::core {

OrderedDurations order_durations(const std::unordered_map<std::string, std::uint64_t>& durations) {
  return OrderedDurations(durations.begin(), durations.end());
}

std::uint64_t test_weight(std::string_view node_id, const OrderedDurations& durations) {
  return test_weight(node_id, durations, [](std::string_view) { return false; });
}

std::uint64_t test_weight(std::string_view node_id, const OrderedDurations& durations,
                          const std::function<bool(std::string_view)>& is_item) {
  std::uint64_t sum = 0;
  // The range holds every key that starts with node_id, including ids that only share a prefix:
  // "t.py::test_ab" lies in the range of "t.py::test_a", and the next check drops it because 'b'
  // is neither '[' nor ':'.
  for (auto it = durations.lower_bound(node_id);
       it != durations.end() && starts_with(it->first, node_id); ++it) {
    const std::string_view key = it->first;
    if (key.size() != node_id.size() && key[node_id.size()] != '[' && key[node_id.size()] != ':') {
      continue;
    }
    // An extended key whose owning run item, as owning_item finds it, is longer than node_id
    // belongs to that more specific item and is left to its weight.
    if (key.size() != node_id.size()) {
      auto owner = owning_item(key, is_item);
      if (owner && owner->size() > node_id.size()) {
        continue;
      }
    }
    sum = add_weight(sum, it->second);
  }
  // A test with no recorded time, or only zero durations, still weighs 1, so no item is weightless
  // for the scheduler.
  return sum == 0 ? 1 : sum;
}

std::vector<ScheduleItem> schedule_items(std::span<const CollectedItem> items,
                                         const OrderedDurations& durations) {
  NodeIdSet ids;
  ids.reserve(items.size());
  for (const CollectedItem& item : items) {
    ids.insert(item.node_id);
  }
  auto is_item = [&](std::string_view id) { return ids.contains(std::string(id)); };
  std::vector<ScheduleItem> out;
  out.reserve(items.size());
  for (const CollectedItem& item : items) {
    out.push_back(ScheduleItem{item.node_id, std::string(node_id_file_part(item.node_id)),
                               test_weight(item.node_id, durations, is_item)});
  }
  return out;
}

NodeIdSet must_fork_for_items(const NodeIdSet& must_fork, std::span<const CollectedItem> items) {
  // Starts from the plan's set, so ids are only ever added, never removed.
  NodeIdSet out = must_fork;
  if (must_fork.empty()) {
    return out;
  }
  NodeIdSet ids;
  ids.reserve(items.size());
  for (const CollectedItem& item : items) {
    ids.insert(item.node_id);
  }
  auto is_item = [&](std::string_view id) { return ids.contains(std::string(id)); };
  for (const std::string& key : must_fork) {
    // Only a strictly shorter owner is added; a key that is itself an item adds nothing new.
    if (auto owner = owning_item(key, is_item); owner && owner->size() < key.size()) {
      out.insert(std::string(*owner));
    }
  }
  return out;
}

void keep_interleaved_modules_together(std::vector<ScheduleItem>& schedule,
                                       const std::unordered_map<std::string, std::string>& groups,
                                       std::size_t lanes, std::uint64_t floor) {
  if (groups.empty()) {
    return;
  }
  // Group weights and the total are summed over the whole schedule before any module is renamed,
  // so renaming cannot change either.
  std::unordered_map<std::string_view, std::uint64_t> group_weight;
  std::uint64_t total = 0;
  for (const ScheduleItem& item : schedule) {
    total = add_weight(total, item.weight);
    if (auto group = groups.find(item.module); group != groups.end()) {
      auto& weight = group_weight[group->second];
      weight = add_weight(weight, item.weight);
    }
  }
  // A lane's fair share times the locality factor: a total of 8 s over 4 lanes is 2 s before the
  // factor. Taking the max with 1 keeps zero lanes from dividing by zero.
  const std::uint64_t most = saturating_u64(static_cast<double>(total) /
                                            static_cast<double>(std::max<std::size_t>(lanes, 1)) *
                                            LocalityScheduler::kDefaultFactor);
  for (ScheduleItem& item : schedule) {
    auto group = groups.find(item.module);
    // A group joins under one name when there is at most one lane, when it fits the share, or when
    // it weighs no more than the floor. Otherwise its modules keep their own names.
    if (group != groups.end() && (lanes <= 1 || group_weight[group->second] <= most ||
                                  group_weight[group->second] <= floor)) {
      item.module = group->second;
    }
  }
}

void follow_item_order(std::vector<Unit>& units, std::span<const CollectedItem> items) {
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // try_emplace keeps the first position of a repeated node id.
    position.try_emplace(items[i].node_id, i);
  }
  const auto order = order_by_first_test(units.size(), [&](std::size_t i) {
    // A unit with none of its ids among `items` keeps SIZE_MAX as its key.
    std::size_t out = SIZE_MAX;
    for (const std::string& id : units[i].node_ids) {
      if (auto at = position.find(id); at != position.end()) {
        out = std::min(out, at->second);
      }
    }
    return out;
  });
  std::vector<Unit> ordered;
  ordered.reserve(units.size());
  for (const std::size_t index : order) {
    ordered.push_back(std::move(units[index]));
    // Indices are renumbered so each unit's index again equals its position.
    ordered.back().index = ordered.size() - 1;
  }
  units = std::move(ordered);
}

std::optional<std::uint64_t> parse_memory_limit_mb(std::string_view text) {
  if (!is_valid_utf8(text)) {
    return std::nullopt;
  }
  auto value = parse_u64(trim_white_space(text));
  // Zero is refused along with unparsable text, so a limit of 0 means no limit rather than a limit
  // of nothing.
  if (!value || *value == 0) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint64_t> memory_limit_from_env() {
  const char* value = std::getenv("VARNOSET_MEMORY_LIMIT_MB");
  if (value == nullptr) {
    return std::nullopt;
  }
  return parse_memory_limit_mb(value);
}

Result<RunOutcome, EngineError> run_with_executor(std::unique_ptr<Executor> executor_in,
                                                  std::vector<CollectedItem> items,
                                                  const RunConfig& config, const RunPlan& plan,
                                                  const MemoryReader& memory,
                                                  FailureBudget* failures,
                                                  const std::filesystem::path& root) {
  // Declared before the executor so that it is destroyed after it: the executor (and the warm pool
  // parent it may own) goes first, then the modules file its workers were told about.
  std::optional<TempFileGuard> modules;
  std::unique_ptr<Executor> executor = std::move(executor_in);

  PhaseTimer timer("varnoset", "run_with");
  RunOutcome outcome;
  // A scan that found nothing is no empty run: a conftest's own collector (YAML files) may make
  // every test there is, and only pytest's collection in the workers can say.
  const bool only_collection = items.empty() && plan.run_foreign_files;
  auto tier = executor->run_in_tier(std::move(items), outcome.notes);
  if (!tier.has_value()) {
    return unexpected(std::move(tier).error());
  }
  timer.mark("claim");
  outcome.results = std::move(tier->results);
  std::vector<CollectedItem> left = std::move(tier->left);
  // The note appears only when the tier produced results, since only then did modules run outside
  // the limit.
  if (failures != nullptr && !outcome.results.empty()) {
    outcome.notes.push_back(format(
        "the sub-interpreter tier runs its modules whole: the project's -x/--maxfail={} stops only "
        "the tests left to the lanes",
        failures->limit()));
  }
  if (failures != nullptr) {
    failures->count(outcome.results);
    // Once the budget is spent, the items left count as halted and are dropped, so the run ends at
    // the next check unless only collection remains.
    if (failures->spent()) {
      failures->halt(left.size());
      left.clear();
    }
  }
  if (left.empty() && !only_collection) {
    return outcome;
  }

  // The modules file names files only, which the expansion below keeps: it is written first, so
  // that the process importing the project for every lane can start from it.
  auto written = write_modules_file(system_temp_dir(), modules_file_text(left));
  if (!written.has_value()) {
    return unexpected(EngineError(WorkerError::io(std::move(written).error())));
  }
  modules.emplace(std::move(written).value());
  // The path is copied so that later steps can pass it along while `modules` keeps owning the
  // guard.
  const std::filesystem::path modules_path = modules->path();
  timer.mark("modules file");
  auto imported = executor->import_project(modules_path);
  if (!imported.has_value()) {
    return unexpected(std::move(imported).error());
  }
  // A null collection means the import collected nothing ahead. That decides whether items are
  // rearranged here and whether the lanes must learn the items from the workers.
  const bool collected_ahead = *imported != nullptr;
  if (const std::shared_ptr<const PytestCollection>& collection = *imported) {
    // pytest's collection is the truth the scan guessed at: every test it names runs, under its
    // id, in its order within each module (the scheduler still places the modules).
    NodeIdSet scanned(plan.answered.begin(), plan.answered.end());
    scanned.reserve(left.size() + plan.answered.size());
    for (const CollectedItem& item : left) {
      scanned.insert(item.node_id);
    }
    arrange_items(
        left, *collection, [&](std::string_view id) { return scanned.contains(std::string(id)); },
        &plan.learned_files, plan.run_foreign_files);
  }
  // The tests answered apart count as items of the run: nothing adds them to it again.
  auto run_items = std::make_shared<RunItems>();
  run_items->ids.reserve(left.size() + plan.answered.size());
  run_items->ids.insert(plan.answered.begin(), plan.answered.end());
  for (const CollectedItem& item : left) {
    run_items->ids.insert(item.node_id);
  }
  run_items->learned_files = plan.learned_files;
  executor->set_run_items(run_items);
  // Without a process that collected ahead, only the workers know pytest's collection.
  std::shared_ptr<const RunItems> late_collection;
  // Only a foreign-file run without a collection ahead hands run_items to the lanes as
  // late_collection.
  if (!collected_ahead && plan.run_foreign_files) {
    late_collection = run_items;
  }
  timer.mark("import project");
  if (left.empty() && !late_collection) {
    return outcome;
  }

  // Between 1 and the number of items left: 8 workers with 3 items give 3 lanes, 0 workers with 3
  // items give 1, and no items give 0.
  std::size_t lanes = std::min<std::size_t>(std::max(config.workers, 1U), left.size());
  std::vector<ScheduleItem> schedule = schedule_items(left, order_durations(plan.durations_us));
  if (collected_ahead) {
    keep_interleaved_modules_together(schedule, interleaved_file_groups(**imported), lanes,
                                      plan.durations_us.empty() ? 0 : kInterleavedFloorUs);
  }
  std::vector<Unit> units = make_scheduler(config.scheduler)
                                ->make_units(ScheduleInput{schedule, lanes, config.shard_modules});
  if (lanes <= 1) {
    // One lane: the whole run in pytest's order (the scan's when no process collected ahead).
    follow_item_order(units, left);
  }
  std::unordered_map<std::string, CollectedItem> by_id;
  by_id.reserve(left.size());
  for (CollectedItem& item : left) {
    // A later item with the same node id replaces an earlier one.
    by_id.insert_or_assign(item.node_id, std::move(item));
  }
  left.clear();
  std::vector<Batch> batches = unit_batches(units, by_id);
  timer.mark("units (scheduler)");
  if (batches.empty() && late_collection) {
    // Nothing but what the first worker's collection finds: one lane starts it (an empty batch).
    batches.emplace_back();
    lanes = 1;
  }
  if (batches.empty()) {
    return outcome;
  }
  // Never more lanes than batches, so no worker is spawned idle: 3 lanes and 2 batches spawn 2.
  lanes = std::min(lanes, batches.size());

  auto spawned = executor->spawn_workers(static_cast<unsigned>(lanes), modules_path, outcome.notes);
  if (!spawned.has_value()) {
    return unexpected(std::move(spawned).error());
  }
  timer.mark("prepare (spawn)");
  auto factories = claim_lane_workers(*executor, modules_path, *spawned);
  if (!factories.has_value()) {
    return unexpected(std::move(factories).error());
  }
  timer.mark("lanes");
  const WorkerRefill refill = executor->refill(modules_path);
  // One lane follows pytest's order as it is: where it leaves a package and comes back, pytest sets
  // the package's fixtures up again too.
  auto lane_results =
      run_lanes(std::move(factories).value(), std::move(batches), memory, refill, &outcome.notes,
                failures, std::move(late_collection), lanes <= 1 ? std::filesystem::path() : root);
  if (!lane_results.has_value()) {
    return unexpected(std::move(lane_results).error());
  }
  // Lane results are appended after the tier's, which outcome.results already holds.
  for (TestResult& r : *lane_results) {
    outcome.results.push_back(std::move(r));
  }
  timer.mark("drain");
  return outcome;
}

std::string max_failures_note(const FailureBudget& failures) {
  // The plural "s" follows each count, as in "1 failure" or "2 failures".
  return format(
      "stopped after {} failure{} as the project's -x/--maxfail={} asks: {} test{} not run (tests "
      "already running finished)",
      failures.failures(), failures.failures() == 1 ? "" : "s", failures.limit(), failures.halted(),
      failures.halted() == 1 ? "" : "s");
}

ExchangeContext make_exchange_context(const RunConfig& config, const RunPlan& plan) {
  ExchangeContext context = exchange_context_new(config.timeout_ms);
  // Only a positive max_failures creates a budget.
  if (config.max_failures > 0) {
    context.failures = std::make_shared<FailureBudget>(config.max_failures);
  }
  context.optimistic = config.optimistic;
  context.touched_files = config.touched_files;
  context.trusted_pure = std::make_shared<const NodeIdSet>(plan.trusted_pure);
  context.must_fork = std::make_shared<const NodeIdSet>(plan.must_fork);
  return context;
}

Result<RunOutcome, EngineError> run_core(Strategy strategy, const WorkerLaunch& launch,
                                         std::vector<CollectedItem> items, const RunConfig& config,
                                         const RunPlan& plan, WarmPool* borrowed_pool) {
  ExchangeContext context = make_exchange_context(config, plan);
  // Replaces the plan's own must-fork set, copied by make_exchange_context, with that set widened
  // by this run's items.
  context.must_fork = std::make_shared<const NodeIdSet>(must_fork_for_items(plan.must_fork, items));
  // A separate reference keeps the budget readable after the executor, which received the context,
  // has been destroyed.
  std::shared_ptr<FailureBudget> failures = context.failures;
  auto executor = select_executor(strategy, launch, config, std::move(context), borrowed_pool);
  if (!executor.has_value()) {
    return unexpected(std::move(executor).error());
  }
  auto outcome = run_with_executor(std::move(executor).value(), std::move(items), config, plan,
                                   ProcMemoryReader(), failures.get(), launch.root);
  // The note is added only to a successful outcome, and only when some tests were actually halted.
  if (outcome && failures != nullptr && failures->halted() > 0) {
    outcome->notes.push_back(max_failures_note(*failures));
  }
  return outcome;
}

Result<RunOutcome, EngineError> run_with(const std::string& python, const std::string& shim,
                                         const std::string& root, std::vector<CollectedItem> items,
                                         const RunConfig& config, const RunPlan& plan) {
  // Returns before any launch or executor is built. A foreign-file run goes on with no items,
  // since the workers' collection may still find tests.
  if (items.empty() && !plan.run_foreign_files) {
    return RunOutcome{};
  }
  WorkerLaunch launch = worker_launch_new(python, shim, root);
  // The project import gets the same time limit as the run's tests.
  launch.import_deadline_ms = config.timeout_ms;
  return run_core(config.strategy, launch, std::move(items), config, plan, nullptr);
}

}  // namespace varnoset::core
