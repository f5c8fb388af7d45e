// WarmPool is the fork tier's warm pool parent: one Python process that imports the project once
// and, per run, forks workers that connect back over a new Unix socket in the temp dir and each
// serve one lane. The pool owns the parent process and its pipes, the connected workers not yet
// claimed and the current socket file; a claimed PoolConnection belongs to its lane's worker.
// Everything here runs on the run loop's thread; each connection has its own reader thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/base/result.h"
#include "engine/core/model/run_config.h"
#include "engine/core/model/worker_error.h"
#include "engine/core/protocol/frame.h"
#include "engine/core/sys/child_process.h"
#include "engine/core/sys/fd.h"
#include "engine/core/sys/temp_file_guard.h"
#include "engine/core/sys/unix_socket.h"
#include "engine/core/workers/worker_process.h"

namespace varnoset::core {

// One connected, ready pool worker.
struct PoolConnection {
  FrameReader reader;                              // fed by the socket's reader thread
  std::optional<std::uint32_t> pid;                // from the worker's ready frame
  std::optional<pid_t> peer_pid;                   // what the kernel says connected (SO_PEERCRED)
  std::optional<std::chrono::nanoseconds> budget;  // per answer; absent while idle
  UnixStream input;                                // the accepted socket, for writing

  PoolConnection() = default;
  ~PoolConnection() { close(); }
  PoolConnection(PoolConnection&&) noexcept = default;
  PoolConnection& operator=(PoolConnection&&) noexcept = default;

  // Half-close and close the socket (the worker sees end of input even though the reader thread
  // still holds a duplicate), then drop the channel. A second call does nothing.
  void close();

  // SIGKILLs the worker, but only when the pid it reported is one the kernel confirms: a pid
  // from 2 to INT32_MAX equal to the connection's peer pid. A worker's own word is never enough to
  // signal 0, -1, a negative number (a process group) or someone else's process. True when sent.
  bool kill_worker() const;
};

// True when `reported` may be signalled for a connection whose kernel-reported peer is `peer`.
bool worker_pid_is_killable(std::optional<std::uint32_t> reported, std::optional<pid_t> peer);

// A new socket path: temp dir / "varnoset-pool-{pid}-{n}.sock", n from a process-wide counter.
std::filesystem::path pool_socket_path();

// How long the accept loop waits for workers to connect.
struct ConnectLimits {
  // Until the first worker connects: the parent is still importing the project.
  std::chrono::milliseconds first = std::chrono::seconds(300);
  // After the first one: the others only have to start.
  std::chrono::milliseconds rest = std::chrono::seconds(30);
  std::chrono::milliseconds poll = std::chrono::milliseconds(5);
};

class WarmPool {
 public:
  // Starts a warm pool parent (restore on, with the modules file when given) and waits for its
  // ready frame without a time limit.
  // The pool is not movable (lanes' factories and a borrowing executor point at it), so it lives
  // behind a unique_ptr.
  static Result<std::unique_ptr<WarmPool>, WorkerError> start(
      const WorkerLaunch& launch, std::optional<std::string_view> modules);

  WarmPool(const WarmPool&) = delete;
  WarmPool& operator=(const WarmPool&) = delete;
  // Shuts down, then waits for the parent (whose stdin is closed by then, so it exits).
  ~WarmPool();

  std::optional<std::uint32_t> parent_pid() const;
  const std::filesystem::path& socket_path() const { return socket_file_.path(); }
  const std::optional<PoolSelection>& selection() const { return selection_; }
  // Forwarded with every later spawn command.
  void set_selection(std::optional<PoolSelection> selection) { selection_ = std::move(selection); }
  void set_connect_limits(ConnectLimits limits) { limits_ = limits; }

  // Has the parent fork `count` workers (at least 1) onto a new socket and collects them, ready,
  // in the idle list. On failure the connections already collected stay idle. A parent that holds
  // threads after importing the project forks nothing and says so: the spawn then succeeds with
  // no worker, and refused() tells why.
  Result<void, WorkerError> spawn(unsigned count);

  // One more worker for a lane whose worker was lost or retired, spawned and claimed in one step.
  // Safe to call from several lane threads at once. Nothing when the parent refuses to fork.
  Result<std::optional<PoolConnection>, WorkerError> spawn_one();

  // The parent's refusal to fork ("the project starts N threads at import"), once it refused.
  const std::optional<std::string>& refused() const { return refused_; }

  // pytest's collection of the test files the parent imported at start-up; null when it sent none.
  const std::shared_ptr<const PytestCollection>& collection() const { return collection_; }

  std::size_t idle_count() const { return idle_.size(); }
  // The connection that connected last, or nothing.
  std::optional<PoolConnection> claim_idle();

  // Closes the idle connections and the parent's pipes (once) and removes the socket file.
  // The parent is not waited for here.
  void shutdown();
  bool is_shut_down() const { return !requests_; }

  // The files the parent's image came from that the tree fingerprint does not see, as it saw them
  // then: the project's data files it read while it imported and collected the project, and the
  // files its modules came from outside the walk (another folder on PYTHONPATH, site-packages).
  const std::vector<ImageInput>& inputs() const { return inputs_; }
  // True when one of inputs() differs now from what the parent read: the image it holds is stale.
  bool inputs_changed(const std::filesystem::path& root) const;

  // Whether the parent still runs (a failing query counts as running); an exit seen here is kept.
  bool parent_running();
  const std::optional<ExitStatus>& parent_exit() const { return parent_exit_; }

 private:
  WarmPool(WorkerProcess parent, UniqueFd requests, FrameInput replies);
  // The steps of one spawn: bind the new socket, ask the parent to fork onto it (false when it
  // refuses), accept the workers that connect and shake hands with each.
  Result<void, WorkerError> spawn_locked(unsigned count);
  static Result<UnixListener, WorkerError> bind_worker_socket(const std::filesystem::path& path,
                                                              TempFileGuard& new_socket);
  Result<bool, WorkerError> ask_parent_to_fork(const std::filesystem::path& path, unsigned total);
  Result<void, WorkerError> accept_workers(const UnixListener& listener, unsigned total);
  // When the accept loop started, and when its first worker connected.
  struct ConnectWait {
    std::chrono::steady_clock::time_point forked_at;
    std::optional<std::chrono::steady_clock::time_point> first_connected;
  };
  // An error once the parent has exited or the workers are later than the connect limits allow.
  Result<void, WorkerError> check_connect_wait(const ConnectWait& wait, std::size_t connected,
                                               unsigned total);
  // Takes a connected worker's socket to a ready PoolConnection.
  static Result<PoolConnection, WorkerError> handshake(UnixStream stream, pid_t peer,
                                                       std::size_t index);
  std::optional<PoolConnection> claim_idle_locked();

  // The pool's current socket file, removed at shutdown or by a signal that ends us.
  TempFileGuard socket_file_;
  // Held by every public operation that touches the parent or the idle list: lanes spawn their
  // replacement workers concurrently.
  mutable std::mutex mutex_;
  std::optional<std::string> refused_;
  std::shared_ptr<const PytestCollection> collection_;
  std::vector<PoolConnection> idle_;
  std::optional<PoolSelection> selection_;
  // The parent's stdin (spawn commands) and buffered stdout (replies); closed after shutdown.
  UniqueFd requests_;
  FrameInput replies_;
  WorkerProcess parent_;
  std::optional<ExitStatus> parent_exit_;
  ConnectLimits limits_;
  std::vector<ImageInput> inputs_;
};

}  // namespace varnoset::core
