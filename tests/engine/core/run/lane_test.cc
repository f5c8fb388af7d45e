/*
 * Tests for run_lanes and its helpers, driven by fake workers. Batches are taken from the end of
 * the queue and numbered as units, each lane runs them on a worker made by its factory, and
 * results come back ordered by unit and stamped with worker index, unit, timings and peak RSS. A
 * Script struct is shared by reference between a test and its FakeWorker, so the test can see what
 * ran and order lanes with promises. CuttingWorker ends a batch early to exercise refills and
 * session ends, and FakeExecutor checks how claim_lane_workers asks an executor for one factory
 * per lane.
 */
#include "engine/core/run/lane.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace varnoset::core {
namespace {

// The path is derived from the node id, so tests that rely on package layout only need to choose
// ids.
CollectedItem item(const std::string& id) {
  CollectedItem it;
  it.node_id = id;
  it.path = std::string(node_id_file_part(id));
  return it;
}

// Items keep the order the ids are given in.
Batch batch_of(std::initializer_list<const char*> ids) {
  Batch b;
  for (const char* id : ids) {
    b.push_back(item(id));
  }
  return b;
}

// How a fake worker behaves; shared by the test and the worker so the test can see what ran.
struct Script {
  // Returned by pid(); nullopt means no RSS lookup can be made.
  std::optional<std::uint32_t> pid;
  int lost_after_batches = -1;  // is_lost turns true after this many batches
  int fail_on_batch = -1;       // run_batch fails on this batch (0-based)
  // On this batch run_batch throws std::runtime_error("boom") instead of returning.
  int throw_on_batch = -1;
  std::promise<void>* after_first_batch = nullptr;  // fulfilled once the first batch ran
  // Fulfilled at the start of batch 0, before any scripted failure or throw, so another lane
  // waiting on it knows this lane is inside its first batch.
  std::promise<void>* first_batch_started = nullptr;
  // Counts every call, including ones that fail or throw, because the increment happens first.
  int batches_run = 0;
  // Set by the destructor, so a test can check that the lane destroyed its worker.
  bool destroyed = false;
};

// Passes every item of a batch unless its Script says to fail, throw or turn lost.
class FakeWorker final : public Worker {
 public:
  explicit FakeWorker(Script& script) : script_(script) {}
  ~FakeWorker() override { script_.destroyed = true; }

  Result<std::vector<TestResult>, WorkerError> run_batch(
      std::span<const CollectedItem> items) override {
    // Post-increment gives the 0-based index of this call, and is_lost already sees the new count
    // afterwards.
    const int n = script_.batches_run++;
    if (n == 0 && script_.first_batch_started != nullptr) {
      script_.first_batch_started->set_value();
    }
    // Failure is checked before the throw, so a Script that sets both on the same batch only
    // fails.
    if (n == script_.fail_on_batch) {
      return unexpected(WorkerError::closed_mid_run("shim"));
    }
    if (n == script_.throw_on_batch) {
      throw std::runtime_error("boom");
    }
    std::vector<TestResult> out;
    for (const CollectedItem& it : items) {
      TestResult r;
      r.node_id = it.node_id;
      r.outcome = Outcome::Passed;
      out.push_back(r);
    }
    // Reached only on the success path, and only for batch 0, so the promise is set at most once.
    if (n == 0 && script_.after_first_batch != nullptr) {
      script_.after_first_batch->set_value();
    }
    return out;
  }
  // With lost_after_batches = 1 this turns true right after the first call, so the lane stops
  // after one batch; -1 never turns true.
  bool is_lost() const override {
    return script_.lost_after_batches >= 0 && script_.batches_run >= script_.lost_after_batches;
  }
  std::optional<std::uint32_t> pid() const override { return script_.pid; }

 private:
  Script& script_;
};

// The script is captured by reference, while the error and the future pointer are copied. When
// wait_for is given, the factory call blocks until that future is ready, which orders when lanes
// start. The future must outlive the run.
WorkerFactory fake_factory(Script& script, std::optional<WorkerError> error = std::nullopt,
                           std::future<void>* wait_for = nullptr) {
  return WorkerFactory([&script, error, wait_for]() -> WorkerFactory::Made {
    if (wait_for != nullptr) {
      wait_for->wait();
    }
    if (error) {
      return unexpected(*error);
    }
    return std::unique_ptr<Worker>(std::make_unique<FakeWorker>(script));
  });
}

// A pid missing from rss reads as unreadable, and available memory is always unknown.
class FakeMemory final : public MemoryReader {
 public:
  std::optional<std::uint64_t> vm_rss_bytes(std::uint32_t pid) const override {
    auto it = rss.find(pid);
    return it == rss.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
  }
  std::optional<std::uint64_t> mem_available_bytes() const override { return std::nullopt; }
  std::map<std::uint32_t, std::uint64_t> rss;
};

// One factory per script, each pointing into the vector, so the vector must stay unchanged until
// the run ends.
std::vector<WorkerFactory> factories_for(std::vector<Script>& scripts) {
  std::vector<WorkerFactory> out;
  for (Script& s : scripts) {
    out.push_back(fake_factory(s));
  }
  return out;
}

std::vector<std::string> ids_of(const std::vector<TestResult>& results) {
  std::vector<std::string> ids;
  for (const TestResult& r : results) {
    ids.push_back(r.node_id);
  }
  return ids;
}

// unit_batches goes from the last unit to the first and removes each id from by_id as it takes it.
// Unit 3 takes c.py::w and a.py::x, unit 2 takes only b.py::z, unit 1 finds nothing and makes no
// batch, and unit 0 is left with a.py::y. That gives three batches, and no id appears twice.
TEST(LaneTest, NextUnitItemsWalksUnitsFromTheLast) {
  std::unordered_map<std::string, CollectedItem> by_id;
  for (const char* id : {"a.py::x", "a.py::y", "b.py::z", "c.py::w"}) {
    by_id.emplace(id, item(id));
  }
  const std::vector<Unit> units = {
      {{"a.py::y", "a.py::x"}, 0, 2},
      {{"gone.py::t"}, 1, 1},                // nothing left of it: skipped
      {{"b.py::z", "missing.py::m"}, 2, 2},  // the missing id is skipped
      {{"c.py::w", "a.py::x"}, 3, 2},        // a.py::x is taken here, so unit 0 no longer has it
  };
  const auto batches = unit_batches(units, by_id);
  ASSERT_EQ(batches.size(), 3U);
  EXPECT_EQ(batches[0][0].node_id, "c.py::w");
  EXPECT_EQ(batches[0][1].node_id, "a.py::x");
  EXPECT_EQ(batches[1].size(), 1U);
  EXPECT_EQ(batches[1][0].node_id, "b.py::z");
  ASSERT_EQ(batches[2].size(), 1U);
  EXPECT_EQ(batches[2][0].node_id, "a.py::y");
  // Every item was consumed by some batch.
  EXPECT_TRUE(by_id.empty());
}

TEST(LaneTest, OneLaneTakesUnitsInOrderAndStampsThem) {
  std::vector<Script> scripts(1);
  scripts[0].pid = 42;
  FakeMemory memory;
  // 300 MiB plus 5 bytes: the peak is reported in whole megabytes, so the extra bytes vanish and
  // 300 is expected.
  memory.rss[42] = (300ULL << 20) + 5;
  // The queue is taken from its end: unit 0's batch is last.
  std::vector<Batch> batches = {batch_of({"c.py::1"}), batch_of({"b.py::1", "b.py::2"}),
                                batch_of({"a.py::1"})};
  // Popping from the end makes a.py::1 unit 0, the b batch unit 1 and c.py::1 unit 2, and the
  // results come back in that unit order.
  auto results = run_lanes(factories_for(scripts), std::move(batches), memory);
  ASSERT_TRUE(results.has_value()) << results.error().display();
  ASSERT_EQ(results->size(), 4U);
  const std::uint64_t expected_units[] = {0, 1, 1, 2};
  const char* expected_ids[] = {"a.py::1", "b.py::1", "b.py::2", "c.py::1"};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const TestResult& r = (*results)[i];
    EXPECT_EQ(r.node_id, expected_ids[i]);
    EXPECT_EQ(r.worker, 0U);
    EXPECT_EQ(r.unit, expected_units[i]);
    ASSERT_TRUE(r.unit_started_ms && r.unit_ended_ms);
    EXPECT_LE(*r.unit_started_ms, *r.unit_ended_ms);
    EXPECT_EQ(r.worker_peak_rss_mb, 300U);
  }
  EXPECT_TRUE(scripts[0].destroyed);
}

// The directory makes pkg a package with its own conftest, so running order must keep pkg's two
// tests together.
TEST(LaneTest, ALaneNeverComesBackToAPackageItLeft) {
  // Heaviest first would run pkg/test_a, test_out, pkg/test_b: the package's fixtures would be
  // set up twice on the one worker.
  testing::TempDir dir;
  dir.write("pkg/__init__.py", "");
  dir.write("pkg/conftest.py", "");
  std::vector<Script> scripts(1);
  std::vector<Batch> batches = {batch_of({"pkg/test_b.py::t"}), batch_of({"test_out.py::t"}),
                                batch_of({"pkg/test_a.py::t"})};
  // The defaults are kept for the middle arguments; the last is the directory holding the package
  // files.
  auto results = run_lanes(factories_for(scripts), std::move(batches), FakeMemory(), {}, nullptr,
                           nullptr, nullptr, dir.path());
  ASSERT_TRUE(results.has_value()) << results.error().display();
  EXPECT_EQ(ids_of(*results),
            (std::vector<std::string>{"pkg/test_a.py::t", "pkg/test_b.py::t", "test_out.py::t"}));
}

// Both cases leave the peak unset: with no pid nothing is read, and pid 7 has no entry in rss.
TEST(LaneTest, NoPidOrUnreadableMemoryLeavesPeakAbsent) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {{"no pid", std::nullopt}, {"unreadable VmRSS", 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Script> scripts(1);
    scripts[0].pid = c.pid;
    FakeMemory memory;
    auto results = run_lanes(factories_for(scripts), {batch_of({"a.py::1"})}, memory);
    ASSERT_TRUE(results.has_value());
    EXPECT_FALSE(results->at(0).worker_peak_rss_mb.has_value());
  }
}

// Thirty one-test batches over three lanes. Results must be grouped by lane in ascending order,
// and within a lane the units must rise. Units 0 to 29 must each appear once.
TEST(LaneTest, UnitsAreUniqueAndLaneZeroComesFirst) {
  std::vector<Script> scripts(3);
  std::vector<Batch> batches;
  for (int i = 0; i < 30; ++i) {
    batches.push_back(batch_of({("m" + std::to_string(i) + ".py::t").c_str()}));
  }
  auto results = run_lanes(factories_for(scripts), std::move(batches), FakeMemory());
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 30U);
  std::set<std::uint64_t> units;
  std::uint64_t last_lane = 0;
  std::map<std::uint64_t, std::uint64_t> last_unit_of_lane;
  for (const TestResult& r : *results) {
    units.insert(*r.unit);
    EXPECT_GE(*r.worker, last_lane);  // grouped by lane, in lane order
    last_lane = *r.worker;
    auto [it, fresh] = last_unit_of_lane.emplace(*r.worker, *r.unit);
    if (!fresh) {
      EXPECT_GT(*r.unit, it->second);  // a lane's batches in the order it took them
      it->second = *r.unit;
    }
    // Unit n is the batch at position 29 - n of the queue, i.e. m(29-n).
    EXPECT_EQ(r.node_id, "m" + std::to_string(29 - *r.unit) + ".py::t");
  }
  EXPECT_EQ(units.size(), 30U);
  EXPECT_EQ(*units.rbegin(), 29U);
}

// Lane 0 turns lost after its first batch. Lane 1's factory waits until that batch ran, so lane 0
// had the chance to take more but must stop, and lane 1 takes the remaining three.
TEST(LaneTest, LostWorkerStopsItsLaneAndTheOthersTakeTheRest) {
  std::vector<Script> scripts(2);
  std::promise<void> first_ran;
  std::future<void> first_ran_future = first_ran.get_future();
  scripts[0].lost_after_batches = 1;
  scripts[0].after_first_batch = &first_ran;
  std::vector<WorkerFactory> factories;
  factories.push_back(fake_factory(scripts[0]));
  // Lane 1 starts only once lane 0 has run a batch, so lane 0 certainly had the chance to take
  // more.
  factories.push_back(fake_factory(scripts[1], std::nullopt, &first_ran_future));
  std::vector<Batch> batches = {batch_of({"d.py::t"}), batch_of({"c.py::t"}), batch_of({"b.py::t"}),
                                batch_of({"a.py::t"})};
  auto results = run_lanes(std::move(factories), std::move(batches), FakeMemory());
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ(scripts[0].batches_run, 1);
  EXPECT_EQ(scripts[1].batches_run, 3);
  // Results are ordered by unit, whichever lane ran them.
  EXPECT_EQ(ids_of(*results),
            (std::vector<std::string>{"a.py::t", "b.py::t", "c.py::t", "d.py::t"}));
  EXPECT_TRUE(scripts[0].destroyed);
}

// The only worker is lost after one batch, so the two queued batches never run.
TEST(LaneTest, QueuedBatchesGetNotRunResultsWhenEveryLaneStopped) {
  std::vector<Script> scripts(1);
  scripts[0].lost_after_batches = 1;
  std::vector<Batch> batches = {batch_of({"c.py::1", "c.py::2"}), batch_of({"b.py::1"}),
                                batch_of({"a.py::1"})};
  auto results = run_lanes(factories_for(scripts), std::move(batches), FakeMemory());
  ASSERT_TRUE(results.has_value());
  // The batch that ran, then the others in the order the lanes would have taken them.
  EXPECT_EQ(ids_of(*results),
            (std::vector<std::string>{"a.py::1", "b.py::1", "c.py::1", "c.py::2"}));
  for (std::size_t i = 1; i < results->size(); ++i) {
    SCOPED_TRACE((*results)[i].node_id);
    EXPECT_EQ((*results)[i].outcome, Outcome::Error);
    EXPECT_EQ((*results)[i].detail, kNoWorkerLeftDetail);
    EXPECT_FALSE((*results)[i].worker.has_value());
  }
}

// With no factories at all, each item still gets a result.
TEST(LaneTest, NoLanesAtAllStillAccountsForEveryTest) {
  std::vector<Batch> batches = {batch_of({"a.py::1", "a.py::2"})};
  auto results = run_lanes({}, std::move(batches), FakeMemory());
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ(ids_of(*results), (std::vector<std::string>{"a.py::1", "a.py::2"}));
}

// Lane 2 always fails its first batch, but the expected text is always lane 1's. In the factory
// case lanes 1 and 2 are released by the same signal, so only choosing by lane order, not by
// timing, keeps the expectation stable. The throwing case shows that the exception text stays out
// of the error.
TEST(LaneTest, FirstFailingLaneDecidesTheError) {
  struct Case {
    const char* name;
    std::optional<WorkerError> factory1_error;
    int fail_on_batch;   // lane 1
    int throw_on_batch;  // lane 1
    std::string expected;
  };
  const Case cases[] = {
      {"second lane's factory fails",
       WorkerError::launch("no-fork worker", IoError::from_errno(ENOENT)), -1, -1,
       "failed to launch the no-fork worker: No such file or directory"},
      {"a batch fails", std::nullopt, 0, -1, "shim closed mid-run"},
      {"a lane throws", std::nullopt, -1, 0, "execution substrate failed: worker thread panicked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Script> scripts(3);
    scripts[1].fail_on_batch = c.fail_on_batch;
    scripts[1].throw_on_batch = c.throw_on_batch;
    scripts[2].fail_on_batch = 0;  // a later lane's error never wins
    // Lane 1 must fail while lane 0 still works: with a factory failure lane 0 runs first (and may
    // run everything); otherwise lane 0 starts only once lane 1 is inside its first batch.
    std::promise<void> lane0_ran;
    std::future<void> lane0_ran_future = lane0_ran.get_future();
    std::promise<void> lane1_started;
    std::future<void> lane1_started_future = lane1_started.get_future();
    const bool factory_case = c.factory1_error.has_value();
    scripts[0].after_first_batch = &lane0_ran;
    scripts[1].first_batch_started = &lane1_started;
    std::vector<WorkerFactory> factories;
    factories.push_back(
        fake_factory(scripts[0], std::nullopt, factory_case ? nullptr : &lane1_started_future));
    factories.push_back(
        fake_factory(scripts[1], c.factory1_error, factory_case ? &lane0_ran_future : nullptr));
    factories.push_back(fake_factory(scripts[2], std::nullopt, &lane0_ran_future));
    std::vector<Batch> batches;
    for (int i = 0; i < 6; ++i) {
      batches.push_back(batch_of({("m" + std::to_string(i) + ".py::t").c_str()}));
    }
    auto results = run_lanes(std::move(factories), std::move(batches), FakeMemory());
    ASSERT_FALSE(results.has_value());
    EXPECT_EQ(results.error().display(), c.expected);
  }
}

// A worker that ends a batch early at one item, as a real one does: lost during it (an error
// result, then placeholders) or retiring after its answer (placeholders only).
class CuttingWorker final : public Worker {
 public:
  enum class Cut { None, LoseAt, RetireAt };
  CuttingWorker(Cut cut, std::size_t at, std::vector<std::string>& ran)
      : cut_(cut), at_(at), ran_(ran) {}

  Result<std::vector<TestResult>, WorkerError> run_batch(
      std::span<const CollectedItem> items) override {
    // A lane that reuses this worker after a cut gets an error, so it must take a fresh one.
    if (lost_) {
      return unexpected(WorkerError::substrate("this worker was lost and takes no more work"));
    }
    std::vector<TestResult> out;
    // Reset on every batch, so a batch without a cut reports none.
    last_ = {};
    for (std::size_t i = 0; i < items.size(); ++i) {
      TestResult r;
      r.node_id = items[i].node_id;
      // Items after the cut are not added to ran; they only get placeholders.
      if (lost_) {
        r.outcome = Outcome::Error;
        r.detail = "placeholder";
        out.push_back(r);
        continue;
      }
      ran_.push_back(items[i].node_id);
      const bool here = cut_ != Cut::None && i == at_;
      r.outcome = here && cut_ == Cut::LoseAt ? Outcome::Error : Outcome::Passed;
      out.push_back(r);
      if (here) {
        lost_ = true;
        // For 4 items cut at index 1, the unstarted span is items 2 and 3, and the flag says
        // whether it was a loss.
        last_ = BatchCut{{items.begin() + static_cast<std::ptrdiff_t>(i) + 1, items.end()},
                         cut_ == Cut::LoseAt};
      }
    }
    return out;
  }
  bool is_lost() const override { return lost_; }
  std::optional<std::uint32_t> pid() const override { return std::nullopt; }
  BatchCut last_cut() const override { return last_; }
  // Counts each call through session_calls when it is set.
  std::optional<SessionEnd> end_session() override {
    if (session_calls != nullptr) {
      ++*session_calls;
    }
    return session_end;
  }

  // What end_session answers, and where it counts its calls (when given).
  std::optional<SessionEnd> session_end;
  int* session_calls = nullptr;

 private:
  Cut cut_;
  std::size_t at_;
  std::vector<std::string>& ran_;
  bool lost_ = false;
  BatchCut last_;
};

// A placeholder shows up as "placeholder", so any left in a run's results would make the expected
// lists fail to match.
std::vector<std::pair<std::string, std::string>> seen_of(const std::vector<TestResult>& results) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const TestResult& r : results) {
    out.emplace_back(r.node_id,
                     r.detail == "placeholder" ? "placeholder" : std::string(to_text(r.outcome)));
  }
  return out;
}

// The t batch is unit 0 and u.py::e is unit 1. In the first case worker one loses at b, and c and
// d go to a refill, which then also runs e. In the fourth case a retire at a hands b, c and d to a
// second worker, which loses at b; c and d then go to a third worker. In the last case nothing is
// left unstarted, but e still needs a fresh worker because the first one is lost.
TEST(LaneRefillTest, UnstartedItemsRunOnAFreshWorkerAfterEachLoss) {
  using Cut = CuttingWorker::Cut;
  struct Plan {
    Cut cut;
    std::size_t at;
  };
  struct Case {
    const char* name;
    std::vector<Plan> workers;  // the lane's first worker, then each refill in turn
    std::vector<std::pair<std::string, std::string>> want;
    std::size_t workers_made;
  };
  const Case cases[] = {
      {"lost at b: c and d run on a fresh worker",
       {{Cut::LoseAt, 1}, {Cut::None, 0}},
       {{"t.py::a", "passed"},
        {"t.py::b", "error"},
        {"t.py::c", "passed"},
        {"t.py::d", "passed"},
        {"u.py::e", "passed"}},
       2},
      {"the fresh worker is lost too: each loss takes only its own test",
       {{Cut::LoseAt, 1}, {Cut::LoseAt, 0}, {Cut::None, 0}},
       {{"t.py::a", "passed"},
        {"t.py::b", "error"},
        {"t.py::c", "error"},
        {"t.py::d", "passed"},
        {"u.py::e", "passed"}},
       3},
      {"every worker is lost at its first test: the batch still ends, one test per worker",
       {{Cut::LoseAt, 0}, {Cut::LoseAt, 0}, {Cut::LoseAt, 0}, {Cut::LoseAt, 0}, {Cut::None, 0}},
       {{"t.py::a", "error"},
        {"t.py::b", "error"},
        {"t.py::c", "error"},
        {"t.py::d", "error"},
        {"u.py::e", "passed"}},
       5},
      {"a retiring worker hands on without spending the retry",
       {{Cut::RetireAt, 0}, {Cut::LoseAt, 0}, {Cut::None, 0}},
       {{"t.py::a", "passed"},
        {"t.py::b", "error"},
        {"t.py::c", "passed"},
        {"t.py::d", "passed"},
        {"u.py::e", "passed"}},
       3},
      {"lost at the last item: the next batch gets a fresh worker",
       {{Cut::LoseAt, 3}, {Cut::None, 0}},
       {{"t.py::a", "passed"},
        {"t.py::b", "passed"},
        {"t.py::c", "passed"},
        {"t.py::d", "error"},
        {"u.py::e", "passed"}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ran;
    std::size_t made = 0;
    // Shared by the first factory and the refill, so made counts workers across both; asking for
    // more workers than planned throws from at().
    auto next_worker = [&]() -> WorkerFactory::Made {
      const Plan& plan = c.workers.at(made++);
      return std::unique_ptr<Worker>(std::make_unique<CuttingWorker>(plan.cut, plan.at, ran));
    };
    std::vector<WorkerFactory> factories;
    factories.push_back(WorkerFactory(next_worker));
    // Notes passed to the refill are ignored here.
    const WorkerRefill refill = [&](const NoteSink&) { return next_worker(); };
    std::vector<Batch> batches = {batch_of({"u.py::e"}),
                                  batch_of({"t.py::a", "t.py::b", "t.py::c", "t.py::d"})};
    auto results = run_lanes(std::move(factories), std::move(batches), FakeMemory(), refill);
    ASSERT_TRUE(results.has_value()) << results.error().display();
    EXPECT_EQ(seen_of(*results), c.want);
    EXPECT_EQ(made, c.workers_made);
    // Both batches keep their own unit number across the change of worker.
    EXPECT_EQ((*results)[0].unit, 0U);
    EXPECT_EQ(results->back().unit, 1U);
  }
}

// Only the last worker's end_session is called. Its failure goes to the test it names if that test
// ran on that worker, and otherwise to the last test run. In the last case t.py::b ran on the lost
// first worker, so the failure falls on u.py::e, the second worker's last test.
TEST(LaneSessionEndTest, ATeardownFailureLandsOnTheLastTestOfTheWorkerWhoseSessionEnded) {
  using Cut = CuttingWorker::Cut;
  struct Case {
    const char* name;
    std::vector<Cut> workers;  // the lane's first worker, then each refill; each cut at its b
    std::string named;         // the id the last worker's session end names
    std::vector<std::pair<std::string, std::string>> want;
    std::vector<int> ended;  // end_session calls per worker
  };
  const Case cases[] = {
      {"the last test run carries it",
       {Cut::None},
       "u.py::e",
       {{"t.py::a", "passed"}, {"t.py::b", "passed"}, {"t.py::c", "passed"}, {"u.py::e", "error"}},
       {1}},
      {"the test the worker names carries it",
       {Cut::None},
       "t.py::b",
       {{"t.py::a", "passed"}, {"t.py::b", "error"}, {"t.py::c", "passed"}, {"u.py::e", "passed"}},
       {1}},
      {"an id the lane does not know: the last test run",
       {Cut::None},
       "t.py::gone",
       {{"t.py::a", "passed"}, {"t.py::b", "passed"}, {"t.py::c", "passed"}, {"u.py::e", "error"}},
       {1}},
      {"only the last worker's tests: the lost one never ends a session",
       {Cut::LoseAt, Cut::None},
       "t.py::b",
       {{"t.py::a", "passed"},
        {"t.py::b", "error:lost"},
        {"t.py::c", "passed"},
        {"u.py::e", "error"}},
       {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ran;
    std::size_t made = 0;
    std::vector<int> calls(c.workers.size(), 0);
    auto next_worker = [&]() -> WorkerFactory::Made {
      auto worker = std::make_unique<CuttingWorker>(c.workers.at(made), 1, ran);
      // Only the last worker has a session end to report; the others answer nullopt.
      if (made + 1 == c.workers.size()) {
        worker->session_end = SessionEnd{c.named, "RuntimeError: broke"};
      }
      worker->session_calls = &calls[made++];
      return std::unique_ptr<Worker>(std::move(worker));
    };
    std::vector<WorkerFactory> factories;
    factories.push_back(WorkerFactory(next_worker));
    const WorkerRefill refill = [&](const NoteSink&) { return next_worker(); };
    std::vector<Batch> batches = {batch_of({"u.py::e"}),
                                  batch_of({"t.py::a", "t.py::b", "t.py::c"})};
    auto results = run_lanes(std::move(factories), std::move(batches), FakeMemory(), refill);
    ASSERT_TRUE(results.has_value()) << results.error().display();
    std::vector<std::pair<std::string, std::string>> seen;
    for (const TestResult& r : *results) {
      std::string word(to_text(r.outcome));
      // Errors other than the teardown failure are tagged :lost to tell the two apart.
      if (r.outcome == Outcome::Error && r.detail != "RuntimeError: broke") {
        word += ":lost";
      }
      seen.emplace_back(r.node_id, word);
    }
    EXPECT_EQ(seen, c.want);
    EXPECT_EQ(calls, c.ended);
  }
}

// The refill fails, so b gets a not-run detail that wraps the refill's error and still names lane
// 0 as its worker, unlike the no-worker-left case.
TEST(LaneRefillTest, NoFreshWorkerLeavesTheRestUnrun) {
  std::vector<std::string> ran;
  std::vector<WorkerFactory> factories;
  factories.push_back(WorkerFactory([&ran]() -> WorkerFactory::Made {
    return std::unique_ptr<Worker>(
        std::make_unique<CuttingWorker>(CuttingWorker::Cut::LoseAt, 0, ran));
  }));
  const WorkerRefill refill = [](const NoteSink&) -> WorkerFactory::Made {
    return unexpected(WorkerError::substrate("no parent"));
  };
  auto results =
      run_lanes(std::move(factories), {batch_of({"t.py::a", "t.py::b"})}, FakeMemory(), refill);
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 2U);
  EXPECT_EQ(
      (*results)[1].detail,
      "not run: no fresh worker could be started for it (execution substrate failed: no parent)");
  EXPECT_EQ((*results)[1].worker, 0U);
}

// A note the refill sends reaches the notes vector given to run_lanes.
TEST(LaneRefillTest, WhatARefillNotesReachesTheRunsNotes) {
  std::vector<std::string> ran;
  std::vector<WorkerFactory> factories;
  factories.push_back(WorkerFactory([&ran]() -> WorkerFactory::Made {
    return std::unique_ptr<Worker>(
        std::make_unique<CuttingWorker>(CuttingWorker::Cut::LoseAt, 0, ran));
  }));
  const WorkerRefill refill = [&ran](const NoteSink& note) -> WorkerFactory::Made {
    note("got a worker the long way");
    return std::unique_ptr<Worker>(
        std::make_unique<CuttingWorker>(CuttingWorker::Cut::None, 0, ran));
  };
  std::vector<std::string> notes;
  auto results = run_lanes(std::move(factories), {batch_of({"t.py::a", "t.py::b"})}, FakeMemory(),
                           refill, &notes);
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ(notes, std::vector<std::string>{"got a worker the long way"});
}

// The run fails, and the note names the lane and the exception's text.
TEST(LaneRefillTest, AThrowingLaneLeavesANote) {
  std::vector<Script> scripts(1);
  scripts[0].throw_on_batch = 0;
  std::vector<std::string> notes;
  auto results =
      run_lanes(factories_for(scripts), {batch_of({"t.py::a"})}, FakeMemory(), {}, &notes);
  ASSERT_FALSE(results.has_value());
  EXPECT_EQ(notes, std::vector<std::string>{"lane 0 failed: boom"});
}

// run_in_tier hands every item back in its second field. spawn_workers echoes the requested count.
// claim_worker records each lane, checks the modules path and fails at fail_at; four Scripts serve
// lanes 0 to 3.
class FakeExecutor final : public Executor {
 public:
  Result<TierOutcome, EngineError> run_in_tier(std::vector<CollectedItem> items,
                                               std::vector<std::string>&) override {
    return TierOutcome{{}, std::move(items)};
  }
  Result<unsigned, EngineError> spawn_workers(unsigned count, const std::filesystem::path&,
                                              std::vector<std::string>&) override {
    return count;
  }
  Result<WorkerFactory, EngineError> claim_worker(unsigned lane,
                                                  const std::filesystem::path& modules) override {
    claimed.push_back(lane);
    EXPECT_EQ(modules, "/tmp/m.txt");
    if (static_cast<int>(lane) == fail_at) {
      return unexpected(EngineError::message("no more"));
    }
    return fake_factory(scripts[lane]);
  }
  std::vector<unsigned> claimed;
  int fail_at = -1;
  std::vector<Script> scripts = std::vector<Script>(4);
};

// Claims go in lane order and stop at the first failure: with lane 2 failing only three of four
// lanes are asked, and the executor's message comes through unchanged. A count of 0 gives an empty
// list.
TEST(LaneTest, ClaimLaneWorkersInLaneOrder) {
  FakeExecutor ok;
  auto factories = claim_lane_workers(ok, "/tmp/m.txt", 3);
  ASSERT_TRUE(factories.has_value());
  EXPECT_EQ(factories->size(), 3U);
  EXPECT_EQ(ok.claimed, (std::vector<unsigned>{0, 1, 2}));

  FakeExecutor failing;
  failing.fail_at = 2;
  auto failed = claim_lane_workers(failing, "/tmp/m.txt", 4);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "no more");
  EXPECT_EQ(failing.claimed, (std::vector<unsigned>{0, 1, 2}));

  auto none = claim_lane_workers(ok, "/tmp/m.txt", 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace varnoset::core
