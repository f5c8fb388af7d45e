// Lanes are the parallel part of a run: one thread per lane, each building its own worker and then
// taking batches from one shared queue until it is empty, stamping every result with where and
// when it ran. Fast lanes take more batches, so the load balances itself. The run loop owns the
// queue's contents until run_lanes takes them over; each worker lives and dies on its lane thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/base/result.h"
#include "engine/core/model/node_id.h"
#include "engine/core/model/test_result.h"
#include "engine/core/model/worker_error.h"
#include "engine/core/run/executor.h"
#include "engine/core/run/memory_budget.h"
#include "engine/core/run/scheduler.h"
#include "engine/core/workers/worker.h"

namespace varnoset::core {

// The items one worker runs in one call.
using Batch = std::vector<CollectedItem>;

// The detail of a test that was queued but never run because every lane had stopped.
extern const char* const kNoWorkerLeftDetail;

// The batch of the next unit, walking `units` from the last one towards the first: `remaining`
// counts the units not yet walked and goes down. A unit's items are taken out of `items_by_id` in
// the unit's order; ids no longer in the map are skipped, and so is a unit that yields nothing.
// Nothing when every unit has been walked.
std::optional<Batch> next_unit_items(std::span<const Unit> units, std::size_t& remaining,
                                     std::unordered_map<std::string, CollectedItem>& items_by_id);

// All batches in the order next_unit_items yields them: the batch of unit 0 ends the list and is
// the first one the lanes take.
std::vector<Batch> unit_batches(std::span<const Unit> units,
                                std::unordered_map<std::string, CollectedItem>& items_by_id);

// Reports a worker's session teardown failure on the test it names among `results`, the results of
// that worker in the order it ran them: the last one with that id, else (an id the lane does not
// know) the last of them; nothing when there is none (add_teardown_failure).
void apply_session_end(std::span<TestResult> results, const SessionEnd& end);

// The executor's factories for lanes 0 .. count - 1, in that order. On the first error the
// factories already claimed are released and the error returned.
Result<std::vector<WorkerFactory>, EngineError> claim_lane_workers(
    Executor& executor, const std::filesystem::path& modules_file, unsigned count);

// Runs `batches` (taken from the end) on one lane per factory and returns every lane's results,
// lane 0's first. The first lane (in lane order) that failed decides the run's error, and then no
// result is returned. Batches still queued when every lane has stopped (all workers lost) get an
// error result per item with kNoWorkerLeftDetail, so no test silently vanishes.
//
// A lane whose queue is empty ends its worker's session (Worker::end_session) before the worker
// goes, and a failure there lands on the last test that worker ran (apply_session_end), as pytest
// reports it on the last test of its process.
//
// With a `refill`, a lane whose worker is lost or retires gets a fresh worker and goes on: the
// items of a batch that never started run on it (after a lost worker only once: if that one is
// lost too, the "not run: the worker was lost at ..." results stand for what is left). Without
// one, a lane stops with its lost worker and the others take what is queued.
// A lane that throws leaves a note ("lane N failed: ...") in `notes` when given.
// With `failures` (the budget the run's workers count into), no lane takes a batch once it is
// spent; the items never started then have no result, and the budget counts them (halted).
//
// `late_collection`, when given, is every item of a run whose workers collect the test files
// themselves (nothing collected ahead of the lanes): the first worker that reports its collection
// adds the tests of files the scan cannot know (a conftest's own collector) as batches of their
// own, once for the run.
//
// `package_root`, when not empty, is the folder the items' paths are relative to: a lane that ran a
// module of a package then takes what is queued of that package first (pick_next_batch), so that
// it never comes back to a package it left.
Result<std::vector<TestResult>, EngineError> run_lanes(
    std::vector<WorkerFactory> factories, std::vector<Batch> batches,
    const MemoryReader& memory = ProcMemoryReader(), const WorkerRefill& refill = {},
    std::vector<std::string>* notes = nullptr, FailureBudget* failures = nullptr,
    std::shared_ptr<const RunItems> late_collection = nullptr,
    const std::filesystem::path& package_root = {});

}  // namespace varnoset::core
