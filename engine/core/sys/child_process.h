// ChildProcess owns one started child: its pid and the parent's ends of any standard pipes. It is
// the only code in the engine that spawns, waits for or signals a process. A child is reaped at
// most once; after that its pid may belong to someone else, so it is never waited for or signalled
// again. Destroying a ChildProcess whose child may still run kills it with SIGKILL and reaps it, so
// no path leaves a zombie or an orphaned worker behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/base/io_error.h"
#include "engine/core/base/result.h"
#include "engine/core/sys/fd.h"

namespace varnoset::core {

// What one standard stream of the child is connected to.
struct Stdio {
  enum class Kind { Inherit, Null, Pipe, AppendFile, TruncateFile, CopyOf };
  Kind kind = Kind::Inherit;
  std::string path;  // AppendFile and TruncateFile: created when missing, never opened through a
                     // symbolic link at that name
  int fd = -1;       // CopyOf: the caller's descriptor, kept open by the caller until spawn returns

  static Stdio inherit() { return {}; }
  static Stdio null() { return {Kind::Null, {}}; }
  static Stdio pipe() { return {Kind::Pipe, {}}; }
  static Stdio append_to(std::string path) { return {Kind::AppendFile, std::move(path)}; }
  static Stdio truncate_to(std::string path) { return {Kind::TruncateFile, std::move(path)}; }
  // The child's stream is a copy of `fd`: a file the caller opened with checks of its own (such as
  // O_NOFOLLOW) that a reopen by path would skip.
  static Stdio copy_of(int fd) { return {Kind::CopyOf, {}, fd}; }
};

struct SpawnOptions {
  // argv[0] is the program; without a "/" it is looked up on PATH. No shell is involved.
  std::vector<std::string> argv;
  // Added to (or replacing in) this process's environment, for the child only.
  std::vector<std::pair<std::string, std::string>> env;
  Stdio stdin_plan;
  Stdio stdout_plan;
  Stdio stderr_plan;
  // A process group of its own, so a Ctrl-C aimed at our terminal group does not reach it.
  bool new_process_group = false;
};

// How a reaped child ended: the raw wait status.
class ExitStatus {
 public:
  explicit ExitStatus(int raw) : raw_(raw) {}
  int raw() const { return raw_; }
  bool success() const;
  // The exit code when the child exited normally.
  std::optional<int> code() const;
  // The terminating signal when a signal ended the child.
  std::optional<int> signal() const;
  // "exit status: 1" or "signal: 9 (SIGKILL)".
  std::string display() const;

 private:
  int raw_;
};

class ChildProcess {
 public:
  // Starts the child. Every pipe is created close-on-exec; the child's ends are closed in the
  // parent before this returns. Fails with the io error of the failed start (a missing program
  // included).
  static Result<ChildProcess, IoError> spawn(const SpawnOptions& options);

  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;

  pid_t pid() const { return pid_; }
  // True once the child has been reaped (or when this holds no child).
  bool reaped() const { return pid_ <= 0 || status_.has_value() || gone_; }

  // The parent's ends of piped standard streams; empty when the stream is not piped or was taken.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }
  UniqueFd& stdin_fd() { return stdin_; }
  UniqueFd& stdout_fd() { return stdout_; }

  // Sends `sig` unless the child was reaped already (then nothing is sent and no error returned).
  Result<void, IoError> kill(int sig);
  // The same for the child's whole process group; only for a child started with a group of its
  // own (its group id is its pid, which cannot be reused before the child is reaped).
  Result<void, IoError> kill_group(int sig);
  // Gives the child up without waiting for it: the pipe ends close and the child lives on,
  // never signalled or reaped by us. For a process meant to outlive its starter (a daemon).
  pid_t detach();
  // Blocks until the child ends and reaps it; later calls return the same status at once.
  Result<ExitStatus, IoError> wait();
  // Reaps the child if it has ended; nothing when it still runs.
  Result<std::optional<ExitStatus>, IoError> try_wait();
  // wait() bounded by `budget`: nothing when the child still runs afterwards. A budget too large
  // for the clock waits without limit.
  Result<std::optional<ExitStatus>, IoError> wait_for(std::chrono::nanoseconds budget);

 private:
  void reset();
  IoError lost_child(int err);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  bool gone_ = false;  // waitpid said ECHILD: not ours any more
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// A process descriptor for `pid` (close-on-exec), readable once that process has ended; also for a
// process that is not our child. ENOSYS on a kernel without process descriptors.
Result<UniqueFd, IoError> open_process_fd(pid_t pid);

// Reads `fd` to end of stream, retrying interrupted reads; the bytes read, or the first error.
Result<std::string, IoError> read_to_end(int fd);

}  // namespace varnoset::core
