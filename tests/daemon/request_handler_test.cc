/*
 * Checks handle_request, which answers each RpcRequest against a DaemonContext rooted in a
 * temporary project and hands full runs to a RunEngine. PassingEngine runs nothing: it records
 * every request, fails when told to, and otherwise passes each collected item. Health, Shutdown,
 * Discover and RunFull are checked against that engine. Run and Recycle go through a real warm run
 * worker started from VARNOSET_SHIM_PATH, so those tests skip when that file is absent.
 */
#include "daemon/request_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/core/workers/test_environment.h"
#include "engine/daemon_lib/pipeline/collection_cache.h"
#include "tests/support/temp_dir.h"

namespace varnoset::daemon {
namespace {

namespace fs = std::filesystem;

// Runs nothing: every item handed to the run loop passes. Records the requests it saw.
class PassingEngine final : public RunEngine {
 public:
  // When set, run_items records the request and then returns this error instead of results.
  std::optional<core::EngineError> fail_with;
  std::vector<RunItemsRequest> requests;
  // The files every passing test says it read.
  std::vector<std::string> touched;

  Result<std::vector<core::TestResult>, core::EngineError> run_items(
      DaemonContext& context, RunItemsRequest request) override {
    requests.push_back(request);
    if (fail_with) {
      return unexpected(*fail_with);
    }
    // Items carried in the request win. Otherwise the context's cached collection is used, and
    // value() expects that collection to have succeeded.
    auto items = request.items ? *request.items : collect_items_cached(context).value();
    std::vector<core::TestResult> results;
    for (const auto& item : items) {
      // A non-empty node_ids list filters the items; a missing or empty list keeps every one.
      if (request.node_ids && !request.node_ids->empty() &&
          std::find(request.node_ids->begin(), request.node_ids->end(), item.node_id) ==
              request.node_ids->end()) {
        continue;
      }
      if (core::is_file_item_id(item.node_id)) {
        continue;  // a worker finds nothing the scan missed in these files
      }
      core::TestResult result;
      result.node_id = item.node_id;
      result.outcome = core::Outcome::Passed;
      // Every result gets the same touched list, so a test can check both the reply and the saved
      // state for it.
      result.touched_files = touched;
      results.push_back(result);
    }
    return results;
  }
  // The remaining overrides return fixed answers: one version string, no safe modules, and an
  // empty subinterp batch.
  std::string python_version(const std::string&) override { return "3.11.2"; }
  Result<std::set<std::string>, std::string> probe_module_safety(
      SafeModuleMap&, const DaemonContext&, const std::vector<std::string>&) override {
    return std::set<std::string>{};
  }
  Result<core::SubinterpBatch, core::EngineError> run_subinterp_batch(
      const DaemonContext&, std::vector<core::CollectedItem>,
      const std::optional<core::PoolSelection>&, const std::vector<std::string>&) override {
    return core::SubinterpBatch{};
  }
};

constexpr const char* kTests =
    "def test_one():\n    pass\n\n"
    "def test_two():\n    assert False\n\n"
    "def test_three():\n    pass\n";

// A session fixture whose teardown fails: pytest reports that on the last test of the session.
constexpr const char* kSessionConftest =
    "import pytest\n\n"
    "@pytest.fixture(scope='session')\n"
    "def res():\n    yield 1\n    raise RuntimeError('session teardown broke')\n";
constexpr const char* kSessionTests =
    "def test_one(res):\n    pass\n\n"
    "def test_two(res):\n    pass\n";

// Writes tests/test_a.py, and the conftest when one is given, into a temporary directory. The
// context is emplaced only after those files exist, with its root at that directory.
struct Project {
  testing::TempDir dir;
  std::optional<DaemonContext> context;

  explicit Project(const char* tests = kTests, const char* conftest = nullptr) {
    dir.write("tests/test_a.py", tests);
    if (conftest != nullptr) {
      dir.write("tests/conftest.py", conftest);
    }
    DaemonConfig config;
    config.python = VARNOSET_TEST_PYTHON;
    config.shim = VARNOSET_SHIM_PATH;
    config.root = dir.path().string();
    context.emplace(std::move(config));
  }
};

// With no run worker yet, Health reports this process's own pid with warm false, and the
// environment fingerprint.
TEST(HandleRequest, HealthOnAFreshDaemonIsItsOwnPidAndCold) {
  Project project;
  PassingEngine engine;
  auto reply = handle_request(*project.context, RpcRequest{RpcRequest::Health{}}, engine);
  EXPECT_EQ(reply, (RpcResponse{RpcResponse::Healthy{static_cast<std::uint32_t>(::getpid()), false,
                                                     core::env_fingerprint()}}));
}

// Shutdown is answered without starting a run worker or collecting anything.
TEST(HandleRequest, ShutdownIsAnsweredAndChangesNothing) {
  Project project;
  PassingEngine engine;
  EXPECT_EQ(handle_request(*project.context, RpcRequest{RpcRequest::Shutdown{}}, engine),
            RpcResponse{RpcResponse::ShuttingDown{}});
  EXPECT_FALSE(project.context->run_worker.has_value());
  EXPECT_FALSE(project.context->collected_items.has_value());
}

// Ids come in the order the file defines them (test_three last), not sorted.
TEST(HandleRequest, DiscoverListsTheCollectedIdsInOrder) {
  Project project;
  PassingEngine engine;
  auto reply = handle_request(*project.context, RpcRequest{RpcRequest::Discover{}}, engine);
  EXPECT_EQ(reply, (RpcResponse{RpcResponse::Discovered{{"tests/test_a.py::test_one",
                                                         "tests/test_a.py::test_two",
                                                         "tests/test_a.py::test_three"}}}));
}

// RunFull's three fields pass through unchanged as the PoolSelection, and ensure_pool is set. All
// three tests pass, including the asserting one, because PassingEngine runs nothing.
TEST(HandleRequest, RunFullHandsTheSelectionOnAndAnswersTheResults) {
  Project project;
  PassingEngine engine;
  auto reply = handle_request(*project.context,
                              RpcRequest{RpcRequest::RunFull{std::nullopt, "slow", true}}, engine);
  const auto* ran = std::get_if<RpcResponse::RanFull>(&reply.value);
  ASSERT_NE(ran, nullptr) << fmt_rpc_response_debug(reply);
  EXPECT_EQ(ran->results.size(), 3u);
  ASSERT_EQ(engine.requests.size(), 1u);
  EXPECT_EQ(engine.requests[0].selection, (core::PoolSelection{std::nullopt, "slow", true}));
  EXPECT_TRUE(engine.requests[0].ensure_pool);
}

// With touched_files false, the reply's results carry empty lists, yet .varnoset-state.json still
// records tests/data.txt.
TEST(HandleRequest, RunFullLeavesTouchedFilesOutOfTheReplyOnlyWhenAskedAndTheStateKeepsThem) {
  struct Case {
    bool touched_files;
    std::vector<std::string> want;
  };
  const Case cases[] = {{true, {"tests/data.txt"}}, {false, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.touched_files);
    Project project;
    project.dir.write("tests/data.txt", "input\n");
    PassingEngine engine;
    engine.touched = {"tests/data.txt"};
    RpcRequest::RunFull full;
    full.touched_files = c.touched_files;
    auto reply = handle_request(*project.context, RpcRequest{full}, engine);
    const auto* ran = std::get_if<RpcResponse::RanFull>(&reply.value);
    ASSERT_NE(ran, nullptr) << fmt_rpc_response_debug(reply);
    ASSERT_EQ(ran->results.size(), 3u);
    for (const auto& result : ran->results) {
      EXPECT_EQ(result.touched_files, c.want) << result.node_id;
    }
    // What the tests read is the state's to keep, whatever the reply carried.
    EXPECT_NE(
        testing::read_file(project.dir.path() / ".varnoset-state.json").find("tests/data.txt"),
        std::string::npos);
  }
}

// A NUL in -k or in -m gets an Error reply before the engine sees any request. The strings are
// built with explicit lengths so the NUL survives.
TEST(HandleRequest, ANulInTheSelectionIsRefusedBeforeAnythingRuns) {
  struct Case {
    const char* name;
    RpcRequest::RunFull params;
    const char* message;
  };
  const Case cases[] = {
      {"keyword",
       {std::string("one\0two", 7), std::nullopt, false},
       "the keyword expression (-k) contains a NUL character — it cannot be passed to the workers"},
      {"marker",
       {std::nullopt, std::string("\0", 1), false},
       "the marker expression (-m) contains a NUL character — it cannot be passed to the workers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project project;
    PassingEngine engine;
    auto reply = handle_request(*project.context, RpcRequest{c.params}, engine);
    EXPECT_EQ(reply, (RpcResponse{RpcResponse::Error{c.message}}));
    EXPECT_TRUE(engine.requests.empty());
  }
}

// An engine failure becomes an Error carrying its display() text, and a later Health request is
// still answered as Healthy.
TEST(HandleRequest, AFailedFullRunIsAnErrorReplyAndServingGoesOn) {
  Project project;
  PassingEngine engine;
  engine.fail_with =
      core::EngineError(core::WorkerError::launch("warm pool", IoError::from_errno(ENOENT)));
  auto reply = handle_request(*project.context, RpcRequest{RpcRequest::RunFull{}}, engine);
  EXPECT_EQ(reply, (RpcResponse{RpcResponse::Error{engine.fail_with->display()}}));
  auto health = handle_request(*project.context, RpcRequest{RpcRequest::Health{}}, engine);
  EXPECT_TRUE(std::holds_alternative<RpcResponse::Healthy>(health.value));
}

// The root points at a directory that does not exist. Both Discover and Run reply with an Error,
// and no run worker is started.
TEST(HandleRequest, ACollectionFailureIsAnErrorReply) {
  Project project;
  PassingEngine engine;
  DaemonConfig config;
  config.python = VARNOSET_TEST_PYTHON;
  config.shim = VARNOSET_SHIM_PATH;
  config.root = (project.dir.path() / "missing").string();
  DaemonContext missing(std::move(config));
  for (RpcRequest request : {RpcRequest{RpcRequest::Discover{}}, RpcRequest{RpcRequest::Run{}}}) {
    auto reply = handle_request(missing, request, engine);
    EXPECT_TRUE(std::holds_alternative<RpcResponse::Error>(reply.value))
        << fmt_rpc_response_debug(reply);
  }
  EXPECT_FALSE(missing.run_worker.has_value());
}

// Returns the ids of a Ran reply; any other reply gives an empty list.
std::vector<std::string> ids_of(const RpcResponse& reply) {
  std::vector<std::string> ids;
  if (const auto* ran = std::get_if<RpcResponse::Ran>(&reply.value)) {
    for (const auto& result : ran->results) {
      ids.push_back(result.node_id);
    }
  }
  return ids;
}

// Expects a warm daemon; std::get throws if the reply is not Healthy.
std::uint32_t health_pid(DaemonContext& context, RunEngine& engine) {
  auto reply = handle_request(context, RpcRequest{RpcRequest::Health{}}, engine);
  const auto& healthy = std::get<RpcResponse::Healthy>(reply.value);
  EXPECT_TRUE(healthy.warm);
  return healthy.pid;
}

// Run with ids returns results in collection order, dropping unknown ids and running a repeated id
// once. The warm worker is its own process and a second Run reuses it. Recycle runs every test on
// a new worker and reaps the old one, so kill with signal 0 finds no process left at the first
// pid. Neither request goes through the engine, and drop_run_worker returns the daemon to cold.
TEST(HandleRequest, RunKeepsOneWorkerAndRecycleReplacesIt) {
  if (!fs::exists(VARNOSET_SHIM_PATH)) {
    GTEST_SKIP() << "no worker script at " VARNOSET_SHIM_PATH;
  }
  Project project;
  PassingEngine engine;
  auto& context = *project.context;

  // Known ids in collection order; an unknown one and a repeat change nothing.
  auto reply = handle_request(
      context,
      RpcRequest{RpcRequest::Run{{"tests/test_a.py::test_three", "tests/test_a.py::nope",
                                  "tests/test_a.py::test_one", "tests/test_a.py::test_one"}}},
      engine);
  EXPECT_EQ(ids_of(reply),
            (std::vector<std::string>{"tests/test_a.py::test_one", "tests/test_a.py::test_three"}))
      << fmt_rpc_response_debug(reply);
  std::uint32_t first = health_pid(context, engine);
  EXPECT_NE(first, static_cast<std::uint32_t>(::getpid()));

  reply = handle_request(context, RpcRequest{RpcRequest::Run{}}, engine);
  const auto& all = std::get<RpcResponse::Ran>(reply.value).results;
  ASSERT_EQ(all.size(), 3u);
  // Here test_two really fails, since the worker runs its assert False.
  EXPECT_EQ(all[1].outcome, core::Outcome::Failed);
  EXPECT_EQ(health_pid(context, engine), first);

  reply = handle_request(context, RpcRequest{RpcRequest::Recycle{}}, engine);
  EXPECT_EQ(ids_of(reply).size(), 3u) << fmt_rpc_response_debug(reply);
  std::uint32_t second = health_pid(context, engine);
  EXPECT_NE(second, first);
  EXPECT_EQ(::kill(static_cast<pid_t>(first), 0), -1) << "the recycled worker was not waited for";
  EXPECT_TRUE(engine.requests.empty());  // run and recycle never touch the run loop

  drop_run_worker(context);
  EXPECT_FALSE(context.run_worker.has_value());
  auto cold = handle_request(context, RpcRequest{RpcRequest::Health{}}, engine);
  EXPECT_EQ(cold, (RpcResponse{RpcResponse::Healthy{static_cast<std::uint32_t>(::getpid()), false,
                                                    core::env_fingerprint()}}));
}

// The session fixture's teardown error comes back as a third result with the last test's id,
// beside that test's pass. The second round shows the session being set up and ended again while
// the worker stays warm.
TEST(HandleRequest, EachRunEndsItsWorkersSessionOnItsLastTest) {
  if (!fs::exists(VARNOSET_SHIM_PATH)) {
    GTEST_SKIP() << "no worker script at " VARNOSET_SHIM_PATH;
  }
  Project project(kSessionTests, kSessionConftest);
  PassingEngine engine;
  // Twice: the session the first run ended is set up afresh by the second, and ended again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto reply = handle_request(*project.context, RpcRequest{RpcRequest::Run{}}, engine);
    const auto& ran = std::get<RpcResponse::Ran>(reply.value).results;
    // The last test's pass, and the session teardown's error beside it, as pytest reports them.
    ASSERT_EQ(ran.size(), 3u) << fmt_rpc_response_debug(reply);
    EXPECT_EQ(ran[0].outcome, core::Outcome::Passed);
    EXPECT_EQ(ran[1].node_id, "tests/test_a.py::test_two");
    EXPECT_EQ(ran[1].outcome, core::Outcome::Passed);
    EXPECT_EQ(ran[2].node_id, "tests/test_a.py::test_two");
    EXPECT_EQ(ran[2].outcome, core::Outcome::Error) << fmt_rpc_response_debug(reply);
    EXPECT_TRUE(project.context->run_worker.has_value()) << "the run worker stays warm";
  }
}

// A run of every test goes as pytest's session would: its order after the fixture reordering and
// the conftest's hook (every test of the order fixture passes only so), and the tests a conftest's
// own collector makes of files the scan does not know.
TEST(HandleRequest, RunGoesInPytestsOrderAndRunsWhatAConftestCollects) {
  if (!fs::exists(VARNOSET_SHIM_PATH)) {
    GTEST_SKIP() << "no worker script at " VARNOSET_SHIM_PATH;
  }
  struct Case {
    const char* fixture;
    std::vector<std::string> failing;  // the rest passes
    std::size_t tests;
  };
  const Case cases[] = {
      {"pytest_order_project", {}, 13},
      {"conftest_collectors_project",
       {"check_extra.py::test_extra_fails", "data_cases/test_data.yaml::beta"},
       5},
  };
  // The fixture project is copied fresh for each case. The count includes the tests a conftest
  // collects from files the scan does not know, and the non-passing ids are sorted before they are
  // compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    testing::TempDir dir;
    fs::copy(fs::path(VARNOSET_FIXTURES_DIR) / c.fixture, dir.path(), fs::copy_options::recursive);
    DaemonConfig config;
    config.python = VARNOSET_TEST_PYTHON;
    config.shim = VARNOSET_SHIM_PATH;
    config.root = dir.path().string();
    DaemonContext context(std::move(config));
    PassingEngine engine;
    auto reply = handle_request(context, RpcRequest{RpcRequest::Run{}}, engine);
    const auto& ran = std::get<RpcResponse::Ran>(reply.value).results;
    EXPECT_EQ(ran.size(), c.tests) << fmt_rpc_response_debug(reply);
    std::vector<std::string> failing;
    for (const auto& result : ran) {
      if (result.outcome != core::Outcome::Passed) {
        failing.push_back(result.node_id);
      }
    }
    std::sort(failing.begin(), failing.end());
    EXPECT_EQ(failing, c.failing) << fmt_rpc_response_debug(reply);
    // The worker's modules file goes with it.
    drop_run_worker(context);
    EXPECT_FALSE(context.run_worker_modules.has_value());
  }
}

}  // namespace
}  // namespace varnoset::daemon
