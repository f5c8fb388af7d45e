#include "cli/daemon_control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include "cli/usage.h"
#include "engine/core/base/io_error.h"
#include "engine/core/base/result.h"
#include "engine/core/base/text.h"
#include "engine/core/base/utf8.h"
#include "engine/core/sys/atomic_file.h"
#include "engine/core/sys/child_process.h"
#include "engine/core/sys/fd.h"
#include "engine/daemon_lib/rpc/rpc_client.h"
#include "engine/daemon_lib/rpc/rpc_types.h"
#include "engine/daemon_lib/rpc/socket_path.h"

namespace varnoset::cli {
namespace {

namespace fs = std::filesystem;
using daemon::RpcRequest;
using daemon::RpcResponse;

constexpr int kStartWaitSeconds = 30;
constexpr auto kPollInterval = std::chrono::milliseconds(100);

void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int fail(const std::string& message) {
  std::fprintf(stderr, "error: %s\n", message.c_str());
  return kExitFailure;
}

// What a `health` request found on a socket.
struct HealthCheck {
  enum class State { Healthy, Busy, Absent };
  State state = State::Absent;
  RpcResponse::Healthy healthy;  // Healthy only
};

HealthCheck ask_health(const fs::path& socket) {
  auto answer = daemon::rpc_call_checked(socket, RpcRequest{RpcRequest::Health{}});
  if (answer) {
    if (const auto* healthy = std::get_if<RpcResponse::Healthy>(&answer->value)) {
      return {HealthCheck::State::Healthy, *healthy};
    }
  } else if (answer.error() == daemon::RpcFailure::TimedOut) {
    return {HealthCheck::State::Busy, {}};
  }
  return {};
}

// A daemon that holds the socket but did not answer in time: most likely running another client's
// request. Never reported as absent, so nobody starts a second daemon over its socket.
int busy(const fs::path& root) {
  print_line(
      format("a daemon is listening for {} but did not answer within {}s (busy with another "
             "request?)",
             root.string(),
             std::chrono::duration_cast<std::chrono::seconds>(daemon::kHealthAnswerLimit).count()));
  return kExitFailure;
}

// The daemon program: VARNOSET_DAEMON_BIN, else "varnoset-daemon" beside this executable (an
// install), else where the build tree puts it (the client in build/cli/, the daemon in
// build/daemon/), else the bare name, which the spawn looks up on PATH. This executable's place
// comes from /proc/self/exe, not argv[0]: argv[0] is relative to a directory we may not know, and
// any caller may set it to anything.
std::string daemon_program() {
  if (const char* bin = std::getenv("VARNOSET_DAEMON_BIN");
      bin != nullptr && core::is_valid_utf8(bin)) {
    return bin;
  }
  constexpr const char* kName = "varnoset-daemon";
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !self.empty()) {
    fs::path dir = self.parent_path();
    for (const fs::path& candidate : {dir / kName, dir.parent_path() / "daemon" / kName}) {
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate.string();
      }
    }
  }
  return kName;
}

// Opens the daemon's log `log` (below `root`) for appending, creating what is missing. A project is
// outside input (a cloned repository may ship ".varnoset-cache" or the log as a symbolic link to a
// file of the user's), so nothing is created or written through a link that leads out of the root,
// checked before the cache directory is made, and the log itself is opened with O_NOFOLLOW and
// only as a regular file. Opened here, once, so that a log nobody can write is reported before
// anything starts; the daemon's streams are copies of this descriptor, never a reopen by name.
Result<UniqueFd, std::string> open_daemon_log(const fs::path& root, const fs::path& log) {
  auto cannot_open = [&log](const std::string& why) {
    return unexpected(format("cannot open {}: {}", log.string(), why));
  };
  auto target = core::write_target_within(root, log);
  if (!target) {
    return cannot_open(core::WriteError::leaves_root().display());
  }
  std::error_code ec;
  fs::create_directories(target->parent_path(), ec);
  if (ec) {
    return unexpected(format("cannot create {}: {}", target->parent_path().string(), ec.message()));
  }
  // O_NONBLOCK: a FIFO in the log's place must fail the open, not hang it.
  UniqueFd fd(::open(log.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
  if (!fd) {
    return cannot_open(IoError::from_errno(errno).display());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return cannot_open("not a regular file");
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return cannot_open(IoError::from_errno(errno).display());
  }
  return fd;
}

int stop(const daemon::DaemonSocketPath& where) {
  auto answer = daemon::rpc_call_checked(where.socket, RpcRequest{RpcRequest::Shutdown{}});
  if (answer && std::holds_alternative<RpcResponse::ShuttingDown>(answer->value)) {
    print_line(format("daemon for {} stopped", where.root.string()));
    return kExitOk;
  }
  if (!answer && answer.error() == daemon::RpcFailure::TimedOut) {
    return busy(where.root);
  }
  print_line(format("no daemon serving {}", where.root.string()));
  return kExitFailure;
}

int status(const daemon::DaemonSocketPath& where) {
  auto health = ask_health(where.socket);
  if (health.state == HealthCheck::State::Busy) {
    return busy(where.root);
  }
  if (health.state == HealthCheck::State::Absent) {
    print_line(format("no daemon serving {}", where.root.string()));
    return kExitFailure;
  }
  print_line(format("daemon serving {} — pid {}, image {}", where.root.string(), health.healthy.pid,
                    health.healthy.warm ? "warm" : "cold (the first run imports the suite)"));
  return kExitOk;
}

int start(const fs::path& given) {
  auto where = daemon::daemon_socket_path(given);
  auto health = ask_health(where.socket);
  if (health.state == HealthCheck::State::Busy) {
    return busy(where.root);
  }
  if (health.state == HealthCheck::State::Healthy) {
    print_line(
        format("a daemon is already serving {} (pid {})", where.root.string(), health.healthy.pid));
    return kExitOk;
  }

  // A name the daemon could not listen at fails here with what is in the way, rather than as a
  // daemon that ended at once with the reason only in its log.
  if (auto obstacle = daemon::socket_path_obstacle(where.socket)) {
    return fail(*obstacle);
  }
  fs::path log = where.root / ".varnoset-cache" / "daemon.log";
  auto log_fd = open_daemon_log(where.root, log);
  if (!log_fd) {
    return fail(log_fd.error());
  }

  std::string program = daemon_program();
  core::SpawnOptions options;
  options.argv = {program, "serve", where.root.string()};
  // The daemon must bind the socket this client polls; an explicit VARNOSET_SOCKET inherited from
  // our environment would send it elsewhere (an empty value counts as unset).
  options.env = {{"VARNOSET_SOCKET", ""}};
  options.stdin_plan = core::Stdio::null();
  // Copies of the descriptor checked above: reopening the path would follow a link put there since.
  options.stdout_plan = core::Stdio::copy_of(log_fd->get());
  options.stderr_plan = core::Stdio::copy_of(log_fd->get());
  // Its own process group, so a Ctrl-C in the terminal that started it does not end it.
  options.new_process_group = true;
  auto spawned = core::ChildProcess::spawn(options);
  if (!spawned) {
    return fail(format("cannot start {}: {}", program, spawned.error().display()));
  }
  core::ChildProcess child = std::move(spawned).value();

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartWaitSeconds);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // Never report a failed start while the daemon lives on: a later start would find it
      // answering and the user would not know which one is which.
      (void)child.kill_group(SIGKILL);
      (void)child.wait();
      return fail(format("the daemon did not answer on {} within {}s — see {}",
                         where.socket.string(), kStartWaitSeconds, log.string()));
    }
    auto answer = ask_health(where.socket);
    // Several starts may race: the daemon that answers is ours only when it holds the project's
    // daemon lock; the others stop at that lock, and then the one serving is reported.
    if (answer.state == HealthCheck::State::Healthy &&
        daemon::daemon_lock_owner(where.socket) == child.pid()) {
      pid_t pid = child.detach();
      print_line(
          format("daemon started for {} (pid {}): the first run imports the suite, later runs do "
                 "not. Log: {}",
                 where.root.string(), pid, log.string()));
      return kExitOk;
    }
    auto ended = child.try_wait();
    if (ended && ended->has_value() && answer.state == HealthCheck::State::Healthy) {
      print_line(format("a daemon is already serving {} (pid {})", where.root.string(),
                        answer.healthy.pid));
      return kExitOk;
    }
    if (ended && ended->has_value()) {
      if (auto obstacle = daemon::socket_path_obstacle(where.socket)) {
        return fail(*obstacle);  // put there while the daemon started
      }
      return fail(format("the daemon ended ({}) before answering on {} — see {}",
                         (*ended)->display(), where.socket.string(), log.string()));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

int daemon_command(std::span<const std::string> args) {
  if (args.size() != 2) {
    return usage_error("daemon takes a verb and a path: daemon start|status|stop <path>");
  }
  const std::string& verb = args[0];
  if (verb != "start" && verb != "status" && verb != "stop") {
    return usage_error(format("unknown daemon verb: {}", verb));
  }
  fs::path given(args[1]);
  if (verb == "start") {
    // A mistyped path must not become a new directory chain with a daemon serving it.
    std::error_code ec;
    auto type = fs::status(given, ec).type();
    if (type == fs::file_type::not_found) {
      return usage_error(format("no such project directory: {}", given.string()));
    }
    if (!ec && type != fs::file_type::directory) {
      return usage_error(format("not a directory: {}", given.string()));
    }
    return start(given);
  }
  auto where = daemon::daemon_socket_path(given);
  return verb == "status" ? status(where) : stop(where);
}

}  // namespace varnoset::cli
