// `varnoset run` asking a daemon first: a stand-in daemon on the socket path the client computes
// for the fixture project (TMPDIR inside the test's directory) answers as each case scripts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/run/memory_budget.h"
#include "engine/daemon_lib/rpc/rpc_client.h"
#include "engine/daemon_lib/state/state_file.h"
#include "tests/integration/client_run_support.h"
#include "tests/integration/daemon_service_support.h"
#include "tests/integration/fake_daemon.h"

namespace varnoset {
namespace {

namespace fs = std::filesystem;
using daemon::RpcRequest;
using daemon::RpcResponse;
using testing::RunProject;

// Removing VARNOSET_NO_DAEMON lets the client ask a daemon first. With that name present, whatever
// its value, the client runs in process without connecting.
std::map<std::string, std::string> daemon_env(const RunProject& project) {
  auto env = testing::base_env(project);
  env.erase("VARNOSET_NO_DAEMON");
  return env;
}

// One pass, with worker 0 and a 50 MB peak, which is what the memory summary line reports. One
// failure, whose detail mixes \r\n and \n yet prints as two indented lines.
std::vector<core::TestResult> daemon_results() {
  core::TestResult passed;
  passed.node_id = "tests/test_far.py::test_ok";
  passed.outcome = core::Outcome::Passed;
  passed.duration_us = 3000;
  passed.worker = 0;
  passed.worker_peak_rss_mb = 50;
  core::TestResult failed;
  failed.node_id = "tests/test_far.py::test_bad";
  failed.outcome = core::Outcome::Failed;
  failed.detail = "assert 1 == 2\r\nbecause\n";
  return {passed, failed};
}

// Answers health with `health` and everything else with `run`.
testing::FakeDaemon::Script scripted(std::optional<RpcResponse> health,
                                     std::optional<RpcResponse> run) {
  // The lambda keeps copies of both answers. A nullopt leaves the request unanswered, which the
  // client reports either as no health answer or as the daemon going away mid-run.
  return [health, run](const RpcRequest& request) -> std::optional<RpcResponse> {
    if (std::holds_alternative<RpcRequest::Health>(request.value)) {
      return health;
    }
    return run;
  };
}

// When the client gets this where a run result belongs, it prints it as Healthy { pid: 4242, warm:
// true }.
const RpcResponse kHealthy{RpcResponse::Healthy{4242, true}};

TEST(ClientRunDaemonTest, HealthyDaemonRunsTheTests) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_run_project(project);
  // The socket goes at the path the client derives from project.tmp and project.root, so the
  // FakeDaemon is the one the client finds.
  auto socket = testing::prepare_socket(project.tmp, project.root);
  testing::FakeDaemon daemon(
      socket, scripted(kHealthy, RpcResponse{RpcResponse::RanFull{daemon_results()}}));
  auto report = project.dir.path() / "report.json";
  // Of these options only -k far and --strict-markers shape the request. The client writes
  // --report itself from the results it gets back.
  auto out = testing::run_client({"-n", "8", "-k", "far", "--strict-markers", "--report",
                                  report.string(), project.root.string()},
                                 daemon_env(project));
  // Exit 1 comes from the daemon's failed result, not from a client error.
  EXPECT_EQ(out.exit_code, 1) << out.err;
  EXPECT_EQ(out.out,
            "PASS\ttests/test_far.py::test_ok\n"
            "FAIL\ttests/test_far.py::test_bad\n"
            "    assert 1 == 2\n"
            "    because\n");
  // The header describes the client's own options, capped by the number of results; what the
  // daemon did not take is named.
  EXPECT_EQ(out.err,
            "varnoset: strategy=fork scheduler=locality workers=2 timeout=60000ms "
            "optimistic-no-fork shared-import via daemon\n"
            "varnoset: the daemon ran with its own settings; ignored: -n (set VARNOSET_NO_DAEMON "
            "to run in process with them)\n"
            "1 passed, 1 failed, 0 error, 0 skipped, 2 total\n"
            "varnoset: memory: 1 worker, peak 50 MB each at most, 50 MB together\n");
  EXPECT_NE(testing::read_file(report).find("\"tests/test_far.py::test_bad\""), std::string::npos);
  // Only the selection travels (and that the client shows no touched files); the daemon saves its
  // own state, the client leaves it alone.
  auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0], RpcRequest{RpcRequest::Health{}});
  // The run request carries "far" and no marker expression; -n 8 and the report path do not appear
  // in it.
  EXPECT_EQ(requests[1], (RpcRequest{RpcRequest::RunFull{"far", std::nullopt, true, false}}));
  EXPECT_FALSE(fs::exists(project.root / ".varnoset-state.json"));
  EXPECT_FALSE(fs::exists(project.root / "seen_selection.txt"));
}

TEST(ClientRunDaemonTest, TheHeaderCountsWhatTheDaemonSaysTheStateHolds) {
  REQUIRE_SHIM();
  struct Case {
    const char* name;
    // A daemon that sends no counts leaves this empty, and the client then falls back to the state
    // file. Counts that are sent win, even {0, 0}, and zero counts print no learned= part at all.
    std::optional<daemon::LearnedCounts> learned;
    bool state_file;  // a state file with one forced fork and three durations
    const char* learned_text;
  };
  const Case cases[] = {
      {"counts sent, no file read", daemon::LearnedCounts{2, 5}, false,
       " learned=2 forced-fork,5 durations"},
      {"counts sent win over the file", daemon::LearnedCounts{0, 0}, true, ""},
      {"an older daemon sends none: the file", std::nullopt, true,
       " learned=1 forced-fork,3 durations"},
      {"none sent and no file", std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunProject project;
    testing::make_run_project(project);
    if (c.state_file) {
      daemon::PersistedState state;
      // One forced-fork node and three durations, which the fallback case reads back as learned=1
      // forced-fork,3 durations.
      state.forced_fork = {"tests/test_far.py::test_bad"};
      state.durations = {{"a", 1}, {"b", 2}, {"tests/test_far.py::test_bad", 3}};
      ASSERT_TRUE(daemon::write_state_file(state, daemon::state_file_path(project.root)));
    }
    auto socket = testing::prepare_socket(project.tmp, project.root);
    testing::FakeDaemon daemon(
        socket, scripted(kHealthy, RpcResponse{RpcResponse::RanFull{daemon_results(), c.learned}}));
    auto out = testing::run_client({project.root.string()}, daemon_env(project));
    // header_of gives the header line without its "varnoset: " prefix, as the expected text shows.
    // value_or("") turns a missing header into a plain mismatch.
    EXPECT_EQ(testing::header_of(out.err).value_or(""),
              std::string("strategy=fork scheduler=locality workers=2 timeout=60000ms "
                          "optimistic-no-fork shared-import") +
                  c.learned_text + " via daemon")
        << out.err;
  }
}

TEST(ClientRunDaemonTest, TheHeaderShowsTheSettingsTheDaemonSaysItRanWith) {
  REQUIRE_SHIM();
  // The header takes strategy, workers, timeout and optimism from this config, and a subinterp
  // strategy adds "(safe subset; rest via fork)".
  core::RunConfig ran_with;
  ran_with.strategy = core::Strategy::Subinterp;
  ran_with.workers = 6;
  ran_with.timeout_ms = 60000;
  ran_with.optimistic = true;
  RunProject project;
  testing::make_run_project(project);
  auto socket = testing::prepare_socket(project.tmp, project.root);
  testing::FakeDaemon daemon(
      socket, scripted(kHealthy, RpcResponse{RpcResponse::RanFull{
                                     daemon_results(), daemon::LearnedCounts{0, 0}, ran_with}}));
  // Not the client's -n, --strategy nor --no-optimistic: the daemon ignored them.
  auto out = testing::run_client(
      {"-n", "2", "--strategy", "fork", "--no-optimistic", project.root.string()},
      daemon_env(project));
  EXPECT_EQ(testing::header_of(out.err).value_or(""),
            "strategy=subinterp scheduler=locality workers=6 timeout=60000ms (safe subset; rest "
            "via fork) optimistic-no-fork shared-import via daemon")
      << out.err;
}

TEST(ClientRunDaemonTest, AFirstDaemonRunLearnedNothingAndUsesTheDaemonsWorkers) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_run_project(project);
  // A real daemon this time, started through the varnoset command on the same canonical root the
  // client runs.
  auto env = testing::service_env(project);
  testing::DaemonGuard guard(project, env);
  const std::string root = fs::canonical(project.root).string();
  auto start = testing::run_varnoset({"daemon", "start", root}, env);
  ASSERT_EQ(start.exit_code, 0) << start.err;
  auto first = testing::run_client({"-n", "1", root}, env);
  const std::string header = testing::header_of(first.err).value_or("");
  ASSERT_TRUE(header.ends_with(" via daemon")) << first.err;
  // No state file before it: nothing learned, whatever the run then saved.
  EXPECT_EQ(header.find(" learned="), std::string::npos) << header;
  // The daemon's own worker count (one per CPU, capped by the tests), not the ignored -n 1.
  const unsigned cpus = std::max(1U, core::available_parallelism());
  const std::size_t tests = testing::outcome_words(first.out).size();
  const auto workers = std::min<std::size_t>(cpus, tests);
  EXPECT_NE(header.find(" workers=" + std::to_string(workers) + " "), std::string::npos)
      << header << " (" << cpus << " CPUs, " << tests << " tests)";
  // The second run plans with what the first one saved.
  auto second = testing::run_client({root}, env);
  EXPECT_NE(testing::header_of(second.err).value_or("").find(" learned="), std::string::npos)
      << second.err;
}

TEST(ClientRunDaemonTest, SettingsTheDaemonIgnoresAreNamedInOneNote) {
  REQUIRE_SHIM();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string note;  // empty: none
  };
  // Selection and output options (-k, -m, --strict-markers, -q) raise no note. The run settings
  // the daemon ignores are all named together in the one note line.
  const Case cases[] = {
      {"nothing but the selection", {"-k", "far", "-m", "not slow", "--strict-markers", "-q"}, ""},
      {"timeout, workers and strategies",
       {"--timeout", "5", "-n", "3", "--strategy=subprocess", "--scheduler", "rr",
        "--no-optimistic", "-k", "far"},
       "varnoset: the daemon ran with its own settings; ignored: --timeout, -n, --strategy, "
       "--scheduler, --no-optimistic (set VARNOSET_NO_DAEMON to run in process with them)\n"},
  };
  const std::string header_start = "varnoset: strategy=";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunProject project;
    testing::make_run_project(project);
    auto socket = testing::prepare_socket(project.tmp, project.root);
    testing::FakeDaemon daemon(
        socket, scripted(kHealthy, RpcResponse{RpcResponse::RanFull{daemon_results()}}));
    auto args = c.args;
    args.push_back(project.root.string());
    auto out = testing::run_client(args, daemon_env(project));
    EXPECT_EQ(out.exit_code, 1) << out.err;
    // The header keeps its format and comes first; the note, when any, right after it.
    ASSERT_TRUE(out.err.starts_with(header_start)) << out.err;
    // Everything after the header's line: the note, if any, then the summary beginning "1 passed".
    std::string after_header = out.err.substr(out.err.find('\n') + 1);
    if (c.note.empty()) {
      EXPECT_TRUE(after_header.starts_with("1 passed")) << out.err;
    } else {
      EXPECT_TRUE(after_header.starts_with(c.note + "1 passed")) << out.err;
    }
  }
}

TEST(ClientRunDaemonTest, FailuresAfterHealthyAreReportedNotRetried) {
  REQUIRE_SHIM();
  struct Case {
    const char* name;
    std::optional<RpcResponse> run;
    std::string err;
  };
  // An Error answer, no answer at all, and a Healthy answer in place of a run result each become
  // one error line with the same prefix.
  const Case cases[] = {
      {"error", RpcResponse{RpcResponse::Error{"the pool broke"}},
       "error: the daemon could not run this: the pool broke\n"},
      {"went away", std::nullopt,
       "error: the daemon could not run this: the daemon went away mid-run\n"},
      {"unexpected", kHealthy,
       "error: the daemon could not run this: unexpected answer: Healthy { pid: 4242, warm: true "
       "}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunProject project;
    testing::make_run_project(project);
    auto socket = testing::prepare_socket(project.tmp, project.root);
    testing::FakeDaemon daemon(socket, scripted(kHealthy, c.run));
    auto out = testing::run_client({project.root.string()}, daemon_env(project));
    EXPECT_EQ(out.exit_code, 1);
    // Nothing is printed on stdout, since no results came back.
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, c.err);
    // Two connections, health then run, show the failure was neither retried nor run in process.
    EXPECT_EQ(daemon.connections(), 2);
    EXPECT_FALSE(fs::exists(project.root / "seen_selection.txt"));
  }
}

// A run the daemon turned away before reading it (too many clients at once) never started there:
// it runs here, with a note, instead of failing.
TEST(ClientRunDaemonTest, ARunTurnedAwayUnreadRunsInProcessWithANote) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_run_project(project);
  auto socket = testing::prepare_socket(project.tmp, project.root);
  testing::FakeDaemon daemon(socket, scripted(kHealthy, RpcResponse{RpcResponse::RanFull{}}));
  // From the second connection on, the FakeDaemon turns clients away without reading them. The
  // health check succeeds, and the run request is never read.
  daemon.turn_away_from(2);
  auto out = testing::run_client({"-k", "test_passes", project.root.string()}, daemon_env(project));
  // Exit 0 with test_passes marked PASS shows the selection ran in process.
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(testing::outcome_words(out.out),
            (std::map<std::string, std::string>{{testing::kPasses, "PASS"}}));
  EXPECT_NE(out.err.find("varnoset: the daemon did not take this run; running in process\n"),
            std::string::npos)
      << out.err;
  auto header = testing::header_of(out.err);
  ASSERT_TRUE(header);
  EXPECT_FALSE(header->ends_with(" via daemon")) << *header;
  EXPECT_EQ(daemon.connections(), 2);
}

// In-process runs of a selection that passes, so the exit code shows who ran it.
void expect_in_process_run(const testing::CommandOutput& out) {
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(testing::outcome_words(out.out),
            (std::map<std::string, std::string>{{testing::kPasses, "PASS"}}));
  auto header = testing::header_of(out.err);
  ASSERT_TRUE(header);
  EXPECT_FALSE(header->ends_with(" via daemon")) << *header;
  // The word "daemon" appears nowhere on stderr: these fallbacks are silent, unlike a turned-away
  // run or a health timeout.
  EXPECT_EQ(out.err.find("daemon"), std::string::npos) << out.err;
}

TEST(ClientRunDaemonTest, NoUsableDaemonMeansAnInProcessRun) {
  REQUIRE_SHIM();
  // The run answer is this refusal, so a run that did reach the daemon would fail instead of
  // passing.
  const RpcResponse refuse{RpcResponse::Error{"not serving"}};
  struct Case {
    const char* name;
    std::optional<RpcResponse> health;
    // The mode given to the socket's directory; 0700 is the only one of these the client accepts.
    mode_t dir_mode;
    bool no_daemon;
    // How many times the FakeDaemon was connected to during the run.
    int connections;
    bool foreign_owner = false;  // the socket directory belongs to nobody (needs root)
  };
  // Any answer but Healthy, or none, costs one connection. With VARNOSET_NO_DAEMON set, or a
  // socket directory writable by group or others or owned by another user, the client never
  // connects.
  const Case cases[] = {
      {"health answered with an error", refuse, 0700, false, 1},
      {"health answered with something else", RpcResponse{RpcResponse::ShuttingDown{}}, 0700, false,
       1},
      {"health not answered", std::nullopt, 0700, false, 1},
      {"VARNOSET_NO_DAEMON", kHealthy, 0700, true, 0},
      {"group-writable socket directory", kHealthy, 0770, false, 0},
      {"world-writable socket directory", kHealthy, 0707, false, 0},
      {"socket directory of another user", kHealthy, 0700, false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunProject project;
    testing::make_run_project(project);
    auto socket = testing::prepare_socket(project.tmp, project.root, c.dir_mode);
    testing::FakeDaemon daemon(socket, scripted(c.health, refuse));
    if (c.foreign_owner) {
      if (::geteuid() != 0) {
        // Without root the chown below cannot succeed, so this case is skipped quietly and the
        // loop goes on.
        continue;
      }
      ASSERT_EQ(::chown(socket.parent_path().c_str(), 65534, 65534), 0);
    }
    auto env = daemon_env(project);
    if (c.no_daemon) {
      env["VARNOSET_NO_DAEMON"] = "0";  // present is enough, whatever the value
    }
    auto out = testing::run_client({"-k", "test_passes", project.root.string()}, env);
    expect_in_process_run(out);
    EXPECT_EQ(daemon.connections(), c.connections);
  }
}

TEST(ClientRunDaemonTest, ADaemonThatDoesNotAnswerHealthInTimeMeansAnInProcessRunWithANote) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_run_project(project);
  auto socket = testing::prepare_socket(project.tmp, project.root);
  // Busy, as with another client's run: the health answer comes after the client's limit.
  testing::FakeDaemon daemon(socket, [](const RpcRequest&) -> std::optional<RpcResponse> {
    // Sleeping one second past kHealthAnswerLimit makes the health answer late. The client's
    // message names the limit as 3s.
    std::this_thread::sleep_for(daemon::kHealthAnswerLimit + std::chrono::seconds(1));
    return kHealthy;
  });
  auto out = testing::run_client({"-k", "test_passes", project.root.string()}, daemon_env(project));
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(testing::outcome_words(out.out),
            (std::map<std::string, std::string>{{testing::kPasses, "PASS"}}));
  EXPECT_TRUE(
      out.err.starts_with("varnoset: the daemon did not answer within 3s; running in process\n"
                          "varnoset: strategy="))
      << out.err;
  // Only the health request arrived: after the timeout the client sent no run.
  EXPECT_EQ(daemon.requests(), std::vector<RpcRequest>{RpcRequest{RpcRequest::Health{}}});

  std::string root = fs::canonical(project.root).string();
  // daemon status and daemon start both report the busy daemon with exit 1, rather than treating
  // the late answer as no daemon.
  auto status = testing::run_command(
      testing::clean_argv(VARNOSET_CLIENT_BIN, {"daemon", "status", root}, daemon_env(project)));
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_EQ(status.out, "a daemon is listening for " + root +
                            " but did not answer within 3s (busy with another request?)\n");
  auto start = testing::run_command(
      testing::clean_argv(VARNOSET_CLIENT_BIN, {"daemon", "start", root}, daemon_env(project)));
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_EQ(start.out, "a daemon is listening for " + root +
                           " but did not answer within 3s (busy with another request?)\n");
  EXPECT_FALSE(fs::exists(project.root / ".varnoset-cache"));  // no second daemon was started
}

TEST(ClientRunDaemonTest, NoSocketMeansAnInProcessRun) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_run_project(project);
  // No FakeDaemon is created, so nothing answers at the socket path.
  testing::prepare_socket(project.tmp, project.root);
  expect_in_process_run(
      testing::run_client({"-k", "test_passes", project.root.string()}, daemon_env(project)));
}

TEST(ClientRunDaemonTest, DaemonOfAnotherUserIsNotAsked) {
  REQUIRE_SHIM();
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the stand-in daemon as another user";
  }
  RunProject project;
  testing::make_run_project(project);
  auto socket = testing::prepare_socket(project.tmp, project.root);
  // The client must run in process without asking this daemon, as expect_in_process_run checks.
  testing::ForeignDaemon daemon(socket);
  expect_in_process_run(
      testing::run_client({"-k", "test_passes", project.root.string()}, daemon_env(project)));
}

TEST(ClientRunDaemonTest, MissingShimFailsEvenWithAHealthyDaemon) {
  RunProject project;
  testing::make_run_project(project);
  auto socket = testing::prepare_socket(project.tmp, project.root);
  testing::FakeDaemon daemon(socket, scripted(kHealthy, RpcResponse{RpcResponse::RanFull{}}));
  auto env = daemon_env(project);
  // With VARNOSET_SHIM unset and /bin/false as the interpreter, the client fails on the missing
  // setting before any connection, so a healthy daemon does not hide the error.
  env.erase("VARNOSET_SHIM");
  env["VARNOSET_PYTHON"] = "/bin/false";
  auto out = testing::run_client({project.root.string()}, env);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(out.err.starts_with("error: VARNOSET_SHIM not set")) << out.err;
  EXPECT_EQ(daemon.connections(), 0);
}

}  // namespace
}  // namespace varnoset
