/*
 * Tests the pipe workers against a fake Python worker that logs each start (pid and argv) to
 * starts.log and each request to requests.log in the temp dir. Tests steer the fake by writing a
 * mode or finish file there. The helpers read those logs back, so each test checks both the
 * results and exactly what was launched and sent. Sections cover request_flags, the persistent
 * ProcessWorker, run_items with a scripted exchange, the SubprocessWorker's lazy start and
 * replacement, and a run of the real worker script over a fixture project.
 */
#include "engine/core/workers/pipe_worker.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "tests/support/env_scope.h"
#include "tests/support/temp_dir.h"

namespace varnoset::core {
namespace {

using varnoset::testing::TempDir;

// The programs ignore SIGPIPE so that writing to a worker that died is an error, not our death.
const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  // The lambda runs during static initialisation of this file, before main runs any test.
  return true;
}();

// The macro is a string literal, joined at compile time with the script's relative path.
constexpr const char* kFakeWorker = VARNOSET_SOURCE_DIR "/tests/support/fake_worker.py";
// A worker process that ends during a test: with its status (it is our child), or without one
// when it only closed its output and had to be killed.
const std::string kExitedWithFive =
    "the worker's process exited with status 5 while this test ran, before it reported a result (a "
    "crash, "
    "os._exit() or a signal); it runs in a fork of its own from now on";
// Differs from kExitedWithFive only by giving no status. It is used for the worker that closes its
// stdout.
const std::string kEndedNoStatus =
    "the worker's process ended while this test ran, before it reported a result (a crash, "
    "os._exit() or a signal); it runs in a fork of its own from now on";

// The fake gets the temp dir as its root argument, which is where it reads its mode and writes its
// logs. argv_of_first_start shows the path as the first argument.
WorkerLaunch fake_launch(const TempDir& dir) {
  return worker_launch_new(VARNOSET_TEST_PYTHON, kFakeWorker, dir.path().string());
}

// A missing log means nothing was logged. A last line without a newline is dropped: "a\nb" yields
// only "a".
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(path)) {
    return out;
  }
  std::string text = varnoset::testing::read_file(path);
  std::size_t start = 0;
  // `end` is the next newline at or after `start`. Each pass takes the text between them and
  // resumes just past that newline.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

std::vector<std::string> requests(const TempDir& dir) {
  return lines_of(dir.path() / "requests.log");
}

// The pids of the fake worker's starts, in order.
std::vector<std::uint32_t> start_pids(const TempDir& dir) {
  std::vector<std::uint32_t> pids;
  for (const auto& line : lines_of(dir.path() / "starts.log")) {
    // Each line of starts.log is one JSON object, and only its "pid" is read here.
    pids.push_back(nlohmann::json::parse(line)["pid"].get<std::uint32_t>());
  }
  return pids;
}

std::vector<std::string> argv_of_first_start(const TempDir& dir) {
  auto lines = lines_of(dir.path() / "starts.log");
  if (lines.empty()) {
    return {};
  }
  // Later starts are ignored; only the first start's argv array is returned.
  return nlohmann::json::parse(lines[0])["argv"].get<std::vector<std::string>>();
}

CollectedItem item(std::string name) {
  // Every item lives in t.py, has no class, and uses the function style.
  return CollectedItem{"t.py::" + name, "t.py", std::nullopt, Style::Function};
}

std::vector<CollectedItem> items(std::initializer_list<const char*> names) {
  std::vector<CollectedItem> out;
  for (const char* n : names) {
    out.push_back(item(n));
  }
  return out;
}

// Builds the detail given to items after the one that lost the worker. The detail quotes that
// item's own detail in parentheses.
std::string lost_at(const std::string& name, const std::string& text) {
  return "not run: the worker was lost at t.py::" + name + " (" + text + ")";
}

struct Seen {
  std::string node_id;
  Outcome outcome;
  std::string detail;
  // Defaulted equality lets whole vectors of Seen be compared. The operator<< below lets gtest
  // print them on a mismatch.
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.node_id << ", " << to_text(s.outcome) << ", " << s.detail << "}";
}

// Keeps only id, outcome and detail. Other TestResult fields are checked one by one where a test
// needs them.
std::vector<Seen> seen(const std::vector<TestResult>& results) {
  std::vector<Seen> out;
  for (const auto& r : results) {
    out.push_back({r.node_id, r.outcome, r.detail});
  }
  return out;
}

// ---- request flags ----

TEST(RequestFlagsTest, MustForkWinsThenOptimisticDecides) {
  // The argument is the deadline in milliseconds; RequestsCarryTheRunsFlags shows it reappearing
  // as deadline_ms.
  ExchangeContext context = exchange_context_new(60000);
  context.must_fork = std::make_shared<const NodeIdSet>(NodeIdSet{"both", "fork"});
  context.trusted_pure = std::make_shared<const NodeIdSet>(NodeIdSet{"both", "pure"});
  struct Case {
    const char* node_id;
    bool optimistic;
    RequestFlags want;
  };
  // A node in must_fork gets only the second flag, whatever `optimistic` is. Otherwise a
  // non-optimistic run sets nothing, and an optimistic one sets the first flag, plus the third
  // when the node is trusted pure.
  const Case cases[] = {
      {"both", true, {false, true, false}},    {"both", false, {false, true, false}},
      {"fork", false, {false, true, false}},   {"pure", true, {true, false, true}},
      {"pure", false, {false, false, false}},  {"plain", true, {true, false, false}},
      {"plain", false, {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.node_id) + (c.optimistic ? " optimistic" : ""));
    context.optimistic = c.optimistic;
    EXPECT_EQ(request_flags(context, c.node_id), c.want);
  }
}

// ---- ProcessWorker ----

TEST(ProcessWorkerTest, RunsABatchAndTurnsAnswersIntoResults) {
  TempDir dir;
  // A generous 60000 ms deadline keeps the fake's answers well inside the budget.
  auto worker = start_persistent_worker(fake_launch(dir), false, std::nullopt, 60000);
  ASSERT_TRUE(worker.has_value()) << worker.error().display();
  // test_variants expands into [a] and [b], so four items yield five results.
  auto results = worker->run_batch(items({"test_ok", "test_fail", "test_skip", "test_variants"}));
  ASSERT_TRUE(results.has_value()) << results.error().display();
  EXPECT_EQ(seen(*results), (std::vector<Seen>{
                                {"t.py::test_ok", Outcome::Passed, ""},
                                {"t.py::test_fail", Outcome::Failed, "fake failure"},
                                {"t.py::test_skip", Outcome::Skipped, ""},
                                {"t.py::test_variants[a]", Outcome::Passed, ""},
                                {"t.py::test_variants[b]", Outcome::Failed, "b failed"},
                            }));
  // The first result carries the files the fake reported as touched, in the order given.
  EXPECT_EQ((*results)[0].touched_files, (std::vector<std::string>{"a.py", "b.py"}));
  EXPECT_TRUE((*results)[3].expanded);
  EXPECT_EQ((*results)[3].duration_ms(), 7u);
  EXPECT_FALSE(worker->is_lost());
  // pid() reports nothing for this persistent worker, although the pipe holds the pid learned from
  // the ready frame.
  EXPECT_EQ(worker->pid(), std::nullopt);
  EXPECT_TRUE(worker->pipe().pid.has_value());  // from the ready frame
  // Persistent, and started without "--restore" when the run is not optimistic.
  EXPECT_EQ(start_pids(dir).size(), 1u);
  EXPECT_EQ(argv_of_first_start(dir), std::vector<std::string>{dir.path().string()});
}

TEST(ProcessWorkerTest, TheSessionsEndIsAnErrorWhenItsTeardownFailsEndsTheWorkerOrHangs) {
  struct Case {
    const char* finish;
    std::optional<SessionEnd> expected;  // the detail's start
    bool lost;
  };
  // The fake reads `finish` to choose how its session teardown behaves.
  const Case cases[] = {
      {"clean", std::nullopt, false},
      {"fail", SessionEnd{"t.py::test_ok", "teardown broke"}, false},
      // Named for no test: it lands on the last test the worker ran.
      {"die", SessionEnd{"", "the worker's process exited with status 6 while it tore down"},
       false},
      {"hang", SessionEnd{"", "the worker did not end its session within 10s"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.finish);
    TempDir dir;
    dir.write("finish", c.finish);
    // Deadline 0: the per-answer budget is then only the fixed grace.
    auto worker = start_persistent_worker(fake_launch(dir), false, std::nullopt, 0);
    ASSERT_TRUE(worker.has_value()) << worker.error().display();
    ASSERT_TRUE(worker->run_batch(items({"test_ok"})).has_value());
    // A deadline of 0 leaves the answer's grace alone: a hang is given up after it.
    auto end = worker->end_session();
    // end_session yields a SessionEnd only on trouble; a clean finish gives nullopt.
    ASSERT_EQ(end.has_value(), c.expected.has_value());
    if (end) {
      EXPECT_EQ(end->node_id, c.expected->node_id);
      // Only the detail's start is fixed. Text after it may vary.
      EXPECT_TRUE(end->detail.starts_with(c.expected->detail)) << end->detail;
    }
    // Only the hang marks the worker lost. A failing or dying teardown does not.
    EXPECT_EQ(worker->is_lost(), c.lost);
  }
}

// With a failure budget, no test starts once it is spent: the rest of the batch is left without
// results and counted, and nothing was sent for it.
TEST(ProcessWorkerTest, NoTestStartsOnceTheFailureBudgetIsSpent) {
  TempDir dir;
  auto worker = start_persistent_worker(fake_launch(dir), false, std::nullopt, 60000);
  ASSERT_TRUE(worker.has_value()) << worker.error().display();
  // A budget of 1 is spent by the first failure.
  worker->context().failures = std::make_shared<FailureBudget>(1);
  auto results = worker->run_batch(items({"test_ok", "test_fail", "test_fail2", "test_ok2"}));
  ASSERT_TRUE(results.has_value()) << results.error().display();
  EXPECT_EQ(seen(*results), (std::vector<Seen>{
                                {"t.py::test_ok", Outcome::Passed, ""},
                                {"t.py::test_fail", Outcome::Failed, "fake failure"},
                            }));
  // After test_fail, the two remaining items count as halted and are not passed on as `rest` for
  // another worker.
  EXPECT_EQ(worker->last_cut().halted, 2U);
  EXPECT_TRUE(worker->last_cut().rest.empty());
  // Only the two tests that ran were sent.
  EXPECT_EQ(requests(dir).size(), 2U);
  EXPECT_TRUE(worker->context().failures->spent());
  EXPECT_FALSE(worker->is_lost());
}

TEST(ProcessWorkerTest, RequestsCarryTheRunsFlags) {
  TempDir dir;
  ExchangeContext context = exchange_context_new(1234);
  context.must_fork = std::make_shared<const NodeIdSet>(NodeIdSet{"t.py::test_fork"});
  context.trusted_pure =
      std::make_shared<const NodeIdSet>(NodeIdSet{"t.py::test_fork", "t.py::test_pure"});
  context.optimistic = true;
  // The second argument reaches the worker's argv after "--modules".
  auto factory = fresh_process_worker_factory(fake_launch(dir), std::string("/tmp/m.txt"), context);
  auto worker = factory();
  ASSERT_TRUE(worker.has_value()) << worker.error().display();
  auto results = (*worker)->run_batch(items({"test_fork", "test_pure", "test_plain"}));
  ASSERT_TRUE(results.has_value());
  // Every request carries deadline_ms from the context. test_fork, which is in both sets, gets
  // only must_fork. test_pure gets force_no_fork and trusted_pure, and test_plain gets
  // force_no_fork. next_node_id names the following item in the batch.
  EXPECT_EQ(
      requests(dir),
      (std::vector<std::string>{
          R"({"node_id":"t.py::test_fork","style":"function","deadline_ms":1234,"must_fork":true,"progress":true,)"
          R"("next_node_id":"t.py::test_pure"})",
          R"({"node_id":"t.py::test_pure","style":"function","deadline_ms":1234,"force_no_fork":true,"trusted_pure":true,)"
          R"("progress":true,"next_node_id":"t.py::test_plain"})",
          // The batch's last names no next test: what it shares with nothing more is torn down.
          R"({"node_id":"t.py::test_plain","style":"function","deadline_ms":1234,"force_no_fork":true,"progress":true})",
      }));
  // An optimistic run starts its persistent workers with "--restore".
  EXPECT_EQ(argv_of_first_start(dir), (std::vector<std::string>{dir.path().string(), "--restore",
                                                                "--modules", "/tmp/m.txt"}));
}

TEST(ProcessWorkerTest, ARunKeepingNoTouchedFilesSaysSoLastInEveryRequest) {
  // Both pipe workers: the persistent one (fresh workers, no shared import) and the subprocess
  // tier's.
  for (const bool subprocess : {false, true}) {
    SCOPED_TRACE(subprocess ? "subprocess" : "persistent");
    TempDir dir;
    ExchangeContext context = exchange_context_new(1234);
    context.touched_files = false;
    // The persistent worker takes the setting from context.touched_files. The subprocess tier
    // takes it from the factory's last argument, which make_subprocess_worker leaves at its
    // default.
    auto factory = subprocess
                       ? subprocess_worker_factory(fake_launch(dir), std::nullopt, 1234, false)
                       : fresh_process_worker_factory(fake_launch(dir), std::nullopt, context);
    auto worker = factory();
    ASSERT_TRUE(worker.has_value()) << worker.error().display();
    auto results = (*worker)->run_batch(items({"test_ok", "test_fail"}));
    ASSERT_TRUE(results.has_value());
    EXPECT_EQ(results->size(), 2U);
    // "touched_files":false comes last, after next_node_id when that key is present.
    EXPECT_EQ(
        requests(dir),
        (std::vector<std::string>{
            R"({"node_id":"t.py::test_ok","style":"function","deadline_ms":1234,"progress":true,)"
            R"("next_node_id":"t.py::test_fail","touched_files":false})",
            R"({"node_id":"t.py::test_fail","style":"function","deadline_ms":1234,"progress":true,)"
            R"("touched_files":false})",
        }));
  }
}

TEST(ProcessWorkerTest, AFactoryDroppedUncalledStartsNothing) {
  TempDir dir;
  {
    auto factory =
        fresh_process_worker_factory(fake_launch(dir), std::nullopt, exchange_context_new(60000));
    // The factory is non-empty, so it can be called, yet no process has been launched.
    EXPECT_TRUE(factory);
  }
  // Even destroying the factory launched nothing.
  EXPECT_TRUE(start_pids(dir).empty());
}

TEST(ProcessWorkerTest, EmptyBatchSendsNothing) {
  TempDir dir;
  auto worker = start_persistent_worker(fake_launch(dir), false, std::nullopt, 60000);
  ASSERT_TRUE(worker.has_value());
  // An empty batch on a started persistent worker succeeds with no results.
  auto results = worker->run_batch({});
  ASSERT_TRUE(results.has_value());
  EXPECT_TRUE(results->empty());
  // No request was written.
  EXPECT_TRUE(requests(dir).empty());
}

TEST(ProcessWorkerTest, AFailureOrARetiringAnswerEndsTheBatchAndTheWorker) {
  struct Case {
    const char* name;
    const char* bad_item;
    Outcome outcome;   // of the bad item
    std::string text;  // its detail; empty: not checked
    bool lost;         // the cut says lost, not retired
  };
  const Case cases[] = {
      {"worker exits", "test_die", Outcome::Failed, kExitedWithFive, true},
      {"worker closes its stdout", "test_closeout", Outcome::Failed, kEndedNoStatus, true},
      {"answer is not JSON", "test_garbage", Outcome::Error, "", true},
      {"worker retires", "test_retire", Outcome::Passed, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto worker = start_persistent_worker(fake_launch(dir), false, std::nullopt, 60000);
    ASSERT_TRUE(worker.has_value());
    auto results = worker->run_batch(items({"test_ok", c.bad_item, "test_after"}));
    ASSERT_TRUE(results.has_value()) << results.error().display();
    // The batch is three results long in every case. test_after is filled in without being sent.
    ASSERT_EQ(results->size(), 3u);
    EXPECT_EQ((*results)[0].outcome, Outcome::Passed);
    EXPECT_EQ((*results)[1].outcome, c.outcome);
    if (!c.text.empty()) {
      EXPECT_EQ((*results)[1].detail, c.text);
    }
    // A test that took its worker down runs in a fork of its own next time.
    EXPECT_EQ((*results)[1].must_fork, c.lost);
    EXPECT_EQ((*results)[2].outcome, Outcome::Error);
    // A loss quotes the bad item's detail. A retirement gives the retired detail, which names the
    // test that retired the worker.
    EXPECT_EQ((*results)[2].detail, c.lost ? lost_at(c.bad_item, (*results)[1].detail)
                                           : worker_retired_detail("t.py::test_retire"));
    // Nothing was sent after the item that ended the batch; the rest is left for a fresh worker.
    EXPECT_EQ(requests(dir).size(), 2u);
    EXPECT_EQ(worker->last_cut().rest.size(), 1u);
    EXPECT_EQ(worker->last_cut().lost, c.lost);
    // The persistent worker counts as lost in all four cases, retirement included.
    EXPECT_TRUE(worker->is_lost());
    auto again = worker->run_batch(items({"test_ok"}));
    // A further batch on it is refused rather than starting a new process.
    EXPECT_FALSE(again.has_value());
  }
}

struct StartCase {
  const char* name;
  const char* mode;  // written to ROOT/mode; nullptr: the interpreter is missing
  WorkerError::Kind kind;
  std::string text;  // empty: not checked
};

// Shared by ProcessWorkerTest and SubprocessWorkerTest, so both worker kinds fail the same way for
// the same cause.
const StartCase kStartCases[] = {
    {"exits before ready", "exit_before_ready", WorkerError::Kind::NoReadyFrame,
     "shim sent no ready frame"},
    {"ready false", "bad_ready", WorkerError::Kind::Warm,
     R"(shim failed to warm: {"ready":false,"why":"fake"})"},
    {"ready frame not JSON", "not_json_ready", WorkerError::Kind::Protocol, ""},
    {"missing interpreter", nullptr, WorkerError::Kind::Launch, ""},
};

WorkerLaunch launch_for(const StartCase& c, const TempDir& dir) {
  WorkerLaunch launch = fake_launch(dir);
  if (c.mode != nullptr) {
    dir.write("mode", c.mode);
  } else {
    // A nonexistent interpreter path makes the launch itself fail, and the launch error carries
    // strerror(ENOENT).
    launch.python = (dir.path() / "no-python").string();
  }
  return launch;
}

TEST(ProcessWorkerTest, StartFailures) {
  for (const auto& c : kStartCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto worker = start_persistent_worker(launch_for(c, dir), false, std::nullopt, 60000);
    ASSERT_FALSE(worker.has_value());
    EXPECT_EQ(worker.error().kind(), c.kind) << worker.error().display();
    if (!c.text.empty()) {
      EXPECT_EQ(worker.error().display(), c.text);
    }
    if (c.mode == nullptr) {
      // The persistent worker's launch error names "the wellspring". The subprocess tier's error
      // names "the no-fork worker".
      EXPECT_EQ(worker.error().display(),
                "failed to launch the wellspring: " + (dir.path() / "no-python").string() +
                    ": No such file or directory");
    }
  }
}

// ---- SubprocessWorker ----

std::unique_ptr<Worker> make_subprocess_worker(const WorkerLaunch& launch,
                                               std::uint64_t deadline_ms = 60000) {
  // The factory is called at once. A failed start returns nullptr after recording a test failure.
  auto made = subprocess_worker_factory(launch, std::nullopt, deadline_ms)();
  EXPECT_TRUE(made.has_value());
  return made ? std::move(*made) : nullptr;
}

// A fake exchange for run_items: item "t.py::many" announces its tests a, b, c, d; the worker then
// reports `reported` of them and either dies (ClosedMidRun) or answers with `answered` of them.
VariantResult passed_variant(const std::string& id) {
  VariantResult v;
  v.node_id = id;
  v.outcome = Outcome::Passed;
  return v;
}

// `reported` counts the entries pushed to progress.done before the worker dies or answers.
struct AnnouncedCase {
  const char* name;
  std::size_t reported;
  std::optional<std::size_t> answered;  // none: the worker dies after the reports
  std::vector<std::pair<std::string, Outcome>> want;
  std::vector<std::string> rest;
};

TEST(RunItemsTest, AnnouncedTestsKeepTheirResultsAndOnlyTheRunningOneFails) {
  const std::vector<std::string> tests = {"t.py::many[a]", "t.py::many[b]", "t.py::many[c]",
                                          "t.py::many[d]"};
  // In each case, reported tests keep their results and the test at index `reported` is the
  // running one. That test fails only if the worker died. Unreported tests and t.py::later become
  // Error and form the cut's rest, except when every test was answered.
  const AnnouncedCase cases[] = {
      {"dies in the third test",
       2,
       std::nullopt,
       {{"t.py::many[a]", Outcome::Passed},
        {"t.py::many[b]", Outcome::Passed},
        {"t.py::many[c]", Outcome::Failed},
        {"t.py::many[d]", Outcome::Error},
        {"t.py::later", Outcome::Error}},
       {"t.py::many[d]", "t.py::later"}},
      {"dies in the first test",
       0,
       std::nullopt,
       {{"t.py::many[a]", Outcome::Failed},
        {"t.py::many[b]", Outcome::Error},
        {"t.py::many[c]", Outcome::Error},
        {"t.py::many[d]", Outcome::Error},
        {"t.py::later", Outcome::Error}},
       {"t.py::many[b]", "t.py::many[c]", "t.py::many[d]", "t.py::later"}},
      {"answers for three of four (it stopped past a deadline)",
       3,
       3,
       {{"t.py::many[a]", Outcome::Passed},
        {"t.py::many[b]", Outcome::Passed},
        {"t.py::many[c]", Outcome::Passed},
        {"t.py::many[d]", Outcome::Error},
        {"t.py::later", Outcome::Error}},
       {"t.py::many[d]", "t.py::later"}},
      {"answers for all",
       4,
       4,
       {{"t.py::many[a]", Outcome::Passed},
        {"t.py::many[b]", Outcome::Passed},
        {"t.py::many[c]", Outcome::Passed},
        {"t.py::many[d]", Outcome::Passed},
        {"t.py::later", Outcome::Passed}},
       {}},
  };
  for (const AnnouncedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ItemExchange exchange =
        [&](const CollectedItem& item, const CollectedItem*, std::chrono::steady_clock::time_point,
            ItemProgress& progress, std::vector<TestResult>& results) -> Result<bool, WorkerError> {
      // Any item other than t.py::many passes at once.
      if (item.node_id != "t.py::many") {
        TestResult r;
        r.node_id = item.node_id;
        r.outcome = Outcome::Passed;
        results.push_back(r);
        return false;
      }
      // The plan is announced before any progress, which lets run_items tell reported tests from
      // those still to come.
      progress.plan = tests;
      for (std::size_t i = 0; i < c.reported; ++i) {
        progress.done.push_back(passed_variant(tests[i]));
      }
      if (!c.answered) {
        // Stands for the worker's pipe closing after the reports.
        return unexpected(WorkerError::closed_mid_run(kExchangeWorkerName));
      }
      ExecResponse answer;
      answer.expanded = true;
      for (std::size_t i = 0; i < *c.answered; ++i) {
        answer.variants.push_back(passed_variant(tests[i]));
      }
      // With answered 3, many[d] gets no result from the answer. It still ends as Error and goes
      // to rest with t.py::later, even though the exchange returned normally.
      for (TestResult& r : exec_response_to_results(std::move(answer), item.node_id, {})) {
        results.push_back(std::move(r));
      }
      return false;
    };
    std::vector<CollectedItem> items(2);
    items[0].node_id = "t.py::many";
    items[0].path = "t.py";
    items[1].node_id = "t.py::later";
    items[1].path = "t.py";
    // The last argument supplies the worker's exit status. 3 << 8 is the waitpid encoding of exit
    // code 3, so the failed test's detail says "exited with status 3".
    auto run = run_items(items, exchange, true,
                         [] { return std::optional<ExitStatus>(ExitStatus(3 << 8)); });
    ASSERT_TRUE(run.has_value());
    std::vector<std::pair<std::string, Outcome>> got;
    for (const TestResult& r : run->results) {
      got.emplace_back(r.node_id, r.outcome);
    }
    EXPECT_EQ(got, c.want);
    std::vector<std::string> rest;
    for (const CollectedItem& item : run->cut.rest) {
      rest.push_back(item.node_id);
      // Items in rest keep their path, so a fresh worker can run them.
      EXPECT_EQ(item.path, "t.py");
    }
    EXPECT_EQ(rest, c.rest);
    if (!c.answered) {
      // The running test sits at index `reported`: index 2 when the worker dies in the third test,
      // index 0 when it dies in the first.
      const TestResult& failed = run->results[c.reported];
      EXPECT_NE(failed.detail.find("exited with status 3"), std::string::npos) << failed.detail;
      EXPECT_TRUE(failed.must_fork);
      EXPECT_EQ(run->results.back().detail,
                "not run: the worker was lost at " + failed.node_id + " (" + failed.detail + ")");
    }
  }
}

TEST(SubprocessWorkerTest, StartsOnFirstUseAndSendsNoFlags) {
  TempDir dir;
  auto worker = make_subprocess_worker(fake_launch(dir), 500);
  // Constructing the worker launched nothing.
  EXPECT_EQ(worker->pid(), std::nullopt);
  EXPECT_TRUE(start_pids(dir).empty());
  // An empty batch still starts the process.
  auto empty = worker->run_batch({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto pids = start_pids(dir);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(worker->pid(), pids[0]);
  // Launched with "--no-fork" and "--restore", and with no "--modules" because no modules file was
  // given.
  EXPECT_EQ(argv_of_first_start(dir),
            (std::vector<std::string>{dir.path().string(), "--no-fork", "--restore"}));

  auto results = worker->run_batch(items({"test_ok", "test_fail"}));
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ(seen(*results),
            (std::vector<Seen>{{"t.py::test_ok", Outcome::Passed, ""},
                               {"t.py::test_fail", Outcome::Failed, "fake failure"}}));
  // No must_fork, force_no_fork or trusted_pure keys appear; deadline_ms is the 500 given to the
  // factory.
  EXPECT_EQ(
      requests(dir),
      (std::vector<std::string>{
          R"({"node_id":"t.py::test_ok","style":"function","deadline_ms":500,"progress":true,"next_node_id":"t.py::test_fail"})",
          R"({"node_id":"t.py::test_fail","style":"function","deadline_ms":500,"progress":true})",
      }));
  EXPECT_EQ(start_pids(dir).size(), 1u);  // the same process served both batches
  EXPECT_FALSE(worker->is_lost());
}

TEST(SubprocessWorkerTest, FailuresAreContainedAndTheProcessReplaced) {
  struct Case {
    const char* name;
    const char* bad_item;
    std::string text;  // empty: a JSON reader's text, only checked to be non-empty
    Outcome outcome;
  };
  const Case cases[] = {
      {"worker exits during item 2 of 4", "test_die", kExitedWithFive, Outcome::Failed},
      {"worker closes its stdout", "test_closeout", kEndedNoStatus, Outcome::Failed},
      {"answer is not JSON", "test_garbage", "", Outcome::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto worker = make_subprocess_worker(fake_launch(dir));
    auto results = worker->run_batch(items({"test_ok", c.bad_item, "test_three", "test_four"}));
    ASSERT_TRUE(results.has_value()) << results.error().display();
    // Four results, though only two requests were sent.
    ASSERT_EQ(results->size(), 4u);
    std::string text = (*results)[1].detail;
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text);
    }
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(seen(*results), (std::vector<Seen>{
                                  {"t.py::test_ok", Outcome::Passed, ""},
                                  {"t.py::" + std::string(c.bad_item), c.outcome, text},
                                  {"t.py::test_three", Outcome::Error, lost_at(c.bad_item, text)},
                                  {"t.py::test_four", Outcome::Error, lost_at(c.bad_item, text)},
                              }));
    // Unsent items report zero duration.
    EXPECT_EQ((*results)[2].duration_ms(), 0u);
    EXPECT_EQ((*results)[3].duration_ms(), 0u);
    EXPECT_TRUE((*results)[1].must_fork);
    EXPECT_EQ(worker->last_cut().rest.size(), 2u);
    EXPECT_TRUE(worker->last_cut().lost);
    // Items 3 and 4 were never sent; the failed process is gone until the next batch.
    EXPECT_EQ(requests(dir).size(), 2u);
    // Unlike a persistent worker, this one is not lost. Its dead process is dropped, pid() is
    // empty, and the next batch launches a fresh process with a new pid.
    EXPECT_EQ(worker->pid(), std::nullopt);
    EXPECT_FALSE(worker->is_lost());

    auto next = worker->run_batch(items({"test_next"}));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(seen(*next), (std::vector<Seen>{{"t.py::test_next", Outcome::Passed, ""}}));
    auto pids = start_pids(dir);
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_NE(pids[0], pids[1]);
    EXPECT_EQ(worker->pid(), pids[1]);
  }
}

// The slowest test here: the answer budget is the deadline plus ten seconds.
TEST(SubprocessWorkerTest, AWorkerThatStopsAnsweringIsKilledAndReplaced) {
  TempDir dir;
  // With a deadline of 0, the answer budget is just the ten seconds of grace, which is why the
  // message says 10.0s.
  auto worker = make_subprocess_worker(fake_launch(dir), 0);
  auto results = worker->run_batch(items({"test_hang", "test_after"}));
  ASSERT_TRUE(results.has_value());
  const std::string text =
      "no answer from the worker within 10.0s \u2014 its test overran the deadline and the "
      "in-process timeout "
      "could not interrupt it; the worker is killed and reported lost (VNS-98)";
  EXPECT_EQ(seen(*results),
            (std::vector<Seen>{{"t.py::test_hang", Outcome::Error, text},
                               {"t.py::test_after", Outcome::Error, lost_at("test_hang", text)}}));
  // The hanging worker ignores end of input; reaching this line means it was killed and reaped.
  EXPECT_EQ(worker->pid(), std::nullopt);
  auto next = worker->run_batch(items({"test_ok"}));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(seen(*next), (std::vector<Seen>{{"t.py::test_ok", Outcome::Passed, ""}}));
  // The killed process was replaced by a second start.
  EXPECT_EQ(start_pids(dir).size(), 2u);
}

// The answer budget saturates; a deadline near the top of the u64 range must not wrap into a
// budget that is already spent.
TEST(SubprocessWorkerTest, AHugeDeadlineMeansNoLimit) {
  TempDir dir;
  // Adding the ten-second grace to this deadline would wrap.
  auto worker = make_subprocess_worker(fake_launch(dir), std::numeric_limits<std::uint64_t>::max());
  auto results = worker->run_batch(items({"test_ok"}));
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ(seen(*results), (std::vector<Seen>{{"t.py::test_ok", Outcome::Passed, ""}}));
  // The request still carries the full value.
  EXPECT_EQ(
      requests(dir),
      (std::vector<std::string>{
          R"({"node_id":"t.py::test_ok","style":"function","deadline_ms":18446744073709551615,"progress":true})"}));
}

TEST(SubprocessWorkerTest, StartFailuresAreTheBatchsError) {
  for (const auto& c : kStartCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto worker = make_subprocess_worker(launch_for(c, dir));
    auto results = worker->run_batch(items({"test_ok"}));
    ASSERT_FALSE(results.has_value());
    EXPECT_EQ(results.error().kind(), c.kind) << results.error().display();
    if (!c.text.empty()) {
      EXPECT_EQ(results.error().display(), c.text);
    }
    if (c.mode == nullptr) {
      EXPECT_EQ(results.error().display(),
                "failed to launch the no-fork worker: " + (dir.path() / "no-python").string() +
                    ": No such file or directory");
    }
    // A failed start leaves no process behind.
    EXPECT_EQ(worker->pid(), std::nullopt);
  }
}

TEST(SubprocessWorkerTest, WithoutATarget) {
  // Built directly, with no launch target, so run_batch fails at once.
  SubprocessWorker worker(std::nullopt, 60000);
  auto results = worker.run_batch(items({"test_ok"}));
  ASSERT_FALSE(results.has_value());
  EXPECT_EQ(results.error().display(), "SubprocessWorker has no target; call with_target");
}

// ---- the real worker script ----

TEST(RealWorkerTest, RunsAFixtureProjectThroughBothPipeWorkers) {
  // The test is skipped while the worker script does not exist at VARNOSET_SHIM_PATH.
  if (!std::filesystem::exists(VARNOSET_SHIM_PATH)) {
    GTEST_SKIP() << "the worker script " << VARNOSET_SHIM_PATH << " is not in the tree yet";
  }
  // The worker script reads these; the developer's shell must not change what runs.
  varnoset::testing::EnvScope env;
  for (const char* name : {"VARNOSET_KEYWORD_EXPR", "VARNOSET_MARKER_EXPR",
                           "VARNOSET_STRICT_MARKERS", "VARNOSET_RESTORE", "VARNOSET_COVERAGE"}) {
    // Each named variable is removed before any worker starts, so the workers inherit none of
    // them.
    env.unset(name);
  }
  TempDir dir;
  const std::filesystem::path fixture = VARNOSET_FIXTURES_DIR "/exchange_project";
  // The fixture is copied, so the workers run in a private copy that the test may change.
  std::filesystem::copy(fixture, dir.path(), std::filesystem::copy_options::recursive);
  const auto launch =
      worker_launch_new(VARNOSET_TEST_PYTHON, VARNOSET_SHIM_PATH, dir.path().string());
  // The class-method item carries its class name "TestGroup" and Style::ClassMethod. The others
  // carry no class.
  const std::vector<CollectedItem> batch = {
      {"test_sample.py::test_passes", "test_sample.py", std::nullopt, Style::Function},
      {"test_sample.py::test_fails", "test_sample.py", std::nullopt, Style::Function},
      {"test_sample.py::test_skipped", "test_sample.py", std::nullopt, Style::Function},
      {"test_sample.py::TestGroup::test_method", "test_sample.py", "TestGroup", Style::ClassMethod},
  };
  const std::vector<std::pair<std::string, Outcome>> want = {
      {"test_sample.py::test_passes", Outcome::Passed},
      {"test_sample.py::test_fails", Outcome::Failed},
      {"test_sample.py::test_skipped", Outcome::Skipped},
      {"test_sample.py::TestGroup::test_method", Outcome::Passed},
  };
  auto outcomes = [](const std::vector<TestResult>& results) {
    std::vector<std::pair<std::string, Outcome>> out;
    for (const auto& r : results) {
      out.emplace_back(r.node_id, r.outcome);
    }
    return out;
  };

  // The same launch and batch go through the subprocess tier first, then the persistent worker.
  // Both must give the same outcomes.
  auto subprocess = make_subprocess_worker(launch);
  auto sub_results = subprocess->run_batch(batch);
  ASSERT_TRUE(sub_results.has_value()) << sub_results.error().display();
  EXPECT_EQ(outcomes(*sub_results), want);

  auto persistent = start_persistent_worker(launch, false, std::nullopt, 60000);
  ASSERT_TRUE(persistent.has_value()) << persistent.error().display();
  auto results = persistent->run_batch(batch);
  ASSERT_TRUE(results.has_value()) << results.error().display();
  EXPECT_EQ(outcomes(*results), want);
}

}  // namespace
}  // namespace varnoset::core
