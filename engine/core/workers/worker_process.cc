#include "engine/core/workers/worker_process.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "engine/core/base/text.h"
#include "engine/core/protocol/messages.h"

namespace varnoset::core {

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    std::uint32_t min;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= s.size()) {
      return false;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// The byte sequence with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0xC0 && c < 0xF8) {
      len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    }
    if (c < 0x80 || (i + len <= s.size() && valid_utf8(s.substr(i, len)))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      // A broken sequence counts once: skip its continuation bytes.
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
        ++i;
      }
    }
  }
  return out;
}

std::string_view trim_whitespace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// The value of `name` when set and valid UTF-8.
std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !valid_utf8(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

// Whether `program --version` starts and exits with status 0.
bool answers_version(const char* program) {
  SpawnOptions o;
  o.argv = {program, "--version"};
  o.stdin_plan = Stdio::null();
  o.stdout_plan = Stdio::null();
  o.stderr_plan = Stdio::null();
  auto child = ChildProcess::spawn(o);
  if (!child) {
    return false;
  }
  auto status = child->wait();
  return status && status->success();
}

// Prints the bundled script's path when the installed package has one, and nothing else.
constexpr const char* kShimLookupProgram =
    "import importlib.util, pathlib, sys\n"
    "spec = importlib.util.find_spec('varnoset')\n"
    "if spec is not None and spec.origin:\n"
    "    path = pathlib.Path(spec.origin).with_name('_shim') / 'shim.py'\n"
    "    if path.exists():\n"
    "        sys.stdout.write(str(path))\n";

}  // namespace

WorkerLaunch worker_launch_new(std::string_view python, std::string_view shim,
                               std::string_view root) {
  return WorkerLaunch{std::string(python), std::string(shim), std::string(root), std::nullopt};
}

WorkerKind WorkerKind::wellspring(bool restore) {
  WorkerKind k(Tag::Wellspring);
  k.restore_ = restore;
  return k;
}
WorkerKind WorkerKind::no_fork_worker() { return WorkerKind(Tag::NoForkWorker); }
WorkerKind WorkerKind::subinterp_pool(std::optional<std::size_t> pool_size) {
  WorkerKind k(Tag::SubinterpPool);
  k.pool_size_ = pool_size;
  return k;
}
WorkerKind WorkerKind::warm_pool_parent(bool restore) {
  WorkerKind k(Tag::WarmPoolParent);
  k.restore_ = restore;
  return k;
}
WorkerKind WorkerKind::probe() { return WorkerKind(Tag::Probe); }

const char* WorkerKind::display_name() const {
  switch (tag_) {
    case Tag::Wellspring:
      return "wellspring";
    case Tag::NoForkWorker:
      return "no-fork worker";
    case Tag::SubinterpPool:
      return "sub-interpreter pool";
    case Tag::WarmPoolParent:
      return "warm pool parent";
    case Tag::Probe:
      return "probe";
  }
  return "worker";
}

std::vector<std::string> WorkerKind::arguments() const {
  std::vector<std::string> args;
  switch (tag_) {
    case Tag::Wellspring:
      break;
    case Tag::NoForkWorker:
      args = {"--no-fork", "--restore"};
      return args;
    case Tag::SubinterpPool:
      args.push_back("--subinterp");
      if (pool_size_) {
        args.push_back("--pool-size");
        args.push_back(std::to_string(*pool_size_));
      }
      return args;
    case Tag::WarmPoolParent:
      args = {"--pool", "0", "--connect", "-"};
      break;
    case Tag::Probe:
      args.push_back("--probe");
      return args;
  }
  if (restore_) {
    args.push_back("--restore");
  }
  return args;
}

const char* const kWorkerThreadVariables[3] = {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS",
                                               "MKL_NUM_THREADS"};

std::vector<std::string> worker_command_line(const WorkerKind& kind, const WorkerLaunch& launch,
                                             std::optional<std::string_view> modules) {
  std::vector<std::string> argv = {launch.python, launch.shim, launch.root};
  for (auto& arg : kind.arguments()) {
    argv.push_back(std::move(arg));
  }
  if (modules) {
    argv.push_back("--modules");
    argv.emplace_back(*modules);
  }
  return argv;
}

const char* const kEngineProcessVariable = "VARNOSET_ENGINE_PID";
const char* const kImportDeadlineVariable = "VARNOSET_IMPORT_DEADLINE_MS";

Result<WorkerProcess, WorkerError> spawn_worker_process(WorkerKind kind, const WorkerLaunch& launch,
                                                        std::optional<std::string_view> modules) {
  SpawnOptions o;
  o.argv = worker_command_line(kind, launch, modules);
  for (const char* name : kWorkerThreadVariables) {
    o.env.emplace_back(name, "1");
  }
  o.env.emplace_back(kEngineProcessVariable, std::to_string(::getpid()));
  if (launch.import_deadline_ms) {
    o.env.emplace_back(kImportDeadlineVariable, std::to_string(*launch.import_deadline_ms));
  }
  // Stderr is inherited so a worker's Python traceback lands on our own stderr.
  o.stdin_plan = Stdio::pipe();
  o.stdout_plan = Stdio::pipe();
  auto child = ChildProcess::spawn(o);
  if (!child) {
    // errno alone does not say which program was missing: name the interpreter (VARNOSET_PYTHON).
    return unexpected(
        WorkerError::launch(kind.display_name(), std::move(child).error().about(launch.python)));
  }
  return WorkerProcess(std::move(kind), std::move(*child));
}

WorkerProcess::WorkerProcess(WorkerKind kind, ChildProcess child)
    : kind_(std::move(kind)), child_(std::move(child)) {
  stdin_ = child_.take_stdin();
  if (UniqueFd out = child_.take_stdout()) {
    stdout_ = FrameInput(std::move(out));
  }
}

WorkerProcess::WorkerProcess(WorkerProcess&& other) noexcept
    : kind_(std::move(other.kind_)),
      child_(std::move(other.child_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      kill_(other.kill_),
      torn_down_(std::exchange(other.torn_down_, true)) {}

WorkerProcess& WorkerProcess::operator=(WorkerProcess&& other) noexcept {
  if (this != &other) {
    shutdown_worker_child();
    kind_ = std::move(other.kind_);
    child_ = std::move(other.child_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    kill_ = other.kill_;
    torn_down_ = std::exchange(other.torn_down_, true);
  }
  return *this;
}

WorkerProcess::~WorkerProcess() { shutdown_worker_child(); }

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often a long warm-up is reported while waited on.
constexpr std::chrono::seconds kProgressNoteEvery{10};

long long whole_seconds(SteadyClock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Tracks the silences of one wait for a ready frame.
class SilenceWatch {
 public:
  SilenceWatch(const ReadyWait& wait, const char* worker) : wait_(wait), worker_(worker) {}

  // Time left before the current silence outlasts its limit (zero or less: it has).
  SteadyClock::duration left() const {
    auto limit = heard_ ? wait_.silence : wait_.first_frame;
    return last_ + limit - SteadyClock::now();
  }

  void heard(std::string doing) {
    heard_ = true;
    doing_ = std::move(doing);
    last_ = SteadyClock::now();
    note();
  }

  // Says on stderr what the wait is on, when it has been long and not said for a while.
  void note() {
    if (!wait_.say_progress) {
      return;
    }
    auto now = SteadyClock::now();
    if (now - start_ < kProgressNoteEvery || now - last_note_ < kProgressNoteEvery) {
      return;
    }
    last_note_ = now;
    std::fprintf(stderr, "varnoset: waiting for the %s (%s) to get ready: %s, %llds so far\n",
                 worker_, wait_.python.c_str(), heard_ ? doing_.c_str() : "starting",
                 whole_seconds(now - start_));
  }

  WorkerError expired() const {
    if (!heard_) {
      return WorkerError::other(
          format("the {} started with {} sent nothing within {}s: it does not run varnoset's "
                 "worker script (is VARNOSET_PYTHON a Python interpreter?)",
                 worker_, wait_.python, whole_seconds(wait_.first_frame)));
    }
    return WorkerError::other(
        format("the {} ({}) was still {} after {}s without a sign of progress, so it was stopped "
               "rather than waited on indefinitely",
               worker_, wait_.python, doing_, whole_seconds(wait_.silence)));
  }

 private:
  const ReadyWait& wait_;
  const char* worker_;
  SteadyClock::time_point start_ = SteadyClock::now();
  SteadyClock::time_point last_ = start_;
  SteadyClock::time_point last_note_ = start_;
  bool heard_ = false;
  std::string doing_;
};

// Waits until `fd` is readable or the watch's silence has run out; false when it has.
bool readable_in_time(int fd, SilenceWatch& watch) {
  for (;;) {
    auto left = watch.left();
    if (left <= SteadyClock::duration::zero()) {
      return false;
    }
    auto slice = std::min<SteadyClock::duration>(left, std::chrono::seconds(1));
    pollfd p{fd, POLLIN, 0};
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    int ready = ::poll(&p, 1, ms);
    if (ready > 0) {
      return true;  // readable, or hung up: the read says which
    }
    if (ready < 0 && errno != EINTR) {
      return true;  // the read reports the descriptor's trouble
    }
    watch.note();
  }
}

// True when `frame` is a progress frame, which the watch (if any) hears: the wait goes on for the
// next frame. False for a ready frame, the end of the stream or an error.
bool was_progress(const Result<std::optional<JsonValue>, WorkerError>& frame,
                  std::optional<SilenceWatch>& watch) {
  if (!frame || !frame->has_value()) {
    return false;
  }
  auto progress = parse_progress_frame(**frame);
  if (!progress) {
    return false;
  }
  if (watch) {
    watch->heard(std::move(*progress));
  }
  return true;
}

}  // namespace

ReadyWait ready_wait_for(const WorkerLaunch& launch, bool say_progress) {
  ReadyWait wait;
  wait.first_frame = kFirstFrameLimit;
  wait.silence = kWarmUpSilenceLimit;
  if (launch.import_deadline_ms) {
    // Held to a day, so that the clock's arithmetic cannot overflow with the largest deadline.
    const auto deadline = std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(*launch.import_deadline_ms), std::chrono::hours(24));
    wait.silence =
        std::max<std::chrono::milliseconds>(wait.silence, deadline + std::chrono::minutes(1));
  }
  wait.python = launch.python;
  wait.say_progress = say_progress;
  return wait;
}

Result<std::optional<std::uint32_t>, WorkerError> WorkerProcess::await_worker_ready(
    std::vector<ImageInput>* inputs, std::optional<PytestCollection>* collection,
    const ReadyWait* wait) {
  if (!stdout_) {
    return unexpected(WorkerError::already_shut_down(kind_.display_name()));
  }
  std::optional<SilenceWatch> watch;
  if (wait != nullptr) {
    watch.emplace(*wait, kind_.display_name());
  }
  Result<std::optional<JsonValue>, WorkerError> frame = std::optional<JsonValue>();
  for (;;) {
    if (watch && !stdout_.has_buffered() && !readable_in_time(stdout_.fd(), *watch)) {
      mark_kill();  // a silent child would hold its teardown for ever
      return unexpected(watch->expired());
    }
    frame = read_frame(stdout_);
    if (!was_progress(frame, watch)) {
      break;
    }
  }
  if (!frame) {
    return unexpected(std::move(frame).error());
  }
  if (!frame->has_value()) {
    // Its traceback is on stderr already; what the wait says adds nothing.
    (void)child_.wait();
    return unexpected(WorkerError::exited_before_ready(kind_.display_name()));
  }
  auto pid = parse_ready_frame(**frame);
  if (pid && inputs != nullptr) {
    *inputs = parse_ready_inputs(**frame);
  }
  if (pid && collection != nullptr) {
    *collection = parse_pytest_collection(**frame);
  }
  return pid;
}

Result<std::pair<UniqueFd, FrameInput>, WorkerError> WorkerProcess::take_worker_stdout() {
  UniqueFd in = std::move(stdin_);
  if (!in) {
    return unexpected(WorkerError::already_shut_down(kind_.display_name()));
  }
  if (!stdout_) {
    return unexpected(WorkerError::already_shut_down(kind_.display_name()));
  }
  FrameInput out = std::move(stdout_);
  stdout_ = FrameInput();
  return std::pair<UniqueFd, FrameInput>(std::move(in), std::move(out));
}

void WorkerProcess::shutdown_worker_child() {
  if (torn_down_) {
    return;
  }
  torn_down_ = true;
  if (kill_) {
    // The child may have exited already; nothing to do then.
    (void)child_.kill(SIGKILL);
  }
  stdin_.reset();
  if (stdout_) {
    // Drained so a worker blocked writing its last frames can reach its exit; errors end the drain.
    (void)read_to_end(stdout_.fd());
    stdout_ = FrameInput();
  }
  // Teardown reports nothing: the exit status and a failed wait are of no use to any owner.
  (void)child_.wait();
}

Result<std::optional<JsonValue>, WorkerError> recv_ready_frame(FrameReader& reader,
                                                               const ReadyWait* wait,
                                                               const char* worker) {
  std::optional<SilenceWatch> watch;
  if (wait != nullptr) {
    watch.emplace(*wait, worker);
  }
  Result<std::optional<JsonValue>, WorkerError> frame = std::optional<JsonValue>();
  for (;;) {
    std::optional<std::chrono::nanoseconds> budget;
    if (watch) {
      budget = std::max<std::chrono::nanoseconds>(watch->left(), std::chrono::nanoseconds(1));
    }
    frame = recv_json_frame(reader, budget);
    if (!frame && watch && frame.error().kind() == WorkerError::Kind::NoAnswer) {
      return unexpected(watch->expired());
    }
    if (!was_progress(frame, watch)) {
      break;
    }
  }
  return frame;
}

Result<std::optional<std::uint32_t>, WorkerError> await_ready_frame(
    WorkerPipe& pipe, std::shared_ptr<const PytestCollection>* collection, const ReadyWait* wait,
    const char* worker) {
  auto frame = recv_ready_frame(pipe.reader, wait, worker);
  if (!frame) {
    return unexpected(std::move(frame).error());
  }
  if (!frame->has_value()) {
    return unexpected(WorkerError::no_ready_frame("shim"));
  }
  auto pid = parse_ready_frame(**frame);
  if (pid) {
    pipe.pid = *pid;
  }
  if (pid && collection != nullptr) {
    if (auto found = parse_pytest_collection(**frame)) {
      *collection = std::make_shared<const PytestCollection>(std::move(*found));
    }
  }
  return pid;
}

WorkerError ready_frame_failure(const char* worker, const WorkerLaunch& launch, WorkerError error) {
  const std::string what =
      format("the {} ({} {}) sent no ready frame", worker, launch.python, launch.shim);
  if (error.kind() == WorkerError::Kind::Io) {
    return WorkerError::io(IoError(error.io_error()).about(what));
  }
  if (error.kind() == WorkerError::Kind::Protocol) {
    return WorkerError::protocol(format("{}: {}", what, error.display()));
  }
  return error;
}

std::string find_python() {
  if (auto value = utf8_env("VARNOSET_PYTHON")) {
    return *value;
  }
  if (answers_version("python3")) {
    return "python3";
  }
  if (answers_version("python")) {
    return "python";
  }
  return "python3";
}

const char* const kNoShimMessage =
    "VARNOSET_SHIM not set and no bundled shim found \u2014 `pip install varnoset` into this "
    "interpreter, or point "
    "VARNOSET_SHIM at py-shim/shim.py";

Result<std::string, EngineError> find_shim(const std::string& python) {
  if (auto value = utf8_env("VARNOSET_SHIM")) {
    return *value;
  }
  const auto failure = [] { return unexpected(EngineError::message(kNoShimMessage)); };
  SpawnOptions o;
  o.argv = {python, "-c", kShimLookupProgram};
  o.stdin_plan = Stdio::null();
  o.stdout_plan = Stdio::pipe();
  o.stderr_plan = Stdio::null();
  auto child = ChildProcess::spawn(o);
  if (!child) {
    return failure();
  }
  // The lookup runs the interpreter before any worker does: one that never answers (a wrong
  // VARNOSET_PYTHON that sleeps or waits on its stdin's end) is given the time a worker gets.
  std::string out;
  const int fd = child->stdout_fd().get();
  const auto until = SteadyClock::now() + kFirstFrameLimit;
  for (;;) {
    auto left = until - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) {
      (void)child->kill(SIGKILL);
      (void)child->wait();
      return unexpected(EngineError::message(
          format("{} did not answer within {}s when asked where varnoset's worker script is "
                 "(is VARNOSET_PYTHON a Python interpreter?)",
                 python, whole_seconds(kFirstFrameLimit))));
    }
    pollfd p{fd, POLLIN, 0};
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    if (::poll(&p, 1, std::min(ms, 1000)) == 0) {
      continue;
    }
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    out.append(chunk, static_cast<std::size_t>(n));
  }
  auto status = child->wait();
  if (!status || !status->success()) {
    return failure();
  }
  std::string text = utf8_lossy(out);
  std::string path(trim_whitespace(text));
  std::error_code ec;
  if (path.empty() || !std::filesystem::exists(path, ec)) {
    return failure();
  }
  // The script is only an entry: its code is the package folder beside it. An install from before
  // that split still runs, but answers requests this engine sends (a whole test file) its own
  // older way, so it is refused with a way out rather than run.
  if (!std::filesystem::exists(
          std::filesystem::path(path).parent_path() / "_varnoset_worker" / "__init__.py", ec)) {
    return unexpected(EngineError::message(format(
        "the worker script at {} is from an older varnoset \u2014 install ./py-shim into this "
        "interpreter again, or point VARNOSET_SHIM at py-shim/shim.py",
        path)));
  }
  return path;
}

}  // namespace varnoset::core
