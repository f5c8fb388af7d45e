// The daemon service end to end: `varnoset daemon start|status|stop` with the built programs, runs
// through the daemon, the socket directory checks, a client that leaves mid-request, and `watch`.
// Each test has its own project copy, TMPDIR and outcome cache; a guard stops every daemon started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/protocol/frame.h"
#include "engine/core/sys/unix_socket.h"
#include "engine/daemon_lib/rpc/rpc_types.h"
#include "engine/daemon_lib/rpc/socket_path.h"
#include "engine/daemon_lib/state/state_file.h"
#include "tests/integration/client_run_support.h"
#include "tests/integration/daemon_service_support.h"

namespace varnoset {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RunProject;

fs::path socket_of(const RunProject& project) {
  return daemon::daemon_socket_path_in(project.tmp, ::getuid(), project.root);
}

std::string read_log(const RunProject& project) {
  return testing::read_file(project.root / ".varnoset-cache" / "daemon.log");
}

// The deps the state file records for `node_id`; none when it holds no record of the test.
std::vector<std::string> recorded_deps(const RunProject& project, const std::string& node_id) {
  const auto state = daemon::load_persisted_state(daemon::state_file_path(project.root));
  const auto found = state.tests.find(node_id);
  return found == state.tests.end() ? std::vector<std::string>() : found->second.deps;
}

TEST(DaemonServiceTest, StartStatusRunThroughTheDaemonAndStop) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_run_project(project);
  auto env = testing::service_env(project);
  testing::DaemonGuard guard(project, env);
  std::string root = fs::canonical(project.root).string();

  auto status = testing::run_varnoset({"daemon", "status", root}, env);
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_EQ(status.out, "no daemon serving " + root + "\n");

  auto start = testing::run_varnoset({"daemon", "start", root}, env);
  ASSERT_EQ(start.exit_code, 0) << start.err;
  EXPECT_TRUE(start.out.starts_with("daemon started for " + root + " (pid ")) << start.out;
  EXPECT_NE(start.out.find("Log: " + root + "/.varnoset-cache/daemon.log"), std::string::npos);

  auto again = testing::run_varnoset({"daemon", "start", root}, env);
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_TRUE(again.out.starts_with("a daemon is already serving " + root + " (pid ")) << again.out;

  status = testing::run_varnoset({"daemon", "status", root}, env);
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_NE(status.out.find("image cold (the first run imports the suite)"), std::string::npos)
      << status.out;

  // Twice: the second run is served by the warm pool the first one left behind.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // The counts the daemon sends for the header are those of the state file its run planned
    // with: none on the first run, which had no state file yet.
    const auto counts =
        daemon::learned_counts(daemon::load_persisted_state(daemon::state_file_path(root)));
    EXPECT_EQ(counts.durations == 0U, i == 0);
    auto run = testing::run_client({root}, env);
    EXPECT_EQ(run.exit_code, 1) << run.err;  // one test fails
    auto header = testing::header_of(run.err);
    ASSERT_TRUE(header.has_value()) << run.err;
    EXPECT_TRUE(header->ends_with(" via daemon")) << *header;
    EXPECT_EQ(testing::outcome_words(run.out), testing::full_run_words());
    if (i == 0) {
      EXPECT_EQ(header->find(" learned="), std::string::npos) << *header;
    } else {
      EXPECT_NE(header->find(std::to_string(counts.durations) + " durations via daemon"),
                std::string::npos)
          << *header;
    }
  }
  status = testing::run_varnoset({"daemon", "status", root}, env);
  EXPECT_NE(status.out.find("image warm"), std::string::npos) << status.out;
  // The client wants no touched files in its reply, but the daemon's state still records them as
  // each test's deps.
  const std::string test_file = "tests/test_outcomes.py";
  for (const char* name : {"::test_passes", "::test_fails", "::test_param_passes[1]"}) {
    SCOPED_TRACE(name);
    const auto deps = recorded_deps(project, test_file + name);
    EXPECT_NE(std::find(deps.begin(), deps.end(), test_file), deps.end());
  }

  // The same outcomes as a run in this process, whose workers send no touched files.
  auto in_process_env = env;
  in_process_env["VARNOSET_NO_DAEMON"] = "1";
  auto in_process = testing::run_client({root}, in_process_env);
  EXPECT_EQ(in_process.exit_code, 1);
  EXPECT_FALSE(testing::header_of(in_process.err).value_or("").ends_with(" via daemon"));
  EXPECT_EQ(testing::outcome_words(in_process.out), testing::full_run_words());
  // Its hints leave the daemon's records as they were.
  const auto deps = recorded_deps(project, test_file + "::test_passes");
  EXPECT_NE(std::find(deps.begin(), deps.end(), test_file), deps.end());

  auto stop = testing::run_varnoset({"daemon", "stop", root}, env);
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.out, "daemon for " + root + " stopped\n");
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(socket_of(project)); }));
  EXPECT_TRUE(testing::eventually([&] { return testing::processes_mentioning(root).empty(); }));
  status = testing::run_varnoset({"daemon", "status", root}, env);
  EXPECT_EQ(status.exit_code, 1);
}

TEST(DaemonServiceTest, ARelativeRootIsStartedAndFoundByItsCanonicalForm) {
  REQUIRE_SHIM();
  RunProject project;
  project.root = project.dir.path() / "later" / "project";
  project.tmp = project.dir.path() / "tmp";
  fs::create_directory(project.tmp);
  fs::create_directories(project.root);
  auto env = testing::service_env(project);
  testing::DaemonGuard guard(project, env);

  // Relative, with a ".." step: the daemon must get, and bind for, the canonical root.
  auto start =
      testing::run_varnoset({"daemon", "start", "later/../later/project"}, env, project.dir.path());
  ASSERT_EQ(start.exit_code, 0) << start.err << read_log(project);
  std::string root = fs::canonical(project.root).string();
  EXPECT_TRUE(start.out.starts_with("daemon started for " + root + " (pid ")) << start.out;
  auto status = testing::run_varnoset({"daemon", "status", root}, env);
  EXPECT_EQ(status.exit_code, 0) << status.out;
}

// Every file and directory under `dir`, to show that a command created nothing.
std::vector<fs::path> tree_of(const fs::path& dir) {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(DaemonControlTest, AMissingPathIsRefusedAndNothingIsCreated) {
  RunProject project;
  project.root = project.dir.path() / "later" / "project";
  project.tmp = project.dir.path() / "tmp";
  fs::create_directory(project.tmp);
  auto env = testing::service_env(project);
  fs::create_directory(project.dir.path() / "cache");
  const std::string missing = project.root.string();
  const std::string file = project.dir.write("a-file", "not a directory\n").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err_start;
  };
  const Case cases[] = {
      {"start, absolute",
       {"daemon", "start", missing},
       64,
       "",
       "error: no such project directory: " + missing + "\n\nusage:"},
      {"start, relative",
       {"daemon", "start", "later/project"},
       64,
       "",
       "error: no such project directory: later/project\n\nusage:"},
      {"start, a file",
       {"daemon", "start", file},
       64,
       "",
       "error: not a directory: " + file + "\n\nusage:"},
      {"status", {"daemon", "status", missing}, 1, "no daemon serving " + missing + "\n", ""},
      {"stop", {"daemon", "stop", missing}, 1, "no daemon serving " + missing + "\n", ""},
      {"run", {"run", missing}, 1, "", "error: collection failed: No such file or directory\n"},
      {"collect", {"collect", missing}, 1, "", "error: No such file or directory\n"},
  };
  auto before = tree_of(project.dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = testing::run_varnoset(c.args, env, project.dir.path());
    EXPECT_EQ(out.exit_code, c.exit_code) << out.err;
    EXPECT_EQ(out.out, c.out);
    EXPECT_TRUE(out.err.starts_with(c.err_start)) << out.err;
    EXPECT_EQ(tree_of(project.dir.path()), before);
  }
}

// Copies a built program to `to`, making its directories: the program must find its partner from
// where it really is (a link would resolve back to the build tree).
void install_program(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to);
}

TEST(DaemonServiceTest, TheReadmeCommandsWorkAsWrittenAndTheDaemonIsFound) {
  REQUIRE_SHIM();
  struct Case {
    const char* name;
    std::string client;              // where the client is, below the layout's top
    std::string daemon;              // where the daemon is
    std::vector<std::string> verbs;  // the README's commands, in its order
    bool daemon_on_path = false;     // the daemon's directory goes first on PATH
  };
  const std::vector<std::string> readme = {"daemon start", "run", "daemon status", "daemon stop"};
  const Case cases[] = {
      {"the build tree", "build/cli/varnoset", "build/daemon/varnoset-daemon", readme},
      {"beside the client",
       "bin/varnoset",
       "bin/varnoset-daemon",
       {"daemon start", "daemon status", "daemon stop"}},
      {"on PATH",
       "client/varnoset",
       "tools/varnoset-daemon",
       {"daemon start", "daemon status", "daemon stop"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunProject project;
    testing::make_run_project(project);
    auto env = testing::service_env(project);
    env.erase("VARNOSET_DAEMON_BIN");
    fs::path top = project.dir.path() / "layout";
    install_program(VARNOSET_CLIENT_BIN, top / c.client);
    install_program(VARNOSET_DAEMON_BIN, top / c.daemon);
    if (c.daemon_on_path) {
      const char* path = std::getenv("PATH");
      env["PATH"] = (top / c.daemon).parent_path().string() + ":" + (path ? path : "/usr/bin:/bin");
    }
    testing::DaemonGuard guard(project, env);
    std::string root = fs::canonical(project.root).string();

    for (const auto& verb : c.verbs) {
      SCOPED_TRACE(verb);
      // Started from the layout's top by the relative path, exactly as the README writes it.
      std::vector<std::string> args;
      if (verb.starts_with("daemon ")) {
        args = {"daemon", verb.substr(7), root};
      } else {
        args = {verb, root};
      }
      auto out = testing::run_command(testing::clean_argv(c.client, args, env, top));
      if (verb == "run") {
        EXPECT_EQ(out.exit_code, 1) << out.err;  // one test fails
        EXPECT_TRUE(testing::header_of(out.err).value_or("").ends_with(" via daemon")) << out.err;
        EXPECT_EQ(testing::outcome_words(out.out), testing::full_run_words());
      } else {
        EXPECT_EQ(out.exit_code, 0) << out.err << read_log(project);
      }
      if (verb == "daemon start") {
        EXPECT_TRUE(out.out.starts_with("daemon started for " + root + " (pid ")) << out.out;
      }
    }
    EXPECT_TRUE(testing::eventually([&] { return testing::processes_mentioning(root).empty(); }));
  }
}

TEST(DaemonServiceTest, AStaleSocketIsReplaced) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_run_project(project);
  auto env = testing::service_env(project);
  testing::DaemonGuard guard(project, env);
  fs::path socket = socket_of(project);
  ASSERT_EQ(::mkdir(socket.parent_path().c_str(), 0700), 0);
  {
    // A daemon that died without removing its socket leaves a file nobody listens on.
    auto listener = core::UnixListener::bind(socket);
    ASSERT_TRUE(listener.has_value());
  }
  ASSERT_TRUE(fs::exists(socket));
  std::string root = project.root.string();
  EXPECT_EQ(testing::run_varnoset({"daemon", "status", root}, env).exit_code, 1);
  auto start = testing::run_varnoset({"daemon", "start", root}, env);
  ASSERT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(testing::run_varnoset({"daemon", "status", root}, env).exit_code, 0);
}

// Starts racing for one project leave one daemon, which `daemon stop` stops: none is left
// serving a socket nobody can reach.
TEST(DaemonServiceTest, StartsAtOnceLeaveOneDaemonAndStopStopsIt) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_run_project(project);
  auto env = testing::service_env(project);
  testing::DaemonGuard guard(project, env);
  std::string root = fs::canonical(project.root).string();
  std::vector<std::future<testing::CommandOutput>> starts;
  for (int i = 0; i < 5; ++i) {
    starts.push_back(std::async(std::launch::async, [&] {
      return testing::run_varnoset({"daemon", "start", root}, env);
    }));
  }
  std::size_t started = 0;
  for (auto& start : starts) {
    auto out = start.get();
    EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
    if (out.out.starts_with("daemon started for " + root)) {
      ++started;
    } else {
      EXPECT_TRUE(out.out.starts_with("a daemon is already serving " + root)) << out.out;
    }
  }
  EXPECT_EQ(started, 1u);
  EXPECT_EQ(testing::processes_mentioning(root).size(), 1u) << "more than one daemon serves";

  auto stop = testing::run_varnoset({"daemon", "stop", root}, env);
  EXPECT_EQ(stop.exit_code, 0) << stop.out;
  EXPECT_TRUE(testing::eventually([&] { return testing::processes_mentioning(root).empty(); }))
      << "a daemon kept running after stop";
}

struct UnsafeDirectoryCase {
  const char* name;
  mode_t mode;
  bool foreign_owner;
};

TEST(DaemonServiceTest, AnUnsafeSocketDirectoryIsRefused) {
  REQUIRE_SHIM();
  const UnsafeDirectoryCase cases[] = {
      {"group-writable", 0770, false},
      {"world-writable", 0777, false},
      {"owned by another user", 0700, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign_owner && ::getuid() != 0) {
      continue;  // only root can give a directory away
    }
    RunProject project;
    testing::make_run_project(project);
    auto env = testing::service_env(project);
    testing::DaemonGuard guard(project, env);
    fs::path dir = socket_of(project).parent_path();
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    if (c.foreign_owner) {
      ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }
    auto start = testing::run_varnoset({"daemon", "start", project.root.string()}, env);
    EXPECT_EQ(start.exit_code, 1);
    // Named by start itself, with what is wrong, before any daemon is left to fail in its log.
    EXPECT_TRUE(start.err.starts_with("error: the socket directory " + dir.string() + " "))
        << start.err;
    EXPECT_FALSE(fs::exists(socket_of(project)));
  }
}

TEST(DaemonControlTest, VerbsCheckTheirArguments) {
  RunProject project;
  testing::make_run_project(project);
  auto env = testing::service_env(project);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err_start;
  };
  const std::string usage =
      "error: daemon takes a verb and a path: daemon start|status|stop <path>\n\nusage:";
  const Case cases[] = {
      {{"daemon"}, 64, usage},
      {{"daemon", "start"}, 64, usage},
      {{"daemon", "start", "a", "b"}, 64, usage},
      {{"daemon", "restart", "a"}, 64, "error: unknown daemon verb: restart\n\nusage:"},
      {{"daemon", "Start", "a"}, 64, "error: unknown daemon verb: Start\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    auto out = testing::run_varnoset(c.args, env);
    EXPECT_EQ(out.exit_code, c.exit_code);
    EXPECT_TRUE(out.err.starts_with(c.err_start)) << out.err;
    EXPECT_EQ(out.out, "");
  }
  auto stop = testing::run_varnoset({"daemon", "stop", project.root.string()}, env);
  EXPECT_EQ(stop.exit_code, 1);
  EXPECT_EQ(stop.out, "no daemon serving " + fs::canonical(project.root).string() + "\n");
}

TEST(DaemonControlTest, AProgramThatCannotStartIsReportedAfterTheLogIsCreated) {
  RunProject project;
  testing::make_run_project(project);
  auto env = testing::service_env(project);
  env["VARNOSET_DAEMON_BIN"] = (project.dir.path() / "no-such-daemon").string();
  auto start = testing::run_varnoset({"daemon", "start", project.root.string()}, env);
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_EQ(start.err,
            "error: cannot start " + env["VARNOSET_DAEMON_BIN"] + ": No such file or directory\n");
  EXPECT_TRUE(fs::exists(project.root / ".varnoset-cache" / "daemon.log"));
}

TEST(DaemonControlTest, TheLogIsNeverWrittenThroughALinkOutOfTheProject) {
  struct Case {
    const char* name;
    // Puts links in the project; `outside` is a directory beside it holding "precious.txt".
    std::function<void(const fs::path& root, const fs::path& outside)> prepare;
    std::string err_start;
    // Where the log was written (relative to the root), if anywhere.
    std::optional<std::string> log_written = std::nullopt;
  };
  const Case cases[] = {
      {"the log is a link to a file outside",
       [](const fs::path& root, const fs::path& outside) {
         fs::create_directory(root / ".varnoset-cache");
         fs::create_symlink(outside / "precious.txt", root / ".varnoset-cache" / "daemon.log");
       },
       "error: cannot open "},
      {"the log is a dangling link to a file outside",
       [](const fs::path& root, const fs::path& outside) {
         fs::create_directory(root / ".varnoset-cache");
         fs::create_symlink(outside / "new.txt", root / ".varnoset-cache" / "daemon.log");
       },
       "error: cannot open "},
      {"the cache directory is a link outside",
       [](const fs::path& root, const fs::path& outside) {
         fs::create_directory_symlink(outside, root / ".varnoset-cache");
       },
       "error: cannot open "},
      {"the cache directory is a dangling link outside",
       [](const fs::path& root, const fs::path& outside) {
         fs::create_directory_symlink(outside / "made", root / ".varnoset-cache");
       },
       "error: "},  // the directory cannot be made: "made" is never created outside
      {"the cache directory is a link inside the project",
       [](const fs::path& root, const fs::path&) {
         fs::create_directory(root / "real-cache");
         fs::create_directory_symlink("real-cache", root / ".varnoset-cache");
       },
       "error: the daemon ended (exit status: 3) before answering", "real-cache/daemon.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunProject project;
    testing::make_run_project(project);
    auto env = testing::service_env(project);
    // A stand-in daemon that only writes to its log and ends: enough to see where the log went.
    fs::path writer = project.dir.write("writer-daemon", "#!/bin/sh\necho written\nexit 3\n");
    fs::permissions(writer, fs::perms::owner_all);
    env["VARNOSET_DAEMON_BIN"] = writer.string();
    fs::path outside = project.dir.path() / "outside";
    fs::create_directory(outside);
    project.dir.write("outside/precious.txt", "precious\n");
    c.prepare(project.root, outside);

    auto start = testing::run_varnoset({"daemon", "start", project.root.string()}, env);
    EXPECT_EQ(start.exit_code, 1);
    EXPECT_TRUE(start.err.starts_with(c.err_start)) << start.err;
    EXPECT_EQ(testing::read_file(outside / "precious.txt"), "precious\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    if (c.log_written) {
      EXPECT_EQ(testing::read_file(project.root / *c.log_written), "written\n");
    }
  }
}

TEST(DaemonControlTest, ADaemonThatNeverAnswersIsNotLeftRunning) {
  RunProject project;
  testing::make_run_project(project);
  auto env = testing::service_env(project);
  // Starts and lives, but never listens: the client gives up after its 30 s.
  fs::path silent = project.dir.path() / "silent-daemon";
  {
    std::ofstream script(silent);
    script << "#!/bin/sh\nexec " << VARNOSET_TEST_PYTHON
           << " -c 'import time; time.sleep(600)' \"$@\"\n";
  }
  fs::permissions(silent, fs::perms::owner_all);
  env["VARNOSET_DAEMON_BIN"] = silent.string();
  std::string root = fs::canonical(project.root).string();
  auto start = testing::run_varnoset({"daemon", "start", root}, env);
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_TRUE(start.err.starts_with("error: the daemon did not answer on " +
                                    socket_of(project).string() + " within 30s — see " + root +
                                    "/.varnoset-cache/daemon.log"))
      << start.err;
  EXPECT_TRUE(testing::processes_mentioning(root).empty());
}

// Connects to the daemon's socket directly, sends one request and closes without reading.
void send_and_leave(const fs::path& socket, const daemon::RpcRequest& request) {
  auto stream = core::UnixStream::connect(socket);
  ASSERT_TRUE(stream.has_value());
  auto sent = core::send_frame(stream->fd(), daemon::encode_request(request));
  ASSERT_TRUE(sent.has_value());
}

TEST(DaemonServiceTest, AClientThatLeavesMidRequestLeavesTheDaemonServing) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_run_project(project);
  auto env = testing::service_env(project);
  testing::DaemonGuard guard(project, env);
  std::string root = project.root.string();
  ASSERT_EQ(testing::run_varnoset({"daemon", "start", root}, env).exit_code, 0);

  send_and_leave(socket_of(project), daemon::RpcRequest{daemon::RpcRequest::RunFull{}});
  // Answered once the abandoned run is over: the daemon is still there and warm. A status asked
  // while that run goes on may give up after its own short wait, so it is asked again.
  testing::CommandOutput status;
  EXPECT_TRUE(testing::eventually(
      [&] {
        status = testing::run_varnoset({"daemon", "status", root}, env);
        return status.exit_code == 0;
      },
      std::chrono::seconds(60)))
      << status.out << read_log(project);
  EXPECT_NE(status.out.find("image warm"), std::string::npos) << status.out;
  EXPECT_NE(read_log(project).find("varnoset: a client went away"), std::string::npos)
      << read_log(project);

  // A frame cut short is a client that left as well.
  {
    auto stream = core::UnixStream::connect(socket_of(project));
    ASSERT_TRUE(stream.has_value());
    const char partial[] = {10, 0, 0, 0, '{', '"'};
    ASSERT_TRUE(stream->send_all(partial, sizeof partial).has_value());
  }
  auto run = testing::run_client({root}, env);
  EXPECT_EQ(testing::outcome_words(run.out), testing::full_run_words()) << run.err;

  // Only the run's own workers ended with it; stopping ends the rest.
  ASSERT_EQ(testing::run_varnoset({"daemon", "stop", root}, env).exit_code, 0);
  EXPECT_TRUE(testing::eventually([&] { return testing::processes_mentioning(root).empty(); }));
}

// Everything the daemon sends on `stream` until it closes it (a read time limit keeps a daemon that
// never closes from hanging the test; it then fails).
std::string read_until_closed(core::UnixStream& stream) {
  timeval patience{60, 0};
  EXPECT_EQ(::setsockopt(stream.fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
  std::string got;
  char chunk[4096];
  for (;;) {
    auto n = stream.recv_some(chunk, sizeof chunk);
    if (!n) {
      ADD_FAILURE() << "the daemon did not close the connection: " << n.error().display();
      return got;
    }
    if (*n == 0) {
      return got;
    }
    got.append(chunk, *n);
  }
}

TEST(DaemonServiceTest, MalformedAndIdleClientsLeaveTheDaemonServingOthers) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_run_project(project);
  auto env = testing::service_env(project);
  testing::DaemonGuard guard(project, env);
  std::string root = project.root.string();
  ASSERT_EQ(testing::run_varnoset({"daemon", "start", root}, env).exit_code, 0);

  // Connected and silent for the whole test: nobody waits for it.
  auto idle = core::UnixStream::connect(socket_of(project));
  ASSERT_TRUE(idle.has_value());

  {
    // A well-framed body naming no method is answered with an error, and the connection closed.
    auto stream = core::UnixStream::connect(socket_of(project));
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE(core::send_frame(stream->fd(), "{\"method\":\"Health\"}").has_value());
    std::string got = read_until_closed(*stream);
    ASSERT_GE(got.size(), 4u);
    EXPECT_TRUE(got.substr(4).starts_with(
        "{\"status\":\"error\",\"data\":{\"message\":\"bad request: unknown variant `Health`"))
        << got;
  }
  {
    // A frame announcing far too much is closed before its body is read.
    auto stream = core::UnixStream::connect(socket_of(project));
    ASSERT_TRUE(stream.has_value());
    const char huge[] = {'\xff', '\xff', '\xff', '\x7f', '{'};
    ASSERT_TRUE(stream->send_all(huge, sizeof huge).has_value());
    EXPECT_EQ(read_until_closed(*stream), "");
  }
  auto status = testing::run_varnoset({"daemon", "status", root}, env);
  EXPECT_EQ(status.exit_code, 0) << status.out << read_log(project);
  auto run = testing::run_client({root}, env);
  EXPECT_TRUE(testing::header_of(run.err).value_or("").ends_with(" via daemon")) << run.err;
  EXPECT_EQ(testing::outcome_words(run.out), testing::full_run_words());

  std::string log = read_log(project);
  EXPECT_NE(log.find("varnoset: answered a malformed request with an error — unknown variant "
                     "`Health`"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("varnoset: closed a connection whose request announces 2147483647 bytes"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("serve error"), std::string::npos) << log;
}

void append(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

TEST(DaemonServiceTest, WatchRerunsOnAnEditAndIgnoresReads) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_run_project(project);
  auto env = testing::service_env(project);
  std::string root = project.root.string();
  testing::BackgroundProgram watch(testing::clean_argv(VARNOSET_DAEMON_BIN, {"watch", root}, env),
                                   project.dir.path() / "watch.err");

  // Ready once a change is reported; until then, keep changing a marker file.
  std::string marker = root + "/notes.txt";
  bool ready = false;
  for (int attempt = 0; attempt < 60 && !ready; ++attempt) {
    append(marker, "x");
    auto line = watch.next_line(1s);
    ready = line.has_value() && *line == marker + ": Idle";
  }
  ASSERT_TRUE(ready) << testing::read_file(project.dir.path() / "watch.err");

  // Reads its lines until `expected`; none of them may name `never`.
  auto lines_until = [&](const std::string& expected, const std::vector<std::string>& never) {
    for (;;) {
      auto line = watch.next_line(120s);
      if (!line) {
        return false;
      }
      for (const auto& name : never) {
        EXPECT_FALSE(line->starts_with(name + ":")) << *line;
      }
      if (*line == expected) {
        return true;
      }
    }
  };
  std::string source = root + "/tests/test_outcomes.py";
  std::string state = root + "/.varnoset-state.json";

  EXPECT_FALSE(testing::read_file(source).empty());
  append(root + "/second.txt", "x");
  EXPECT_TRUE(lines_until(root + "/second.txt: Idle", {source}));

  append(source, "\n# edited\n");
  EXPECT_TRUE(
      lines_until(source + ": Ran(" + std::to_string(testing::full_run_words().size()) + ")", {}));
  // The run wrote the state file; that is the daemon's own doing and starts nothing.
  append(root + "/third.txt", "x");
  EXPECT_TRUE(lines_until(root + "/third.txt: Idle", {state, source}));

  append(root + "/pytest.ini", "\n");
  EXPECT_TRUE(lines_until(
      root + "/pytest.ini: Recycled(" + std::to_string(testing::full_run_words().size()) + ")",
      {state}));

  // Ctrl-C ends the watch and, with it, every process it started.
  watch.signal_group(SIGINT);
  EXPECT_TRUE(watch.wait_exit(60s).has_value());
  EXPECT_TRUE(testing::eventually([&] { return testing::processes_mentioning(root).empty(); }));
}

}  // namespace
}  // namespace varnoset
