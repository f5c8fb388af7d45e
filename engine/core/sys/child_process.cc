/*
 * Starts child processes with posix_spawnp and tracks each one until it is reaped. spawn turns
 * each standard stream's plan into a file action: inherit, /dev/null, an append or truncate file,
 * a copy of a descriptor, or a pipe whose parent end stays in the ChildProcess. It also resets
 * SIGPIPE and SIGXFSZ to their defaults, clears the signal mask and merges the extra variables
 * into our environment. The ChildProcess owns the pid and the parent pipe ends. wait, try_wait and
 * wait_for keep the exit status once it is seen, and reset kills and reaps a child that nobody
 * waited for.
 */
#include "engine/core/sys/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>

#include "engine/core/base/text.h"

// The POSIX global that holds the current environment; child_environment reads it.
extern char** environ;

namespace varnoset::core {

namespace {

// posix_spawn's attribute and file-action objects, destroyed on every path.
class SpawnAttr {
 public:
  // ok_ records whether init succeeded, so the destructor destroys only an initialised object.
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) {
      ::posix_spawnattr_destroy(&attr_);
    }
  }
  // Copying would destroy the same posix_spawn object twice.
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) {
      ::posix_spawn_file_actions_destroy(&actions_);
    }
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

// The child's environment: ours, with the additions replacing equal names.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& additions) {
  std::map<std::string, std::size_t> position;
  std::vector<std::string> entries;
  // For a name repeated in environ, the first entry wins: "A=1" then "A=2" keeps only "A=1". An
  // entry without '=' uses its whole text as the name.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (position.count(name) == 0) {
      position[name] = entries.size();
      entries.push_back(std::move(entry));
    }
  }
  // An addition overwrites the slot of an existing name, keeping its position; if a name is
  // repeated among the additions, the later one wins.
  for (const auto& [name, value] : additions) {
    std::string entry = name + "=" + value;
    auto it = position.find(name);
    if (it != position.end()) {
      entries[it->second] = std::move(entry);
    } else {
      position[name] = entries.size();
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

// The pointers point into the strings' own buffers, so `texts` must outlive their use and must not
// change size. The trailing nullptr ends the argv or envp array.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) {
    out.push_back(t.data());
  }
  out.push_back(nullptr);
  return out;
}

// Adds the file action for one standard stream. For a pipe, `parent_end` receives our end and
// `child_end` keeps the child's end alive until the spawn has duplicated it.
int plan_stream(FileActions& actions, const Stdio& plan, int target, UniqueFd& parent_end,
                UniqueFd& child_end) {
  switch (plan.kind) {
    case Stdio::Kind::Inherit:
      return 0;
    case Stdio::Kind::Null:
      // stdin gets /dev/null read-only, and stdout and stderr get it write-only.
      return ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                                target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    case Stdio::Kind::AppendFile:
      // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; a created
      // file gets 0644 under the umask.
      return ::posix_spawn_file_actions_addopen(actions.get(), target, plan.path.c_str(),
                                                O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
    case Stdio::Kind::TruncateFile:
      return ::posix_spawn_file_actions_addopen(actions.get(), target, plan.path.c_str(),
                                                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    case Stdio::Kind::CopyOf:
      return ::posix_spawn_file_actions_adddup2(actions.get(), plan.fd, target);
    case Stdio::Kind::Pipe: {
      auto pipe = make_pipe();
      if (!pipe) {
        // A zero code is turned into EIO so that the caller's rc != 0 check still sees the
        // failure.
        return pipe.error().code != 0 ? pipe.error().code : EIO;
      }
      // For stdin the child reads and we write; for stdout and stderr it is the other way round.
      if (target == STDIN_FILENO) {
        parent_end = std::move(pipe->write);
        child_end = std::move(pipe->read);
      } else {
        parent_end = std::move(pipe->read);
        child_end = std::move(pipe->write);
      }
      // dup2 onto 0/1/2 clears close-on-exec on the copy only; the originals stay close-on-exec,
      // so no other child started concurrently can inherit them.
      return ::posix_spawn_file_actions_adddup2(actions.get(), child_end.get(), target);
    }
  }
  // Reached only by a kind outside the listed ones.
  return EINVAL;
}

}  // namespace

// A child killed by a signal is never a success, only a normal exit with status 0.
bool ExitStatus::success() const { return WIFEXITED(raw_) && WEXITSTATUS(raw_) == 0; }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw_)) {
    return WEXITSTATUS(raw_);
  }
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_)) {
    return WTERMSIG(raw_);
  }
  return std::nullopt;
}

std::string ExitStatus::display() const {
  if (auto c = code()) {
    return format("exit status: {}", *c);
  }
  if (auto s = signal()) {
    // sigabbrev_np can return null for numbers without a name; for example, 9 gives "signal: 9
    // (SIGKILL)".
    const char* abbrev = ::sigabbrev_np(*s);
    std::string text =
        abbrev != nullptr ? format("signal: {} (SIG{})", *s, abbrev) : format("signal: {}", *s);
    if (WCOREDUMP(raw_)) {
      text += " (core dumped)";
    }
    return text;
  }
  // A status that is neither a normal exit nor a signal death.
  return format("unrecognised wait status: {}", raw_);
}

Result<ChildProcess, IoError> ChildProcess::spawn(const SpawnOptions& options) {
  // argv[0] is the program that posix_spawnp looks up, so an empty argv is refused before anything
  // is created.
  if (options.argv.empty()) {
    return unexpected(IoError::from_errno(EINVAL));
  }
  FileActions actions;
  SpawnAttr attr;
  // A failed init is reported as ENOMEM.
  if (!actions.ok() || !attr.ok()) {
    return unexpected(IoError::from_errno(ENOMEM));
  }

  ChildProcess child;
  UniqueFd child_ends[3];
  const Stdio* plans[3] = {&options.stdin_plan, &options.stdout_plan, &options.stderr_plan};
  UniqueFd* parent_ends[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
  // If a stream fails partway, the descriptors already made are closed as child_ends and the
  // partly filled child go out of scope.
  for (int target = 0; target < 3; ++target) {
    if (int rc =
            plan_stream(actions, *plans[target], target, *parent_ends[target], child_ends[target]);
        rc != 0) {
      return unexpected(IoError::from_errno(rc));
    }
  }

  // The programs ignore SIGPIPE and SIGXFSZ; a child must start with the default dispositions and
  // with no signal blocked, whatever the spawning thread had.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  // SETSIGDEF resets only the signals in `defaults`, and SETSIGMASK installs the empty mask.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
  ::posix_spawnattr_setsigmask(attr.get(), &empty_mask);
  if (options.new_process_group) {
    // A process group of 0 makes the child the leader of a new group whose id is its pid, which
    // kill_group's -pid_ depends on.
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(attr.get(), 0);
  }
  ::posix_spawnattr_setflags(attr.get(), flags);

  // Copied because pointers_to needs writable buffers.
  std::vector<std::string> argv = options.argv;
  std::vector<char*> argv_ptrs = pointers_to(argv);
  std::vector<std::string> env = child_environment(options.env);
  std::vector<char*> env_ptrs = pointers_to(env);

  pid_t pid = -1;
  // posix_spawnp returns its error number directly instead of setting errno.
  int rc = ::posix_spawnp(&pid, argv_ptrs[0], actions.get(), attr.get(), argv_ptrs.data(),
                          env_ptrs.data());
  if (rc != 0) {
    return unexpected(IoError::from_errno(rc));
  }
  // pid_ is set only after a successful spawn, so every earlier return leaves the object without a
  // pid.
  child.pid_ = pid;
  // child_ends close here: the child holds its own copies now.
  return child;
}

// The moved-from object is left with pid -1 and no status, so it no longer refers to the child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      gone_(std::exchange(other.gone_, false)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child this object held is dealt with first, killed and reaped if unwaited, before the
    // other's is taken over.
    reset();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    gone_ = std::exchange(other.gone_, false);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reset(); }

void ChildProcess::reset() {
  // The pipe ends are closed before any kill, so the child sees end of input and closed outputs.
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (!reaped()) {
    // Nobody waited for this child: kill it rather than block on a process that may never end.
    (void)kill(SIGKILL);
    (void)wait();
  }
  pid_ = -1;
  status_.reset();
  gone_ = false;
}

IoError ChildProcess::lost_child(int err) {
  // ECHILD: the pid is no longer our child (reaped elsewhere); treat it as gone so that it is
  // never signalled, since the number may already name another process.
  if (err == ECHILD) {
    // After ECHILD, wait and try_wait return ECHILD at once, without calling waitpid again.
    gone_ = true;
  }
  return IoError::from_errno(err);
}

Result<void, IoError> ChildProcess::kill(int sig) {
  if (reaped()) {
    return {};
  }
  if (::kill(pid_, sig) != 0) {
    return unexpected(IoError::from_errno(errno));
  }
  return {};
}

Result<void, IoError> ChildProcess::kill_group(int sig) {
  if (reaped()) {
    return {};
  }
  // A negative pid signals the whole process group led by pid_, which exists only when the child
  // was spawned with new_process_group.
  if (::kill(-pid_, sig) != 0) {
    return unexpected(IoError::from_errno(errno));
  }
  return {};
}

// Closes the pipe ends and drops the pid from this object, so the caller alone is left to wait for
// the returned process.
pid_t ChildProcess::detach() {
  pid_t pid = pid_;
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  pid_ = -1;
  status_.reset();
  gone_ = false;
  return pid;
}

Result<ExitStatus, IoError> ChildProcess::wait() {
  // pid_ <= 0 covers a default, moved-from or detached object.
  if (pid_ <= 0 || gone_) {
    return unexpected(IoError::from_errno(ECHILD));
  }
  // A child can be reaped only once, so later calls return the stored status.
  if (status_) {
    return *status_;
  }
  int raw = 0;
  // Interrupted waits are retried; any other error goes through lost_child.
  while (::waitpid(pid_, &raw, 0) < 0) {
    if (errno != EINTR) {
      return unexpected(lost_child(errno));
    }
  }
  status_ = ExitStatus(raw);
  return *status_;
}

Result<std::optional<ExitStatus>, IoError> ChildProcess::try_wait() {
  if (pid_ <= 0 || gone_) {
    return unexpected(IoError::from_errno(ECHILD));
  }
  if (status_) {
    return std::optional<ExitStatus>(*status_);
  }
  int raw = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &raw, WNOHANG)) < 0) {
    if (errno != EINTR) {
      return unexpected(lost_child(errno));
    }
  }
  // With WNOHANG, waitpid returns 0 while the child is still running.
  if (got == 0) {
    return std::optional<ExitStatus>();
  }
  status_ = ExitStatus(raw);
  return std::optional<ExitStatus>(*status_);
}

Result<std::optional<ExitStatus>, IoError> ChildProcess::wait_for(std::chrono::nanoseconds budget) {
  using Clock = std::chrono::steady_clock;
  auto now = Clock::now();
  // A zero budget makes exactly one try_wait poll: the deadline equals `now`, so the loop returns
  // after the first check.
  if (budget < std::chrono::nanoseconds::zero()) {
    budget = std::chrono::nanoseconds::zero();
  }
  // A budget that would push now + budget past the clock's maximum means wait without limit, so
  // the blocking wait is used.
  if (budget >= Clock::time_point::max() - now) {
    auto status = wait();
    if (!status) {
      return unexpected(std::move(status).error());
    }
    return std::optional<ExitStatus>(*status);
  }
  const auto deadline = now + budget;
  // Poll intervals grow 200, 400, 800, 1600, 3200, 6400 microseconds, then stay at 10 ms, and each
  // sleep is cut short at the deadline.
  auto pause = std::chrono::microseconds(200);
  while (true) {
    auto status = try_wait();
    if (!status || status->has_value()) {
      return status;
    }
    now = Clock::now();
    if (now >= deadline) {
      return std::optional<ExitStatus>();
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(10'000));
  }
}

// A non-positive pid is refused with ESRCH before any system call.
Result<UniqueFd, IoError> open_process_fd(pid_t pid) {
  if (pid <= 0) {
    return unexpected(IoError::from_errno(ESRCH));
  }
  // pidfd_open gives close-on-exec descriptors without a flag.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) {
    return unexpected(IoError::from_errno(errno));
  }
  return UniqueFd(static_cast<int>(fd));
}

// Reads in 8 KiB chunks until end of file, retrying EINTR; on any other error the data read so far
// is dropped and only the error is returned.
Result<std::string, IoError> read_to_end(int fd) {
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return unexpected(IoError::from_errno(errno));
    }
    if (n == 0) {
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace varnoset::core
