#include "engine/core/workers/warm_pool.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <thread>
#include <utility>

#include "engine/core/base/phase_timer.h"
#include "engine/core/base/text.h"
#include "engine/core/protocol/messages.h"
#include "engine/core/sys/temp_file_guard.h"

namespace varnoset::core {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::uint64_t> g_pool_socket_counter{0};

void remove_file_quietly(const std::filesystem::path& path) {
  if (!path.empty()) {
    // A socket file already gone (or never created) is no problem.
    (void)::unlink(path.c_str());
  }
}

}  // namespace

void PoolConnection::close() {
  input.half_close_and_close();
  reader.reset();
}

bool worker_pid_is_killable(std::optional<std::uint32_t> reported, std::optional<pid_t> peer) {
  if (!reported || !peer) {
    return false;
  }
  if (*reported < 2 || *reported > static_cast<std::uint32_t>(INT32_MAX)) {
    return false;
  }
  return static_cast<pid_t>(*reported) == *peer;
}

bool PoolConnection::kill_worker() const {
  if (!worker_pid_is_killable(pid, peer_pid)) {
    return false;
  }
  // The worker is the pool parent's child, not ours: the parent reaps it.
  return ::kill(static_cast<pid_t>(*pid), SIGKILL) == 0;
}

std::filesystem::path pool_socket_path() {
  return system_temp_dir() /
         format("varnoset-pool-{}-{}.sock", ::getpid(), g_pool_socket_counter.fetch_add(1));
}

WarmPool::WarmPool(WorkerProcess parent, UniqueFd requests, FrameInput replies)
    : socket_file_(pool_socket_path()),
      requests_(std::move(requests)),
      replies_(std::move(replies)),
      parent_(std::move(parent)) {}

WarmPool::~WarmPool() {
  shutdown();
  // stdin is closed, so the parent ends its workers and exits; its teardown waits for it.
  parent_.shutdown_worker_child();
}

Result<std::unique_ptr<WarmPool>, WorkerError> WarmPool::start(
    const WorkerLaunch& launch, std::optional<std::string_view> modules) {
  auto process = spawn_worker_process(WorkerKind::warm_pool_parent(true), launch, modules);
  if (!process.has_value()) {
    return unexpected(std::move(process).error());
  }
  // Importing a large project takes as long as it takes, as long as it makes progress: the parent
  // reports each test module it imports, and only a silence too long fails the start. A long
  // import is reported on stderr while it lasts.
  std::vector<ImageInput> inputs;
  std::optional<PytestCollection> collection;
  const ReadyWait wait = ready_wait_for(launch, /*say_progress=*/true);
  auto ready = process->await_worker_ready(&inputs, &collection, &wait);
  if (!ready.has_value()) {
    return unexpected(
        ready_frame_failure(process->kind().display_name(), launch, std::move(ready).error()));
  }
  auto pipes = process->take_worker_stdout();
  if (!pipes.has_value()) {
    return unexpected(std::move(pipes).error());
  }
  auto pool = std::unique_ptr<WarmPool>(
      new WarmPool(std::move(process).value(), std::move(pipes->first), std::move(pipes->second)));
  pool->inputs_ = std::move(inputs);
  if (collection) {
    pool->collection_ = std::make_shared<const PytestCollection>(std::move(*collection));
  }
  return pool;
}

bool WarmPool::inputs_changed(const std::filesystem::path& root) const {
  for (const auto& input : inputs_) {
    struct stat now {};
    bool present = ::stat((root / input.path).c_str(), &now) == 0;
    if (present != input.present) {
      return true;
    }
    if (!present) {
      continue;
    }
    auto mtime_ns =
        static_cast<std::int64_t>(now.st_mtim.tv_sec) * 1000000000 + now.st_mtim.tv_nsec;
    if (mtime_ns != input.mtime_ns || static_cast<std::uint64_t>(now.st_size) != input.size) {
      return true;
    }
  }
  return false;
}

std::optional<std::uint32_t> WarmPool::parent_pid() const {
  const pid_t pid = parent_.pid();
  if (pid <= 0) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(pid);
}

std::optional<PoolConnection> WarmPool::claim_idle() {
  std::lock_guard<std::mutex> lock(mutex_);
  return claim_idle_locked();
}

std::optional<PoolConnection> WarmPool::claim_idle_locked() {
  if (idle_.empty()) {
    return std::nullopt;
  }
  PoolConnection conn = std::move(idle_.back());
  idle_.pop_back();
  return conn;
}

void WarmPool::shutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (PoolConnection& conn : idle_) {
    conn.close();
  }
  idle_.clear();
  if (requests_) {
    requests_.reset();
    replies_ = FrameInput();
  }
  socket_file_.remove_now();
}

bool WarmPool::parent_running() {
  if (parent_exit_) {
    return false;
  }
  auto status = parent_.child().try_wait();
  if (status.has_value() && status->has_value()) {
    parent_exit_ = **status;
    return false;
  }
  return true;
}

Result<void, WorkerError> WarmPool::spawn(unsigned count) {
  std::lock_guard<std::mutex> lock(mutex_);
  return spawn_locked(count);
}

Result<std::optional<PoolConnection>, WorkerError> WarmPool::spawn_one() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!refused_) {
    if (auto spawned = spawn_locked(1); !spawned.has_value()) {
      return unexpected(std::move(spawned).error());
    }
  }
  if (refused_) {
    return std::optional<PoolConnection>();
  }
  return claim_idle_locked();
}

Result<void, WorkerError> WarmPool::spawn_locked(unsigned count) {
  if (refused_) {
    // The threads the parent started at import do not go away: the daemon keeps such a pool
    // between runs, and asking it again would only bring the same refusal.
    return {};
  }
  const unsigned total = std::max(count, 1U);
  PhaseTimer timer("varnoset", "spawn_workers");

  const std::filesystem::path path = pool_socket_path();
  remove_file_quietly(path);
  // Until the parent has answered, the new file is not yet the pool's: a failure removes it.
  TempFileGuard new_socket(path);
  auto listener = bind_worker_socket(path, new_socket);
  VARNOSET_TRY(listener);
  auto forked = ask_parent_to_fork(path, total);
  VARNOSET_TRY(forked);
  if (!*forked) {
    timer.mark("parent refused to fork");
    return {};
  }
  // Removes the previous socket file and takes the new one over.
  socket_file_ = std::move(new_socket);
  timer.mark(format("parent forked {}", total));

  VARNOSET_TRY(accept_workers(*listener, total));
  timer.mark(format("{} workers connected and ready", total));
  return {};
}

Result<UnixListener, WorkerError> WarmPool::bind_worker_socket(const std::filesystem::path& path,
                                                               TempFileGuard& new_socket) {
  // A socket cannot be locked: the lock beside it, taken before the socket exists, keeps the
  // sweep away from it while the pool lives. Without it the sweep judges by the process id alone.
  if (auto lock = create_locked_file(socket_lock_path(path), 0600)) {
    new_socket.hold_lock(std::move(*lock), socket_lock_path(path));
  }
  auto bound = UnixListener::bind(path);
  if (!bound.has_value()) {
    IoError error = std::move(bound).error();
    if (error.code != 0) {
      error = std::move(error).about(path.string());  // a path check's own text names it already
    }
    return unexpected(
        WorkerError::substrate(format("failed to bind worker socket: {}", error.display())));
  }
  UnixListener listener = std::move(bound).value();
  if (auto nb = listener.set_nonblocking(true); !nb.has_value()) {
    return unexpected(WorkerError::substrate(format("worker socket: {}", nb.error().display())));
  }
  return listener;
}

Result<bool, WorkerError> WarmPool::ask_parent_to_fork(const std::filesystem::path& path,
                                                       unsigned total) {
  if (!requests_) {
    return unexpected(WorkerError::other("spawn_workers on a one-shot pool: launch it persistent"));
  }
  if (auto sent = write_spawn_request(requests_.get(), path.string(), selection_, total);
      !sent.has_value()) {
    return unexpected(
        WorkerError::substrate(format("warm pool parent is gone: {}", sent.error().display())));
  }
  auto reply = read_frame(replies_);
  if (!reply.has_value()) {
    return unexpected(WorkerError::substrate(
        format("warm pool parent did not answer: {}", reply.error().display())));
  }
  if (!reply->has_value()) {
    return unexpected(WorkerError::substrate("the warm pool parent exited while spawning workers"));
  }
  if (const JsonValue* refused = (*reply)->is_object() ? (*reply)->find("refused") : nullptr;
      refused != nullptr && refused->is_string()) {
    // The parent holds threads a fork would not copy: it forked nothing, and no worker comes.
    refused_ = refused->string;
    return false;
  }
  return true;
}

Result<void, WorkerError> WarmPool::accept_workers(const UnixListener& listener, unsigned total) {
  const uid_t our_uid = ::getuid();
  ConnectWait wait{Clock::now(), std::nullopt};
  std::size_t connected = 0;
  while (connected < total) {
    auto accepted = listener.accept();
    if (!accepted.has_value()) {
      return unexpected(WorkerError::substrate(format(
          "worker {} of {} failed to connect: {}", connected, total, accepted.error().display())));
    }
    if (!accepted->has_value()) {
      VARNOSET_TRY(check_connect_wait(wait, connected, total));
      std::this_thread::sleep_for(limits_.poll);
      continue;
    }
    UnixStream stream = std::move(**accepted);
    // The socket lives in a shared temp dir: only a process of our own user may become a worker.
    auto cred = stream.peer_credentials();
    if (!cred.has_value() || cred->uid != our_uid) {
      stream.half_close_and_close();
      continue;
    }
    if (!wait.first_connected) {
      wait.first_connected = Clock::now();
    }
    auto conn = handshake(std::move(stream), cred->pid, connected);
    VARNOSET_TRY(conn);
    idle_.push_back(std::move(conn).value());
    ++connected;
  }
  return {};
}

Result<void, WorkerError> WarmPool::check_connect_wait(const ConnectWait& wait,
                                                       std::size_t connected, unsigned total) {
  if (auto status = parent_.child().try_wait(); status.has_value() && status->has_value()) {
    parent_exit_ = **status;
    return unexpected(
        WorkerError::substrate(format("the wellspring pool exited ({}) before worker {} of {} "
                                      "connected. The Python traceback above says "
                                      "why. If this suite only fails under the shared-import "
                                      "pool, --no-shared-import runs it with one "
                                      "interpreter per worker instead",
                                      parent_exit_->display(), connected + 1, total)));
  }
  const bool importing = !wait.first_connected.has_value();
  const auto since = Clock::now() - (importing ? wait.forked_at : *wait.first_connected);
  const auto limit = importing ? limits_.first : limits_.rest;
  if (since > limit) {
    return unexpected(WorkerError::substrate(format(
        "the wellspring pool was still {} after {}s with only {} of {} workers connected, so "
        "it was stopped "
        "rather than waited on indefinitely",
        importing ? "importing the project" : "starting its workers",
        std::chrono::duration_cast<std::chrono::seconds>(limit).count(), connected, total)));
  }
  return {};
}

Result<PoolConnection, WorkerError> WarmPool::handshake(UnixStream stream, pid_t peer,
                                                        std::size_t index) {
  if (auto blocking = stream.set_nonblocking(false); !blocking.has_value()) {
    stream.half_close_and_close();
    return unexpected(
        WorkerError::substrate(format("worker {} socket: {}", index, blocking.error().display())));
  }
  auto copy = duplicate_fd(stream.fd());
  if (!copy.has_value()) {
    stream.half_close_and_close();
    return unexpected(WorkerError::substrate(
        format("worker {} socket clone: {}", index, copy.error().display())));
  }
  FrameInput input(std::move(copy).value(), FrameInput::Transport::Socket);
  // A process a test forked may hold the worker's socket open after the worker died: the worker's
  // end is noticed by its process, at once, not when that other process lets go.
  if (auto watch = open_process_fd(peer)) {
    input.watch_writer(std::move(*watch));
  }
  auto reader = spawn_frame_reader(std::move(input), kReaderThreadName);
  if (!reader.has_value()) {
    stream.half_close_and_close();
    return unexpected(std::move(reader).error());
  }
  PoolConnection conn;
  conn.reader = std::move(reader).value();
  conn.peer_pid = peer;
  conn.input = std::move(stream);
  auto ready = recv_json_frame(conn.reader, std::nullopt);
  if (!ready.has_value()) {
    return unexpected(std::move(ready).error());
  }
  if (!ready->has_value()) {
    return unexpected(WorkerError::no_ready_frame("shim"));
  }
  auto pid = parse_ready_frame(**ready);
  if (!pid.has_value()) {
    return unexpected(std::move(pid).error());
  }
  conn.pid = *pid;
  return conn;
}

}  // namespace varnoset::core
