// How a Python worker process running the worker script is described, started and torn down:
// WorkerLaunch (interpreter, script, root), WorkerKind (what the process is and its exact
// command line), WorkerProcess (the started child, owned by one holder at a time), the ready-frame
// waits, and the start-up lookups of the interpreter and the worker script.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/base/result.h"
#include "engine/core/model/node_id.h"
#include "engine/core/model/worker_error.h"
#include "engine/core/protocol/frame.h"
#include "engine/core/protocol/messages.h"
#include "engine/core/sys/child_process.h"
#include "engine/core/sys/fd.h"

namespace varnoset::core {

struct WorkerLaunch {
  std::string python;  // the interpreter program
  std::string shim;    // path of the worker script; first argument
  std::string root;    // the project root as given; second argument
  // The run's per-test deadline, which also bounds the import of each test module: a module whose
  // import outlasts it is that file's collection error, not a worker that never gets ready. Given
  // to the worker in kImportDeadlineVariable; absent gives no bound.
  std::optional<std::uint64_t> import_deadline_ms;

  bool operator==(const WorkerLaunch&) const = default;
};

WorkerLaunch worker_launch_new(std::string_view python, std::string_view shim,
                               std::string_view root);

class WorkerKind {
 public:
  enum class Tag { Wellspring, NoForkWorker, SubinterpPool, WarmPoolParent, Probe };

  // The persistent fork-tier worker; `restore` is the run's optimistic flag.
  static WorkerKind wellspring(bool restore);
  // The subprocess tier's worker.
  static WorkerKind no_fork_worker();
  static WorkerKind subinterp_pool(std::optional<std::size_t> pool_size);
  // The warm pool's parent: imports the project once, then forks socket workers on request.
  static WorkerKind warm_pool_parent(bool restore);
  static WorkerKind probe();

  Tag tag() const { return tag_; }
  // The name error texts use: "wellspring", "no-fork worker", ...
  const char* display_name() const;
  // The arguments that follow the script and the root on the command line.
  std::vector<std::string> arguments() const;

 private:
  explicit WorkerKind(Tag tag) : tag_(tag) {}

  Tag tag_;
  bool restore_ = false;
  std::optional<std::size_t> pool_size_;
};

// The variables every worker gets set to "1", so a worker's numeric libraries do not each start a
// thread per CPU on top of our lanes.
extern const char* const kWorkerThreadVariables[3];
// Names the engine's process id to every worker it starts: the worker asks the kernel to kill it
// when that process ends (and ends at once when it already has), so that no worker runs its tests
// on after the engine that started it was killed.
extern const char* const kEngineProcessVariable;
// Carries WorkerLaunch::import_deadline_ms to the worker, in milliseconds.
extern const char* const kImportDeadlineVariable;

// The full command line of a worker: python, shim, root, the kind's arguments, then "--modules"
// and the path when a modules file is given.
std::vector<std::string> worker_command_line(const WorkerKind& kind, const WorkerLaunch& launch,
                                             std::optional<std::string_view> modules);

// How long a worker may keep silent before its ready frame. It sends a progress frame as soon as it
// runs, before it imports anything of the project, so its first frame must come within
// `first_frame`: an interpreter that never starts the worker (a wrong VARNOSET_PYTHON) fails the
// run instead of holding it for ever. Then, while it imports the project, each progress frame (one
// per test module imported ahead) must follow the last within `silence`: a long warm-up is waited
// on for as long as it makes progress. Each module's import is itself bounded by the run's
// deadline, so `silence` is set above it.
struct ReadyWait {
  std::chrono::milliseconds first_frame{0};
  std::chrono::milliseconds silence{0};
  std::string python;  // named in the error
  // Prints on stderr, now and then, what a long warm-up is doing ("varnoset: waiting for ...").
  bool say_progress = false;
};

inline constexpr std::chrono::seconds kFirstFrameLimit{60};
inline constexpr std::chrono::seconds kWarmUpSilenceLimit{600};

// The wait for a worker started by `launch`: kFirstFrameLimit, and kWarmUpSilenceLimit or a minute
// more than the import deadline, whichever is longer.
ReadyWait ready_wait_for(const WorkerLaunch& launch, bool say_progress);

// A started worker. Teardown (shutdown()) runs once: SIGKILL first when marked to be killed, then
// stdin closed, stdout drained when still held, and the child waited for without a time limit.
// Destroying a WorkerProcess runs the teardown.
class WorkerProcess {
 public:
  WorkerProcess(WorkerKind kind, ChildProcess child);
  ~WorkerProcess();
  WorkerProcess(WorkerProcess&&) noexcept;
  WorkerProcess& operator=(WorkerProcess&&) noexcept;
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  const WorkerKind& kind() const { return kind_; }
  pid_t pid() const { return child_.pid(); }
  ChildProcess& child() { return child_; }

  // The stdin write end and the buffered stdout reader, while held.
  UniqueFd& stdin_fd() { return stdin_; }
  // Empty (no descriptor) once taken or when stdout is not piped.
  FrameInput& stdout_reader() { return stdout_; }

  // An owner that gives the worker up as lost marks it, so that teardown kills it first.
  void mark_kill() { kill_ = true; }
  bool kill_marked() const { return kill_; }

  // Reads the ready frame straight from stdout on the calling thread, without a time limit. The
  // process keeps its stdin and stdout reader for the caller. End of stream before a frame reaps
  // the child and is ExitedBeforeReady naming the kind. With `inputs`, the files the worker says
  // it read while it imported the project are stored there; `collection`, when given, receives
  // pytest's collection the ready frame reports (a warm pool parent's).
  // With `wait`, the silences are bounded as ReadyWait says and a worker past them is marked to be
  // killed and fails the wait; without, the wait has no bound. Progress frames are skipped.
  Result<std::optional<std::uint32_t>, WorkerError> await_worker_ready(
      std::vector<ImageInput>* inputs = nullptr,
      std::optional<PytestCollection>* collection = nullptr, const ReadyWait* wait = nullptr);

  // Hands stdin and the stdout reader over to a worker pipe and its reader thread; the teardown
  // then neither closes nor drains them.
  Result<std::pair<UniqueFd, FrameInput>, WorkerError> take_worker_stdout();

  // The teardown; a second call does nothing. Never reports an error.
  void shutdown_worker_child();

 private:
  WorkerKind kind_;
  ChildProcess child_;
  UniqueFd stdin_;
  FrameInput stdout_;
  bool kill_ = false;
  bool torn_down_ = false;
};

// Starts a worker of `kind`; fails with Launch naming the kind when the start fails.
Result<WorkerProcess, WorkerError> spawn_worker_process(WorkerKind kind, const WorkerLaunch& launch,
                                                        std::optional<std::string_view> modules);

// Receives a worker's first frame other than a progress frame through its reader thread: the frame,
// or nothing at end of stream. Without `wait` there is no time limit; with it, the silences are
// bounded as ReadyWait says, and one past its bound is the error naming `worker` and the
// interpreter (the reader then counts as lost: its owner kills the worker).
Result<std::optional<JsonValue>, WorkerError> recv_ready_frame(FrameReader& reader,
                                                               const ReadyWait* wait,
                                                               const char* worker);

// Receives a worker's first frame through its reader thread, without a time limit, and records the
// process id it reports in the pipe. End of stream is NoReadyFrame for "shim". `collection`, when
// given, receives pytest's collection the frame reports (null when it reports none).
// Progress frames are skipped; with `wait`, the silences are bounded as ReadyWait says (the pipe's
// reader then counts as lost).
Result<std::optional<std::uint32_t>, WorkerError> await_ready_frame(
    WorkerPipe& pipe, std::shared_ptr<const PytestCollection>* collection = nullptr,
    const ReadyWait* wait = nullptr, const char* worker = "shim");

// A first frame that could not be read or decoded (Io, Protocol), of the same kind but naming the
// worker and the command that sent it: the usual cause is a script that is not varnoset's worker,
// or one that prints on its stdout. Any other error is returned unchanged.
WorkerError ready_frame_failure(const char* worker, const WorkerLaunch& launch, WorkerError error);

// The interpreter: VARNOSET_PYTHON when set, else "python3" or "python", whichever answers
// "--version", else "python3". Never fails.
std::string find_python();

// The text printed (after "error: ") when the worker script cannot be found.
extern const char* const kNoShimMessage;

// The worker script: VARNOSET_SHIM when set, else "shim.py" in the "_shim" directory beside the
// `varnoset` package installed in `python`. Fails with kNoShimMessage.
Result<std::string, EngineError> find_shim(const std::string& python);

}  // namespace varnoset::core
