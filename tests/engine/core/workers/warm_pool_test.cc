/*
 * Tests the warm pool: pure helpers (spawn request text, pid kill checks, socket path naming) and
 * a fixture that runs WarmPool against a fake pool-parent script. The fake reads a "mode" file in
 * the temp dir and logs each spawn request to spawn.log and each worker pid to workers.log. TMPDIR
 * points at the same dir, so the pool's sockets are created there and can be checked. The later
 * tests claim a connection, wrap it in a SocketWorker and check how a crashing or retiring worker
 * ends a batch.
 */
#include "engine/core/workers/warm_pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/protocol/messages.h"
#include "engine/core/workers/env_guard.h"
#include "engine/core/workers/socket_worker.h"
#include "tests/support/temp_dir.h"

namespace varnoset::core {
namespace {

using namespace std::chrono_literals;

// Fake parent that forks workers on request; its behaviour is chosen by the "mode" file.
const char* const kFakeParent = VARNOSET_SOURCE_DIR "/tests/support/fake_pool_parent.py";

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Signal 0 only probes; EPERM means the pid exists but belongs to someone else.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Gone, or dead and waiting for its parent to reap it.
bool process_ended(pid_t pid) {
  // The process state is the first field after the last ')', because the command name in
  // parentheses may itself contain ')' or spaces; a missing stat file means the process is gone,
  // and 'Z' means a zombie.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) {
    return true;
  }
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Polls `cond` until it holds or a generous deadline passes.
template <typename F>
bool eventually(F cond) {
  // Polls every 10 ms for up to 20 s, then checks once more so a condition met at the deadline
  // still counts.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

CollectedItem item(const std::string& id) {
  CollectedItem it;
  it.node_id = id;
  it.path = std::string(node_id_file_part(id));
  return it;
}

// Keys are written in byte order and selection is null when absent. An absent keyword is omitted,
// while an empty marker is still written as "".
TEST(WarmPoolTest, SpawnRequestText) {
  struct Case {
    const char* name;
    std::optional<PoolSelection> selection;
    std::string expected;
  };
  const Case cases[] = {
      {"no selection", std::nullopt, R"({"connect":"/t/p.sock","selection":null,"spawn":3})"},
      {"marker only", PoolSelection{std::nullopt, std::string("slow"), false},
       R"({"connect":"/t/p.sock","selection":{"marker":"slow","strict_markers":false},"spawn":3})"},
      {"everything", PoolSelection{std::string("a and not b"), std::string(""), true},
       R"({"connect":"/t/p.sock","selection":{"keyword":"a and not b","marker":"","strict_markers":true},"spawn":3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spawn_request_text("/t/p.sock", c.selection, 3), c.expected);
  }
}

// A pid is killable only when the reported and kernel-given peer pids are both present, equal and
// above 1 as pid_t. 0 would signal our own process group, 1 is init, and UINT32_MAX casts to -1,
// which signals every process.
TEST(WarmPoolTest, OnlyKernelConfirmedPidsAreKillable) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> reported;
    std::optional<pid_t> peer;
    bool expected;
  };
  const Case cases[] = {
      {"confirmed", 1234, 1234, true},
      {"no reported pid", std::nullopt, 1234, false},
      {"no peer pid", 1234, std::nullopt, false},
      {"another process", 1234, 1235, false},
      {"zero: our own process group", 0, 0, false},
      {"one: init", 1, 1, false},
      {"wraps to -1: every process", UINT32_MAX, -1, false},
      {"negative as pid_t", static_cast<std::uint32_t>(INT32_MAX) + 2, INT32_MIN + 1, false},
      {"largest pid", static_cast<std::uint32_t>(INT32_MAX), INT32_MAX, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(worker_pid_is_killable(c.reported, c.peer), c.expected);
  }
}

// Paths are TMPDIR/varnoset-pool-<our pid>-<counter>.sock, and the counter grows by one per call.
TEST(WarmPoolTest, SocketPathsCountUp) {
  EnvGuard env;
  env.set("TMPDIR", std::string("/some/dir"));
  const auto a = pool_socket_path().string();
  const auto b = pool_socket_path().string();
  const std::string prefix = "/some/dir/varnoset-pool-" + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(a.starts_with(prefix)) << a;
  ASSERT_TRUE(b.starts_with(prefix)) << b;
  EXPECT_EQ(std::stoull(b.substr(prefix.size())), std::stoull(a.substr(prefix.size())) + 1);
  EXPECT_TRUE(b.ends_with(".sock"));
}

class FakePoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The programs ignore SIGPIPE as a whole; a write to a parent that died must fail, not kill.
    ::signal(SIGPIPE, SIG_IGN);
    // Sockets go into the temp dir, so a test can check that none are left behind; env_ restores
    // TMPDIR afterwards.
    env_.set("TMPDIR", dir_.path().string());
  }

  void set_mode(const std::string& mode) { dir_.write("mode", mode); }

  // On failure the error is recorded and nullptr is returned, so callers stop with ASSERT_NE.
  std::unique_ptr<WarmPool> start_pool() {
    auto pool = WarmPool::start(
        worker_launch_new(VARNOSET_TEST_PYTHON, kFakeParent, dir_.path().string()), std::nullopt);
    EXPECT_TRUE(pool.has_value()) << pool.error().display();
    return pool.has_value() ? std::move(pool).value() : nullptr;
  }

  // One pid per line, in the order the workers connected.
  std::vector<pid_t> worker_pids() const {
    std::vector<pid_t> pids;
    for (const auto& line : lines_of(dir_.path() / "workers.log")) {
      pids.push_back(std::stoi(line));
    }
    return pids;
  }

  testing::TempDir dir_;
  EnvGuard env_;
};

TEST_F(FakePoolTest, SpawnsWorkersOnAPrivateSocketAndCleansUp) {
  auto pool = start_pool();
  ASSERT_NE(pool, nullptr);
  const pid_t parent = static_cast<pid_t>(*pool->parent_pid());
  pool->set_selection(PoolSelection{std::nullopt, std::string("slow"), true});
  ASSERT_TRUE(pool->spawn(3).has_value());
  EXPECT_EQ(pool->idle_count(), 3U);
  const auto first_socket = pool->socket_path();
  struct stat st {};
  ASSERT_EQ(::lstat(first_socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The socket is private to its owner: mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  const auto spawns = lines_of(dir_.path() / "spawn.log");
  ASSERT_EQ(spawns.size(), 1U);
  // The fake logs the request exactly as the pool sent it, including the selection set above.
  EXPECT_EQ(spawns[0], spawn_request_text(first_socket.string(), pool->selection(), 3));

  // A second spawn gets a new socket and removes the previous file.
  ASSERT_TRUE(pool->spawn(0).has_value());  // asks for at least one
  EXPECT_EQ(pool->idle_count(), 4U);
  EXPECT_NE(pool->socket_path(), first_socket);
  EXPECT_FALSE(std::filesystem::exists(first_socket));
  EXPECT_TRUE(lines_of(dir_.path() / "spawn.log")[1].ends_with("\"spawn\":1}"));

  // The connection that connected last is claimed first.
  const auto workers = worker_pids();
  ASSERT_EQ(workers.size(), 4U);
  // Connections are claimed last in, first out, so this is the fourth worker.
  auto claimed = pool->claim_idle();
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->pid, static_cast<std::uint32_t>(workers.back()));
  EXPECT_EQ(claimed->peer_pid, workers.back());
  // Its pid is confirmed by the kernel, so it may be killed.
  EXPECT_TRUE(claimed->kill_worker());
  EXPECT_TRUE(eventually([&] { return process_ended(workers.back()); }));

  const auto second_socket = pool->socket_path();
  pool->shutdown();
  pool->shutdown();  // a second shutdown is harmless
  EXPECT_FALSE(std::filesystem::exists(second_socket));
  EXPECT_TRUE(pool->is_shut_down());
  auto again = pool->spawn(1);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "spawn_workers on a one-shot pool: launch it persistent");
  // The claimed connection is dropped before the pool, so that after the pool is destroyed the
  // parent and every worker are gone.
  claimed.reset();
  pool.reset();
  EXPECT_FALSE(process_exists(parent));
  for (pid_t pid : workers) {
    EXPECT_TRUE(eventually([&] { return !process_exists(pid); })) << pid;
  }
}

// Each mode makes spawn(2) fail in one way; the tight limits show up in the texts, with 2000 ms
// reported as 2s while no worker had connected and 300 ms as 0s once one had.
TEST_F(FakePoolTest, SpawnFailures) {
  struct Case {
    const char* mode;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"exit_on_spawn",
       "execution substrate failed: the warm pool parent exited while spawning workers"},
      {"exit_after_reply",
       "execution substrate failed: the wellspring pool exited (exit status: 4) before worker 1 of "
       "2 connected. The "
       "Python traceback above says why. If this suite only fails under the shared-import pool, "
       "--no-shared-import "
       "runs it with one interpreter per worker instead"},
      {"no_workers",
       "execution substrate failed: the wellspring pool was still importing the project after 2s "
       "with only 0 of 2 "
       "workers connected, so it was stopped rather than waited on indefinitely"},
      {"one_worker",
       "execution substrate failed: the wellspring pool was still starting its workers after 0s "
       "with only 1 of 2 "
       "workers connected, so it was stopped rather than waited on indefinitely"},
      {"bad_ready", "shim failed to warm: {\"ready\":false}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    set_mode(c.mode);
    auto pool = start_pool();
    ASSERT_NE(pool, nullptr);
    pool->set_connect_limits(ConnectLimits{2000ms, 300ms, 5ms});
    auto spawned = pool->spawn(2);
    ASSERT_FALSE(spawned.has_value());
    EXPECT_EQ(spawned.error().display(), c.expected_prefix);
    pool.reset();
    // No socket file is left behind, whatever went wrong.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      EXPECT_FALSE(entry.path().extension() == ".sock") << entry.path();
    }
    // Logs are removed so each case's spawn and worker lines start afresh.
    std::filesystem::remove(dir_.path() / "spawn.log");
    std::filesystem::remove(dir_.path() / "workers.log");
  }
}

// A worker that dies mid-batch is turned into results, not an error. The running item fails with
// must_fork set, each later item is "not run" naming it, last_cut records the two skipped items as
// lost, and the worker then refuses all further batches.
TEST_F(FakePoolTest, SocketWorkerContainsAFailureAndRetiresItsWorker) {
  auto pool = start_pool();
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(pool->spawn(1).has_value());
  auto conn = pool->claim_idle();
  ASSERT_TRUE(conn.has_value());
  const pid_t worker_pid = static_cast<pid_t>(*conn->pid);
  SocketWorker worker(std::move(*conn), exchange_context_new(60000));
  EXPECT_EQ(worker.pid(), static_cast<std::uint32_t>(worker_pid));

  const std::vector<CollectedItem> batch = {item("t.py::ok"), item("t.py::fails"),
                                            item("t.py::die"), item("t.py::later"),
                                            item("t.py::last")};
  auto results = worker.run_batch(batch);
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 5U);
  EXPECT_EQ((*results)[0].outcome, Outcome::Passed);
  EXPECT_EQ((*results)[1].outcome, Outcome::Failed);
  EXPECT_EQ((*results)[1].detail, "fake failure");
  // The worker is the pool parent's child: its status is not ours to read.
  const std::string ended =
      "the worker's process ended while this test ran, before it reported a result (a crash, "
      "os._exit() or a "
      "signal); it runs in a fork of its own from now on";
  EXPECT_EQ((*results)[2].outcome, Outcome::Failed);
  EXPECT_EQ((*results)[2].detail, ended);
  EXPECT_TRUE((*results)[2].must_fork);
  EXPECT_EQ((*results)[3].detail, "not run: the worker was lost at t.py::die (" + ended + ")");
  EXPECT_EQ((*results)[4].detail, "not run: the worker was lost at t.py::die (" + ended + ")");
  EXPECT_EQ((*results)[4].duration_ms(), 0U);
  EXPECT_TRUE(worker.is_lost());
  EXPECT_EQ(worker.last_cut().rest.size(), 2U);
  EXPECT_TRUE(worker.last_cut().lost);

  auto again = worker.run_batch(batch);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(),
            "execution substrate failed: this worker was lost and takes no more work");
}

// A retiring answer lets the current item pass without must_fork; the rest get the retired detail,
// and the worker is lost although the cut is not.
TEST_F(FakePoolTest, ARetiringAnswerEndsTheBatchWithoutAKill) {
  auto pool = start_pool();
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(pool->spawn(1).has_value());
  auto conn = pool->claim_idle();
  ASSERT_TRUE(conn.has_value());
  SocketWorker worker(std::move(*conn), exchange_context_new(60000));
  auto results =
      worker.run_batch(std::vector<CollectedItem>{item("t.py::retire"), item("t.py::later")});
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 2U);
  EXPECT_EQ((*results)[0].outcome, Outcome::Passed);
  EXPECT_FALSE((*results)[0].must_fork);
  EXPECT_EQ((*results)[1].detail, worker_retired_detail("t.py::retire"));
  EXPECT_TRUE(worker.is_lost());
  EXPECT_EQ(worker.last_cut().rest.size(), 1U);
  EXPECT_FALSE(worker.last_cut().lost);
}

// Three threads call spawn_one at once; the jthreads join when the block ends, and each thread
// must get a distinct worker while the earlier idle one stays unclaimed.
TEST_F(FakePoolTest, OneMoreWorkerIsSpawnedAndClaimedInOneStep) {
  auto pool = start_pool();
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(pool->spawn(1).has_value());
  // Lanes ask at once: each call gets a worker of its own.
  std::vector<std::optional<PoolConnection>> got(3);
  {
    std::vector<std::jthread> lanes;
    for (auto& slot : got) {
      lanes.emplace_back([&pool, &slot] {
        auto one = pool->spawn_one();
        if (one.has_value()) {
          slot = std::move(*one);
        }
      });
    }
  }
  std::set<std::uint32_t> pids;
  for (auto& conn : got) {
    ASSERT_TRUE(conn.has_value());
    pids.insert(*conn->pid);
  }
  EXPECT_EQ(pids.size(), 3U);
  EXPECT_EQ(pool->idle_count(), 1U);  // the first spawn's worker is still there
}

// A refusal is a success with no workers: the reason is kept and spawn_one returns an empty
// optional. spawn.log keeps one line, showing that the second spawn sent no request.
TEST_F(FakePoolTest, AParentThatRefusesToForkSpawnsNothing) {
  set_mode("refuse");
  auto pool = start_pool();
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(pool->spawn(2).has_value());
  EXPECT_EQ(pool->idle_count(), 0U);
  EXPECT_EQ(pool->refused(), "the project starts 2 threads at import");
  auto one = pool->spawn_one();
  ASSERT_TRUE(one.has_value());
  EXPECT_FALSE(one->has_value());
  // A later run on the same (daemon-kept) pool does not ask again: the threads are still there.
  ASSERT_TRUE(pool->spawn(2).has_value());
  EXPECT_EQ(lines_of(dir_.path() / "spawn.log").size(), 1U);
}

// The worker reports its parent's pid, which the kernel's peer pid contradicts, so kill_worker
// refuses. Losing that worker leaves the parent alive and able to spawn again.
TEST_F(FakePoolTest, AWorkerLyingAboutItsPidIsNeverSignalled) {
  set_mode("lie_pid");
  auto pool = start_pool();
  ASSERT_NE(pool, nullptr);
  const pid_t parent = static_cast<pid_t>(*pool->parent_pid());
  ASSERT_TRUE(pool->spawn(1).has_value());
  auto conn = pool->claim_idle();
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(conn->pid, static_cast<std::uint32_t>(parent));
  EXPECT_FALSE(conn->kill_worker());
  SocketWorker worker(std::move(*conn), exchange_context_new(60000));
  auto results = worker.run_batch(std::vector<CollectedItem>{item("t.py::die")});
  ASSERT_TRUE(results.has_value());
  EXPECT_TRUE(worker.is_lost());
  // The parent the lie pointed at is alive and still forks workers.
  EXPECT_TRUE(pool->parent_running());
  ASSERT_TRUE(pool->spawn(1).has_value());
}

}  // namespace
}  // namespace varnoset::core
