/*
 * Tests the sub-interpreter pool in two layers: pure helpers that size the batch time limit, write
 * the JSON batch request and turn a JSON answer into one result per item, and whole runs through
 * run_subinterp_batch against a fake Python worker script. The fake reads control files from the
 * fixture's temp dir ("ready", "pool_mode", "collection.json") to choose its behaviour. It writes
 * what it was given to "starts.log" and "batch.json", which the tests read back to check
 * arguments, environment and request. Each run launches, warms and answers in one call, so every
 * fixture case builds a fresh SubInterpWorker.
 */
#include "engine/core/workers/subinterp_pool.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/env_scope.h"
#include "tests/support/temp_dir.h"

namespace varnoset::core {
namespace {

using varnoset::testing::EnvScope;
using varnoset::testing::read_file;
using varnoset::testing::TempDir;

// Fake worker launched by the fixture with the test interpreter; its behaviour depends on files in
// the root directory it is given.
constexpr const char* kFakeScript = VARNOSET_SOURCE_DIR "/tests/support/fake_subinterp.py";
// Largest uint64, used to show that the time limit saturates instead of wrapping.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Detail given to an item when the answer holds no usable entry for its node id.
constexpr const char* kNoResult = "no result returned by subinterp pool";

// Builds an item whose path is the file part of its node id, as the pool groups work by file.
CollectedItem item(const std::string& node_id, Style style = Style::Function) {
  CollectedItem i;
  i.node_id = node_id;
  i.path = std::string(node_id_file_part(node_id));
  i.style = style;
  return i;
}

// (node id, outcome, detail) of each result, for compact comparisons.
std::vector<std::tuple<std::string, Outcome, std::string>> summary(
    const std::vector<TestResult>& results) {
  std::vector<std::tuple<std::string, Outcome, std::string>> out;
  for (const auto& r : results) {
    out.emplace_back(r.node_id, r.outcome, r.detail);
  }
  return out;
}

// Every expected value is ceil(items / pool size) rounds times the deadline plus 10000 ms,
// saturating at kMax. For example, 10 items on 4 gives 3 rounds x 60000 + 10000 = 190000, and 5
// items on 2 with a zero deadline gives 0 + 10000 = 10000.
TEST(SubinterpPoolTest, TimeLimitCoversEachRoundOfThePool) {
  struct Case {
    const char* name;
    std::size_t items;
    std::size_t pool_size;
    std::uint64_t deadline_ms;
    std::uint64_t expected;
  };
  // Two cases overflow: 3 x (kMax / 2) overflows in the product, and (kMax - 5) + 10000 overflows
  // in the sum; both must come out as kMax.
  const Case cases[] = {
      {"10 items on 4", 10, 4, 60000, 190000},     {"1 item on 8", 1, 8, 60000, 70000},
      {"exact multiple", 8, 4, 1000, 12000},       {"pool size 0 counts as 1", 3, 0, 1000, 13000},
      {"product saturates", 3, 1, kMax / 2, kMax}, {"sum saturates", 1, 1, kMax - 5, kMax},
      {"zero deadline", 5, 2, 0, 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(subinterp_batch_time_limit_ms(c.items, c.pool_size, c.deadline_ms), c.expected);
  }
}

// Keys appear in byte order (deadline_ms, node_id, style, touched_files), and styles are written
// in snake case.
TEST(SubinterpPoolTest, BatchRequestHasThreeKeysPerItemInByteOrder) {
  const std::vector<CollectedItem> items = {item("t.py::test_a"),
                                            item("t.py::C::test_b", Style::ClassMethod),
                                            item("u.py::T::test_c", Style::UnittestMethod)};
  EXPECT_EQ(write_subinterp_batch_request(items, 60000),
            R"({"batch":[{"deadline_ms":60000,"node_id":"t.py::test_a","style":"function"},)"
            R"({"deadline_ms":60000,"node_id":"t.py::C::test_b","style":"class_method"},)"
            R"({"deadline_ms":60000,"node_id":"u.py::T::test_c","style":"unittest_method"}]})");
  // An empty item list still yields the "batch" key, with an empty array.
  EXPECT_EQ(write_subinterp_batch_request({}, 5), R"({"batch":[]})");
  // A run that keeps no touched files asks for none on every item, still in byte order.
  EXPECT_EQ(write_subinterp_batch_request(std::span(items).first(2), 5, false),
            R"({"batch":[{"deadline_ms":5,"node_id":"t.py::test_a","style":"function",)"
            R"("touched_files":false},)"
            R"({"deadline_ms":5,"node_id":"t.py::C::test_b","style":"class_method",)"
            R"("touched_files":false}]})");
  // With no items the touched-files flag leaves no trace at all.
  EXPECT_EQ(write_subinterp_batch_request({}, 5, false), R"({"batch":[]})");
  // The run's modules follow the batch, for every sub-interpreter to import first.
  const std::vector<std::string> modules = {"t.py", "u \"q\".py"};
  // Module names are JSON-escaped, so the quotes in the second name arrive as \".
  EXPECT_EQ(write_subinterp_batch_request(std::span(items).first(1), 5, true, modules),
            R"({"batch":[{"deadline_ms":5,"node_id":"t.py::test_a","style":"function"}],)"
            R"("modules":["t.py","u \"q\".py"]})");
}

// "refused" is read only when it is an array made up entirely of strings; a single non-string
// element or a bare string yields an empty list, not an error.
TEST(SubinterpPoolTest, TheModulesWhoseTestsMetARefusalAreReadFromTheAnswer) {
  const std::vector<CollectedItem> items = {item("t.py::a")};
  struct Case {
    const char* name;
    const char* answer;
    std::vector<std::string> refused;
  };
  const Case cases[] = {
      {"none said", R"({"results":[]})", {}},
      {"two modules", R"({"results":[],"refused":["t.py","u.py"]})", {"t.py", "u.py"}},
      {"not a list of names counts as none", R"({"results":[],"refused":["t.py",3]})", {}},
      {"not a list counts as none", R"({"results":[],"refused":"t.py"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = parse_json(c.answer);
    ASSERT_TRUE(answer.has_value());
    auto batch = subinterp_batch_results(*answer, items);
    ASSERT_TRUE(batch.has_value()) << batch.error().display();
    EXPECT_EQ(batch->refused_modules, c.refused);
    // The refusal list does not stop results: with empty results the one item still gets its own
    // (error) row.
    ASSERT_EQ(batch->results.size(), 1U);
  }
}

// Rows come out in the order of the items, not of the answer. Among answer entries for one id the
// last one wins, ids outside the batch and unknown top-level keys are ignored, and an entry whose
// outcome is not a string, or that is not an object, counts as missing. An expanded entry is
// replaced by its variants, in their own order.
TEST(SubinterpPoolTest, AnswerIsMatchedToItemsByNodeId) {
  const std::vector<CollectedItem> items = {item("t.py::a"), item("t.py::b")};
  using Row = std::tuple<std::string, Outcome, std::string>;
  struct Case {
    const char* name;
    std::string answer;
    std::vector<Row> expected;
  };
  const Case cases[] = {
      {"answers in another order",
       R"({"results":[{"node_id":"t.py::b","outcome":"failed","detail":"boom"},{"node_id":"t.py::a","outcome":"passed"}]})",
       {{"t.py::a", Outcome::Passed, ""}, {"t.py::b", Outcome::Failed, "boom"}}},
      {"empty results",
       R"({"results":[]})",
       {{"t.py::a", Outcome::Error, kNoResult}, {"t.py::b", Outcome::Error, kNoResult}}},
      {"later answer for one id wins",
       R"({"results":[{"node_id":"t.py::a","outcome":"passed"},{"node_id":"t.py::b","outcome":"passed"},)"
       R"({"node_id":"t.py::a","outcome":"skipped","detail":"later"}]})",
       {{"t.py::a", Outcome::Skipped, "later"}, {"t.py::b", Outcome::Passed, ""}}},
      {"answer for an id outside the batch is dropped",
       R"({"results":[{"node_id":"x.py::z","outcome":"passed"},{"node_id":"t.py::a","outcome":"passed"}],"extra":1})",
       {{"t.py::a", Outcome::Passed, ""}, {"t.py::b", Outcome::Error, kNoResult}}},
      {"malformed element counts as no answer",
       R"({"results":[{"node_id":"t.py::a","outcome":7},{"node_id":"t.py::b","outcome":"passed"},5]})",
       {{"t.py::a", Outcome::Error, kNoResult}, {"t.py::b", Outcome::Passed, ""}}},
      {"expanded answer gives its variants",
       R"({"results":[{"node_id":"t.py::a","outcome":"passed","expanded":true,"variants":[)"
       R"({"node_id":"t.py::a[1]","outcome":"passed","duration_ms":4},{"node_id":"t.py::a[2]","outcome":"failed"}]},)"
       R"({"node_id":"t.py::b","outcome":"passed"}]})",
       {{"t.py::a[1]", Outcome::Passed, ""},
        {"t.py::a[2]", Outcome::Failed, ""},
        {"t.py::b", Outcome::Passed, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = parse_json(c.answer);
    ASSERT_TRUE(answer.has_value());
    auto batch = subinterp_batch_results(*answer, items);
    ASSERT_TRUE(batch.has_value()) << batch.error().display();
    EXPECT_EQ(summary(batch->results), c.expected);
    EXPECT_TRUE(batch->refused_modules.empty());
    for (const auto& r : batch->results) {
      // The pool answer itself fills in neither worker nor unit.
      EXPECT_FALSE(r.worker.has_value()) << "batch results carry no lane stamps";
      EXPECT_FALSE(r.unit.has_value());
    }
  }
}

// A missing or non-array "results", a top-level array and null all give the same Protocol error,
// before any item is looked at.
TEST(SubinterpPoolTest, AnswerWithoutAResultsArrayIsAProtocolError) {
  const std::vector<CollectedItem> items = {item("t.py::a")};
  for (const char* text :
       {R"({"answers":[]})", R"({"results":{}})", R"([{"node_id":"t.py::a"}])", "null"}) {
    SCOPED_TRACE(text);
    auto answer = parse_json(text);
    ASSERT_TRUE(answer.has_value());
    auto results = subinterp_batch_results(*answer, items);
    ASSERT_FALSE(results.has_value());
    EXPECT_EQ(results.error().kind(), WorkerError::Kind::Protocol);
    EXPECT_EQ(results.error().display(), "subinterp response missing `results`");
  }
}

// Runs the real batch path against the fake script, with a fresh temp dir per test as the fake's
// root.
class SubinterpBatchTest : public ::testing::Test {
 protected:
  // A pool that exits before its request is written would otherwise kill the test process with
  // SIGPIPE; ignoring it turns that into a write error (the "exit" case below).
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  // Launches the fake with the temp dir as root and a 60 s per-item deadline; tests change fields
  // before running.
  SubInterpWorker pool(std::size_t size = 2) const {
    SubInterpWorker p;
    p.pool_size = size;
    p.target = worker_launch_new(VARNOSET_TEST_PYTHON, kFakeScript, dir_.path().string());
    p.deadline_ms = 60000;
    return p;
  }
  // The fake appends one JSON line per start. pop_back drops the final newline so rfind finds the
  // end of the previous line; with only one line rfind gives npos, and npos + 1 wraps to 0, so the
  // whole text is parsed.
  nlohmann::json last_start() const {
    std::string text = read_file(dir_.path() / "starts.log");
    text.pop_back();
    return nlohmann::json::parse(text.substr(text.rfind('\n') + 1));
  }
  // The request body the fake received, as written by it.
  nlohmann::json batch() const {
    return nlohmann::json::parse(read_file(dir_.path() / "batch.json"));
  }

  TempDir dir_;
};

// The node id collected twice is sent once (3 entries in batch.json) and reported once, while
// test_variants is expanded by the fake into two rows, so 4 items yield 4 rows.
TEST_F(SubinterpBatchTest, RunsTheBatchInOnePoolProcess) {
  const std::vector<CollectedItem> items = {item("t.py::test_ok"), item("t.py::test_fail"),
                                            item("u.py::test_variants"), item("t.py::test_ok")};
  SubInterpWorker p = pool(3);
  p.run_modules = {"t.py", "u.py", "v.py"};
  auto batch_run = run_subinterp_batch(p, items);
  ASSERT_TRUE(batch_run.has_value()) << batch_run.error().display();
  const std::vector<TestResult>* results = &batch_run->results;
  using Row = std::tuple<std::string, Outcome, std::string>;
  EXPECT_EQ(summary(*results),
            (std::vector<Row>{{"t.py::test_ok", Outcome::Passed, ""},
                              {"t.py::test_fail", Outcome::Failed, "fake failure"},
                              {"u.py::test_variants[a]", Outcome::Passed, ""},
                              {"u.py::test_variants[b]", Outcome::Failed, "b failed"}}))
      << "a node id collected twice runs once and gives one result";
  // Pool size 3 reaches the process as command-line arguments.
  EXPECT_EQ(last_start()["args"], nlohmann::json::array({"--subinterp", "--pool-size", "3"}));
  EXPECT_EQ(batch()["batch"].size(), 3U);
  EXPECT_EQ(batch()["modules"], nlohmann::json::array({"t.py", "u.py", "v.py"}))
      << "every sub-interpreter is told the run's modules, to import them all first";
  EXPECT_EQ(last_start()["modules"], nlohmann::json::array({"t.py", "u.py", "v.py"}))
      << "the pool collects the run's modules before it is ready";
  // Row 2 is the variant [a], whose duration 7 comes from the fake's answer; an answer with no
  // duration gives 0.
  EXPECT_EQ((*results)[2].duration_ms(), 7U) << "variants keep their own durations";
  EXPECT_EQ((*results)[0].duration_ms(), 0U);
}

TEST_F(SubinterpBatchTest, TheBatchRunsInTheOrderOfThePoolsCollection) {
  // pytest's order: a module fixture's parameters group t.py's tests, and a conftest reversed u.py
  // and deselected one of its tests.
  dir_.write("ready", "collection");
  dir_.write("collection.json", R"({"order":["t.py::test_insert[a]","t.py::test_read[a]",)"
                                R"("t.py::test_insert[b]","t.py::test_read[b]",)"
                                R"("u.py::test_third","u.py::test_first"],)"
                                R"("clean":["t.py","u.py"],"foreign":[]})");
  // Items are scanned in file order and without parameters; the pool's collection decides both the
  // expansion into [a]/[b] ids and the order.
  const std::vector<CollectedItem> scanned = {item("t.py::test_insert"), item("t.py::test_read"),
                                              item("u.py::test_first"), item("u.py::test_dropped"),
                                              item("u.py::test_third")};
  auto batch_run = run_subinterp_batch(pool(2), scanned);
  ASSERT_TRUE(batch_run.has_value()) << batch_run.error().display();
  // test_dropped is absent from the collection but still sent and reported, after every listed id.
  const std::vector<std::string> expected = {
      "t.py::test_insert[a]", "t.py::test_read[a]", "t.py::test_insert[b]", "t.py::test_read[b]",
      "u.py::test_third",     "u.py::test_first",   "u.py::test_dropped"};
  std::vector<std::string> sent;
  const nlohmann::json request_body = batch();
  for (const auto& request : request_body["batch"]) {
    sent.push_back(request["node_id"]);
  }
  EXPECT_EQ(sent, expected);
  std::vector<std::string> reported;
  for (const auto& r : batch_run->results) {
    reported.push_back(r.node_id);
  }
  EXPECT_EQ(reported, expected);
  EXPECT_EQ(last_start()["modules"], nlohmann::json::array({"t.py", "u.py"}))
      << "without the run's modules the pool collects the batch's own files";
}

TEST_F(SubinterpBatchTest, TheWaitForTheReadyFrameIsBoundedAndNamesTheInterpreter) {
  // An interpreter that never starts the worker: it sleeps.
  const auto sleeper = dir_.write("sleepy-python", "#!/bin/sh\nexec sleep 600\n");
  // The sleeper must be executable to be started in place of the interpreter.
  std::filesystem::permissions(sleeper, std::filesystem::perms::owner_all);
  const std::string python = VARNOSET_TEST_PYTHON;
  struct Case {
    const char* name;
    std::string python;
    const char* ready;
    std::string error;  // empty: the batch runs
  };
  // Messages show whole seconds, so the 300 ms bounds used for the failing cases appear as "0s".
  const Case cases[] = {
      {"a warm-up that makes progress", python, "progress", ""},
      {"an interpreter that sleeps", sleeper.string(), "normal",
       "the sub-interpreter pool started with " + sleeper.string() +
           " sent nothing within 0s: it does not run varnoset's worker script (is "
           "VARNOSET_PYTHON a Python interpreter?)"},
      {"a warm-up stuck on one module", python, "stuck",
       "the sub-interpreter pool (" + python +
           ") was still importing t.py after 0s without a sign of progress, so it was stopped "
           "rather than waited on indefinitely"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake reads "ready" to decide how its warm-up behaves: making progress, normal, or stuck
    // on one module.
    dir_.write("ready", c.ready);
    SubInterpWorker p = pool(1);
    // Only the interpreter changes; the script and root stay those of the fake.
    p.target.python = c.python;
    // Far below a real pool's bounds; the first frame of the fake still has time on a busy machine.
    ReadyWait wait = ready_wait_for(p.target, /*say_progress=*/false);
    // The real interpreter gets a wide first-frame bound so the fake can start on a slow machine;
    // only the sleeper must hit the 300 ms bound.
    wait.first_frame = std::chrono::milliseconds(c.python == python ? 30000 : 300);
    wait.silence = std::chrono::milliseconds(c.error.empty() ? 30000 : 300);
    p.ready_wait = wait;
    // Returning at all shows the silent process was killed: its teardown waits for it.
    auto batch_run = run_subinterp_batch(p, std::vector<CollectedItem>{item("t.py::a")});
    if (c.error.empty()) {
      ASSERT_TRUE(batch_run.has_value()) << batch_run.error().display();
      ASSERT_EQ(batch_run->results.size(), 1U);
      EXPECT_EQ(batch_run->results[0].outcome, Outcome::Passed);
    } else {
      ASSERT_FALSE(batch_run.has_value());
      EXPECT_EQ(batch_run.error().display(), c.error);
    }
  }
}

// Each case has its own TempDir so that the "pool_mode" and "ready" files of one case cannot reach
// the next. The texts are compared as prefixes; the garbage case has an empty prefix, so only its
// kind is checked.
TEST_F(SubinterpBatchTest, PoolFailuresAreErrors) {
  struct Case {
    const char* name;
    const char* ready;
    const char* mode;
    WorkerError::Kind kind;
    std::string text_prefix;
  };
  const Case cases[] = {
      {"exits without answering", nullptr, "exit", WorkerError::Kind::ClosedMidRun,
       "subinterp closed mid-run"},
      {"answers without results", nullptr, "wrong_key", WorkerError::Kind::Protocol,
       "subinterp response missing `results`"},
      {"answers with an array", nullptr, "not_object", WorkerError::Kind::Protocol,
       "subinterp response missing `results`"},
      {"answers with a frame that is not JSON", nullptr, "garbage", WorkerError::Kind::Protocol,
       ""},
      {"exits before its ready frame", "exit", "normal", WorkerError::Kind::NoReadyFrame,
       "subinterp sent no ready frame"},
      {"ready frame says not ready", "bad", "normal", WorkerError::Kind::Warm,
       R"(shim failed to warm: {"ready":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("pool_mode", c.mode);
    if (c.ready != nullptr) {
      dir.write("ready", c.ready);
    }
    SubInterpWorker p = pool();
    p.target.root = dir.path().string();
    auto results = run_subinterp_batch(p, std::vector<CollectedItem>{item("t.py::a")});
    ASSERT_FALSE(results.has_value());
    EXPECT_EQ(results.error().kind(), c.kind);
    EXPECT_EQ(results.error().display().substr(0, c.text_prefix.size()), c.text_prefix)
        << results.error().display();
  }

  // A launch failure is reported as its own kind, with a fixed prefix before the system's reason.
  SubInterpWorker missing = pool();
  missing.target.python = "/nonexistent/python3";
  auto launch = run_subinterp_batch(missing, std::vector<CollectedItem>{item("t.py::a")});
  ASSERT_FALSE(launch.has_value());
  EXPECT_EQ(launch.error().kind(), WorkerError::Kind::Launch);
  // rfind at position 0 returns 0 only when the text starts with the prefix.
  EXPECT_EQ(launch.error().display().rfind("failed to launch the sub-interpreter pool: ", 0), 0U);
}

// A pool that hangs past its limit does not fail the run: the batch succeeds, and every item
// becomes an error with a zero duration.
TEST_F(SubinterpBatchTest, APoolPastItsTimeLimitIsKilledAndEveryItemErrs) {
  dir_.write("pool_mode", "hang");
  SubInterpWorker p = pool(2);
  p.deadline_ms = 1000;
  p.grace_ms = 0;  // limit: ceil(3 / 2) x 1 s = 2 s
  auto batch_run = run_subinterp_batch(
      p, std::vector<CollectedItem>{item("t.py::a"), item("t.py::b"), item("u.py::c")});
  ASSERT_TRUE(batch_run.has_value()) << batch_run.error().display();
  const std::vector<TestResult>* results = &batch_run->results;
  ASSERT_EQ(results->size(), 3U);
  // The limit named in the detail, 2s, is the one worked out in the comment on grace_ms.
  const std::string detail =
      "no result from the sub-interpreter pool within 2s \u2014 a test in this batch blocked where "
      "nothing could "
      "interrupt it; the pool was killed (VNS-104)";
  const char* ids[] = {"t.py::a", "t.py::b", "u.py::c"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*results)[i].node_id, ids[i]);
    EXPECT_EQ((*results)[i].outcome, Outcome::Error);
    EXPECT_EQ((*results)[i].detail, detail);
    EXPECT_EQ((*results)[i].duration_ms(), 0U);
  }
}

// The outer environment sets a keyword and a marker and leaves strict markers unset, so each case
// shows what the child process sees.
TEST_F(SubinterpBatchTest, TheRunsSelectionReachesThePoolProcess) {
  EnvScope env;
  env.set("VARNOSET_KEYWORD_EXPR", "outer");
  env.set("VARNOSET_MARKER_EXPR", "outer_marker");
  env.unset("VARNOSET_STRICT_MARKERS");

  struct Case {
    const char* name;
    std::optional<PoolSelection> selection;
    nlohmann::json expected;
  };
  // With a selection, all three variables are replaced for the child: absent parts are removed,
  // and strict true becomes "1" while false removes it.
  const Case cases[] = {
      {"no selection: the environment as it is",
       std::nullopt,
       {{"VARNOSET_KEYWORD_EXPR", "outer"},
        {"VARNOSET_MARKER_EXPR", "outer_marker"},
        {"VARNOSET_STRICT_MARKERS", nullptr}}},
      {"keyword only: the marker is removed",
       PoolSelection{"slow or fast", std::nullopt, false},
       {{"VARNOSET_KEYWORD_EXPR", "slow or fast"},
        {"VARNOSET_MARKER_EXPR", nullptr},
        {"VARNOSET_STRICT_MARKERS", nullptr}}},
      {"marker and strict",
       PoolSelection{std::nullopt, "db", true},
       {{"VARNOSET_KEYWORD_EXPR", nullptr},
        {"VARNOSET_MARKER_EXPR", "db"},
        {"VARNOSET_STRICT_MARKERS", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubInterpWorker p = pool(1);
    p.selection = c.selection;
    ASSERT_TRUE(run_subinterp_batch(p, std::vector<CollectedItem>{item("t.py::a")}).has_value());
    // The fake records the child's values of the three variables; null means unset.
    EXPECT_EQ(last_start()["env"], c.expected);
    // Our own environment is back as it was.
    EXPECT_STREQ(std::getenv("VARNOSET_KEYWORD_EXPR"), "outer");
    EXPECT_STREQ(std::getenv("VARNOSET_MARKER_EXPR"), "outer_marker");
    EXPECT_EQ(std::getenv("VARNOSET_STRICT_MARKERS"), nullptr);
  }
}

}  // namespace
}  // namespace varnoset::core
