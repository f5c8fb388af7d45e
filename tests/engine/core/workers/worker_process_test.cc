/*
 * Tests the worker-process layer: the command line built for each WorkerKind, spawning a Python
 * worker, reading its first frame, bounding the wait for readiness, tearing the child down, and
 * locating the interpreter and shim. Most tests launch fake_worker.py with a TempDir as root. They
 * write a "mode" file into that root to choose how the fake behaves, and they read back the
 * starts.log it leaves there. A frame is a four-byte little-endian length followed by the body,
 * and the tests both read and write frames by hand. Teardown waits for the child to see end of
 * input on stdin, so a test that takes the pipes must close the write end itself.
 */
#include "engine/core/workers/worker_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/env_scope.h"
#include "tests/support/temp_dir.h"

namespace varnoset::core {
namespace {

using namespace std::chrono_literals;
using varnoset::testing::EnvScope;
using varnoset::testing::TempDir;

// Upper bound for waits that must not hang the suite; a worker that never exits makes wait_for
// return empty instead of blocking.
constexpr auto kPatience = 30s;
// VARNOSET_SOURCE_DIR is a string literal from the build, joined to the relative path at compile
// time.
constexpr const char* kFakeWorker = VARNOSET_SOURCE_DIR "/tests/support/fake_worker.py";

// Interpreter, fake script and root, in that order; the argv the fake logs begins at the root, so
// the interpreter and script never appear in starts.log.
WorkerLaunch fake_launch(const TempDir& dir) {
  return worker_launch_new(VARNOSET_TEST_PYTHON, kFakeWorker, dir.path().string());
}

// The lines of ROOT/starts.log written by the fake worker, parsed.
std::vector<nlohmann::json> starts(const TempDir& dir) {
  std::vector<nlohmann::json> out;
  std::string text = varnoset::testing::read_file(dir.path() / "starts.log");
  std::size_t start = 0;
  // Splits on '\n': an empty file gives no entries, and a last line without a newline is dropped.
  // Every complete line must be valid JSON, or parse throws.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
  }
  return out;
}

// One frame body read straight from a descriptor; nothing at end of stream.
std::optional<std::string> read_raw_frame(int fd) {
  // Loops until n bytes arrive, retrying on EINTR; any error, or a read of 0 at end of stream,
  // gives false even after part of the data has come.
  auto read_exact = [fd](char* p, std::size_t n) {
    while (n > 0) {
      ssize_t got = ::read(fd, p, n);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        return false;
      }
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  };
  unsigned char header[4];
  if (!read_exact(reinterpret_cast<char*>(header), 4)) {
    return std::nullopt;
  }
  // Little-endian: bytes 44, 1, 0, 0 give 44 + 1*256 = 300. The top byte is widened to uint32
  // before the 24-bit shift so the shift is done unsigned.
  std::uint32_t len =
      header[0] | (header[1] << 8) | (header[2] << 16) | (std::uint32_t{header[3]} << 24);
  // A zero length gives an empty body; read_exact then returns true without reading.
  std::string body(len, '\0');
  if (!read_exact(body.data(), len)) {
    return std::nullopt;
  }
  return body;
}

// Mode 0755 lets the shell scripts run both directly and through a PATH lookup.
void write_executable(const TempDir& dir, const std::string& name, const std::string& script) {
  auto path = dir.write(name, script);
  ::chmod(path.c_str(), 0755);
}

// Each case lists only what follows the root. The no-fork worker always adds --restore, and a
// modules path becomes "--modules PATH" after the kind's own flags.
TEST(WorkerKindTest, CommandLines) {
  const WorkerLaunch launch = worker_launch_new("py", "shim.py", "/root");
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    WorkerKind kind;
    std::optional<std::string_view> modules;
    V want_after_root;
  };
  const Case cases[] = {
      {"wellspring", WorkerKind::wellspring(false), std::nullopt, V{}},
      {"wellspring restore", WorkerKind::wellspring(true), std::nullopt, V{"--restore"}},
      {"no-fork worker", WorkerKind::no_fork_worker(), std::nullopt, V{"--no-fork", "--restore"}},
      {"subinterp without size", WorkerKind::subinterp_pool(std::nullopt), std::nullopt,
       V{"--subinterp"}},
      {"subinterp size 4", WorkerKind::subinterp_pool(4), std::nullopt,
       V{"--subinterp", "--pool-size", "4"}},
      {"warm pool parent", WorkerKind::warm_pool_parent(false), std::nullopt,
       V{"--pool", "0", "--connect", "-"}},
      {"warm pool parent restore modules", WorkerKind::warm_pool_parent(true), "/tmp/m.txt",
       V{"--pool", "0", "--connect", "-", "--restore", "--modules", "/tmp/m.txt"}},
      {"probe", WorkerKind::probe(), std::nullopt, V{"--probe"}},
      {"probe modules", WorkerKind::probe(), "m", V{"--probe", "--modules", "m"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every command line starts with the interpreter, the script and the root.
    V want = {"py", "shim.py", "/root"};
    want.insert(want.end(), c.want_after_root.begin(), c.want_after_root.end());
    EXPECT_EQ(worker_command_line(c.kind, launch, c.modules), want);
  }
}

TEST(WorkerKindTest, DisplayNames) {
  struct Case {
    WorkerKind kind;
    std::string want;
  };
  const Case cases[] = {
      {WorkerKind::wellspring(true), "wellspring"},
      {WorkerKind::no_fork_worker(), "no-fork worker"},
      {WorkerKind::subinterp_pool(2), "sub-interpreter pool"},
      {WorkerKind::warm_pool_parent(true), "warm pool parent"},
      {WorkerKind::probe(), "probe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(std::string(c.kind.display_name()), c.want);
  }
}

// The interpreter path does not exist, so the spawn fails with kind Launch, and the message joins
// the kind's display name, the path and the system's error text.
TEST(WorkerProcessTest, LaunchFailureNamesTheKind) {
  TempDir dir;
  auto launch =
      worker_launch_new(dir.path().string() + "/no-such-python", kFakeWorker, dir.path().string());
  auto worker = spawn_worker_process(WorkerKind::warm_pool_parent(true), launch, std::nullopt);
  ASSERT_FALSE(worker.has_value());
  EXPECT_EQ(worker.error().kind(), WorkerError::Kind::Launch);
  // errno alone does not say what was missing: the interpreter is named.
  EXPECT_EQ(worker.error().display(),
            "failed to launch the warm pool parent: " + dir.path().string() +
                "/no-such-python: No such file or directory");
}

// OMP_NUM_THREADS is set to 8 and MKL_NUM_THREADS is unset, so a result of 1 for all three shows
// the child's values are forced rather than inherited.
TEST(WorkerProcessTest, WorkerGetsItsCommandLineAndOneThreadPerLibrary) {
  TempDir dir;
  EnvScope env;
  env.set("OMP_NUM_THREADS", "8");
  env.unset("MKL_NUM_THREADS");
  {
    auto worker =
        spawn_worker_process(WorkerKind::no_fork_worker(), fake_launch(dir), "/tmp/mods.txt");
    ASSERT_TRUE(worker.has_value()) << worker.error().display();
    // The first frame on stdout is the ready frame: JSON holding ready true and the child's pid.
    auto ready = read_raw_frame(worker->stdout_reader().fd());
    ASSERT_TRUE(ready.has_value());
    auto frame = nlohmann::json::parse(*ready);
    EXPECT_EQ(frame["ready"], true);
    EXPECT_EQ(frame["pid"], worker->pid());
  }
  auto log = starts(dir);
  ASSERT_EQ(log.size(), 1u);
  // The third argument to spawn_worker_process becomes "--modules /tmp/mods.txt" after the kind's
  // flags.
  EXPECT_EQ(log[0]["argv"], nlohmann::json({dir.path().string(), "--no-fork", "--restore",
                                            "--modules", "/tmp/mods.txt"}));
  // The whole recorded env object must equal exactly these three entries.
  EXPECT_EQ(log[0]["env"], nlohmann::json({{"OPENBLAS_NUM_THREADS", "1"},
                                           {"OMP_NUM_THREADS", "1"},
                                           {"MKL_NUM_THREADS", "1"}}));
}

TEST(WorkerProcessTest, TeardownClosesStdinAndReaps) {
  TempDir dir;
  auto worker = spawn_worker_process(WorkerKind::wellspring(false), fake_launch(dir), std::nullopt);
  ASSERT_TRUE(worker.has_value());
  worker->shutdown_worker_child();
  auto status = worker->child().wait();
  ASSERT_TRUE(status.has_value());
  // Exit code 0 shows that the first teardown closed stdin rather than killing the child.
  EXPECT_EQ(status->code(), 0);     // it saw end of input and left on its own
  worker->shutdown_worker_child();  // a second teardown does nothing
}

// The request is framed like read_raw_frame expects, and the ready frame is read first. mark_kill
// before shutdown makes the teardown send SIGKILL, so wait reports that signal rather than an exit
// code.
TEST(WorkerProcessTest, TeardownOfAWorkerMarkedLostKillsItFirst) {
  TempDir dir;
  auto worker = spawn_worker_process(WorkerKind::wellspring(false), fake_launch(dir), std::nullopt);
  ASSERT_TRUE(worker.has_value());
  ASSERT_TRUE(read_raw_frame(worker->stdout_reader().fd()).has_value());
  // A test that never ends: without the kill the teardown would wait for ever.
  std::string request = R"({"node_id":"t.py::test_hang","style":"function","deadline_ms":1})";
  // Length bytes least significant first: a length of 300 is sent as 44, 1, 0, 0.
  std::uint32_t len = static_cast<std::uint32_t>(request.size());
  unsigned char header[4] = {static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8),
                             static_cast<unsigned char>(len >> 16),
                             static_cast<unsigned char>(len >> 24)};
  ASSERT_TRUE(write_all(worker->stdin_fd().get(), header, 4).has_value());
  ASSERT_TRUE(write_all(worker->stdin_fd().get(), request.data(), request.size()).has_value());
  worker->mark_kill();
  worker->shutdown_worker_child();
  auto status = worker->child().wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal(), SIGKILL);
}

// await_worker_ready returns the pid as uint32 on success and leaves stdin and stdout with the
// WorkerProcess. On failure its message carries the kind's display name, or the body of a frame
// that is not a ready frame.
TEST(WorkerProcessTest, AwaitWorkerReadyReadsTheFirstFrameDirectly) {
  struct Case {
    const char* name;
    const char* mode;
    std::string error;  // empty: a ready frame with the worker's pid
  };
  const Case cases[] = {
      {"ready", "normal", ""},
      {"exits at once", "exit_before_ready",
       "the probe exited before it was ready \u2014 the Python traceback above says why"},
      {"not a ready frame", "bad_ready", R"(shim failed to warm: {"ready":false,"why":"fake"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("mode", c.mode);
    auto worker = spawn_worker_process(WorkerKind::probe(), fake_launch(dir), std::nullopt);
    ASSERT_TRUE(worker.has_value());
    auto ready = worker->await_worker_ready();
    if (c.error.empty()) {
      ASSERT_TRUE(ready.has_value()) << ready.error().display();
      EXPECT_EQ(*ready, static_cast<std::uint32_t>(worker->pid()));
      EXPECT_TRUE(worker->stdin_fd());  // kept for the caller
      EXPECT_TRUE(worker->stdout_reader());
    } else {
      ASSERT_FALSE(ready.has_value());
      EXPECT_EQ(ready.error().display(), c.error);
    }
    // Only when the child exits early has the await already reaped it, and the fake's exit code 3
    // is kept for wait().
    if (std::string(c.mode) == "exit_before_ready") {
      EXPECT_TRUE(worker->child().reaped());
      EXPECT_EQ(worker->child().wait()->code(), 3);
    }
  }
}

// first_frame bounds the wait for the first frame; silence bounds each later gap. A 300 ms bound
// appears as "0s" in the messages, so whole seconds are printed.
TEST(WorkerProcessTest, TheWaitForReadinessBoundsEachSilenceAndNamesTheInterpreter) {
  struct Case {
    const char* mode;
    std::string error;  // empty: ready
  };
  const std::string python = VARNOSET_TEST_PYTHON;
  const Case cases[] = {
      {"progress_then_ready", ""},
      {"silent", "the warm pool parent started with " + python +
                     " sent nothing within 0s: it does not run varnoset's worker script (is "
                     "VARNOSET_PYTHON a Python interpreter?)"},
      {"stuck_importing", "the warm pool parent (" + python +
                              ") was still importing tests/test_stuck.py after 0s without a sign "
                              "of progress, so it was stopped rather than waited on indefinitely"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    dir.write("mode", c.mode);
    auto launch = fake_launch(dir);
    auto worker = spawn_worker_process(WorkerKind::warm_pool_parent(true), launch, std::nullopt);
    ASSERT_TRUE(worker.has_value());
    // The defaults come from the launch; the fields set below override them for the test.
    ReadyWait wait = ready_wait_for(launch, /*say_progress=*/false);
    // Long enough for the fake to start on a busy machine; far below a real worker's limits.
    wait.first_frame = std::chrono::milliseconds(c.error.empty() ? 30000 : 300);
    wait.silence = std::chrono::milliseconds(300);
    // stuck_importing sends progress in time, so it gets the long first-frame bound and only the
    // 300 ms silence bound can end its wait.
    if (std::string(c.mode) == "stuck_importing") {
      wait.first_frame = std::chrono::milliseconds(30000);
    }
    auto ready = worker->await_worker_ready(nullptr, nullptr, &wait);
    if (c.error.empty()) {
      ASSERT_TRUE(ready.has_value()) << ready.error().display();
      EXPECT_EQ(*ready, static_cast<std::uint32_t>(worker->pid()));
    } else {
      ASSERT_FALSE(ready.has_value());
      EXPECT_EQ(ready.error().display(), c.error);
      // Given up on, it is killed rather than waited for by its teardown.
      EXPECT_TRUE(worker->kill_marked());
      worker->shutdown_worker_child();
      EXPECT_TRUE(worker->child().reaped());
    }
  }
}

// The same first-frame bound holds when the caller takes stdout itself, wraps it in a frame reader
// and calls await_ready_frame with the display name passed in.
TEST(WorkerProcessTest, AWorkerSilentThroughItsPipeIsGivenUpOnWithinItsBound) {
  TempDir dir;
  dir.write("mode", "silent");
  auto launch = fake_launch(dir);
  auto worker = spawn_worker_process(WorkerKind::wellspring(false), launch, std::nullopt);
  ASSERT_TRUE(worker.has_value());
  // first is the stdin write end and second the stdout input; after this the WorkerProcess no
  // longer holds either.
  auto pipes = worker->take_worker_stdout();
  ASSERT_TRUE(pipes.has_value());
  auto reader = spawn_frame_reader(std::move(pipes->second), "varnoset-reader");
  ASSERT_TRUE(reader.has_value());
  // The reader, two empty optionals and the stdin descriptor, in the order WorkerPipe's fields
  // take them.
  WorkerPipe pipe{std::move(*reader), std::nullopt, std::nullopt, std::move(pipes->first)};
  ReadyWait wait = ready_wait_for(launch, /*say_progress=*/false);
  wait.first_frame = std::chrono::milliseconds(300);
  auto ready = await_ready_frame(pipe, nullptr, &wait, "wellspring");
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error().display(),
            "the wellspring started with " + std::string(VARNOSET_TEST_PYTHON) +
                " sent nothing within 0s: it does not run varnoset's worker script (is "
                "VARNOSET_PYTHON a Python interpreter?)");
  // Marked before the pipe is dropped so the silent child is killed rather than waited on.
  worker->mark_kill();
  drop_worker_pipe(pipe);
}

// Taking the pipes once leaves the worker treated as shut down: a second take and
// await_worker_ready both report "already shut down".
TEST(WorkerProcessTest, PipesAreTakenOnce) {
  TempDir dir;
  auto worker = spawn_worker_process(WorkerKind::wellspring(false), fake_launch(dir), std::nullopt);
  ASSERT_TRUE(worker.has_value());
  auto pipes = worker->take_worker_stdout();
  ASSERT_TRUE(pipes.has_value());
  EXPECT_TRUE(pipes->first);
  ASSERT_TRUE(pipes->second);
  // Reading the ready frame through the taken descriptor shows the pipe still reaches the child.
  EXPECT_TRUE(read_raw_frame(pipes->second.fd()).has_value());
  auto again = worker->take_worker_stdout();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "wellspring already shut down");
  auto ready = worker->await_worker_ready();
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error().display(), "wellspring already shut down");
  pipes->first.reset();  // end of input: the teardown's wait then returns
}

// Lanes start workers concurrently; a write end leaked into the other worker would keep this one
// from ever seeing end of input, and its teardown would hang.
TEST(WorkerProcessTest, WorkersStartedFromTwoThreadsBothExitWhenTheirStdinCloses) {
  // Each thread writes only its own index, and every thread is joined before any slot is read.
  TempDir dirs[2];
  std::optional<WorkerProcess> workers[2];
  std::thread starters[2];
  for (int i = 0; i < 2; ++i) {
    starters[i] = std::thread([&, i] {
      auto w =
          spawn_worker_process(WorkerKind::wellspring(false), fake_launch(dirs[i]), std::nullopt);
      if (w) {
        workers[i].emplace(std::move(*w));
      }
    });
  }
  for (auto& t : starters) {
    t.join();
  }
  ASSERT_TRUE(workers[0] && workers[1]);
  // Ownership of each worker's stdin and stdout moves here, so closing first below is the only end
  // of input the child gets.
  std::pair<UniqueFd, FrameInput> pipes[2];
  for (int i = 0; i < 2; ++i) {
    auto p = workers[i]->take_worker_stdout();
    ASSERT_TRUE(p.has_value());
    pipes[i] = std::move(*p);
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    pipes[i].first.reset();
    // The outer optional is whether the wait worked; the inner one is whether the child exited
    // within kPatience.
    auto status = workers[i]->child().wait_for(kPatience);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(status->has_value()) << "worker " << i << " did not see end of input";
    EXPECT_EQ((*status)->code(), 0);
  }
}

// VARNOSET_PYTHON is returned unchanged, even when it is empty or contains a space.
TEST(FindPythonTest, VariableIsTakenAsGiven) {
  for (std::string value : {"/nonexistent/python-for-varnoset", "", "py thon"}) {
    SCOPED_TRACE(value);
    EnvScope env;
    env.set("VARNOSET_PYTHON", value);
    // No version probe runs: an empty PATH would make it fail.
    env.set("PATH", "");
    EXPECT_EQ(find_python(), value);
  }
}

// Without VARNOSET_PYTHON, python3 and then python are run from PATH, and the first to exit 0
// wins. When neither succeeds, "python3" is returned.
TEST(FindPythonTest, ProbesPython3ThenPython) {
  struct Case {
    const char* name;
    int python3_status;  // -1: not on PATH
    int python_status;
    std::string want;
  };
  const Case cases[] = {
      {"python3 answers", 0, 0, "python3"},
      {"only python answers", 1, 0, "python"},
      {"python3 missing, python answers", -1, 0, "python"},
      {"neither answers", 1, 2, "python3"},
      {"neither exists", -1, -1, "python3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir bin;
    // A status of -1 writes no script, so the name is not found on PATH.
    if (c.python3_status >= 0) {
      write_executable(bin, "python3",
                       "#!/bin/sh\nexit " + std::to_string(c.python3_status) + "\n");
    }
    if (c.python_status >= 0) {
      write_executable(bin, "python", "#!/bin/sh\nexit " + std::to_string(c.python_status) + "\n");
    }
    EnvScope env;
    env.unset("VARNOSET_PYTHON");
    env.set("PATH", bin.path().string());
    EXPECT_EQ(find_python(), c.want);
  }
}

// VARNOSET_SHIM is returned as given; neither it nor the interpreter is checked.
TEST(FindShimTest, VariableIsTakenWithoutAnExistenceCheck) {
  EnvScope env;
  env.set("VARNOSET_SHIM", "/nonexistent/shim.py");
  auto shim = find_shim("/nonexistent/python");
  ASSERT_TRUE(shim.has_value());
  EXPECT_EQ(*shim, "/nonexistent/shim.py");
}

// Without VARNOSET_SHIM the given interpreter is asked, here with PYTHONPATH set to a site that
// has varnoset/_shim/shim.py and the _varnoset_worker package beside it.
TEST(FindShimTest, BundledShimBesideTheInstalledPackage) {
  TempDir site;
  site.write("varnoset/__init__.py", "");
  auto shim = site.write("varnoset/_shim/shim.py", "");
  site.write("varnoset/_shim/_varnoset_worker/__init__.py", "");
  EnvScope env;
  env.unset("VARNOSET_SHIM");
  env.set("PYTHONPATH", site.path().string());
  auto found = find_shim(VARNOSET_TEST_PYTHON);
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_EQ(*found, shim.string());
}

// Each fake interpreter is a shell script whose output stands for the answer. Surrounding
// whitespace is trimmed, the path must exist, and a non-zero exit is refused even with a valid
// path. All these failures share one message.
TEST(FindShimTest, AnswersThatAreNotAnExistingPathFail) {
  TempDir dir;
  auto existing = dir.write("real/shim.py", "");
  // The package beside the script is needed too; without it the script counts as an older one.
  dir.write("real/_varnoset_worker/__init__.py", "");
  struct Case {
    const char* name;
    std::string script;
    bool ok;
  };
  const Case cases[] = {
      {"whitespace only", "#!/bin/sh\nprintf '  \\n\\t '\n", false},
      {"missing path", "#!/bin/sh\nprintf '/nonexistent/varnoset/shim.py'\n", false},
      {"non-zero status", "#!/bin/sh\nprintf '" + existing.string() + "'\nexit 1\n", false},
      {"nothing printed", "#!/bin/sh\n", false},
      {"padded existing path", "#!/bin/sh\nprintf '\\n  " + existing.string() + " \\n'\n", true},
  };
  EnvScope env;
  env.unset("VARNOSET_SHIM");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir bin;
    write_executable(bin, "python", c.script);
    auto found = find_shim((bin.path() / "python").string());
    if (c.ok) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, existing.string());
    } else {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(
          found.error().display(),
          "VARNOSET_SHIM not set and no bundled shim found \u2014 `pip install varnoset` into this "
          "interpreter, or point VARNOSET_SHIM at py-shim/shim.py");
    }
  }
  // An interpreter that cannot be run also gives an error.
  auto missing = find_shim((dir.path() / "no-python").string());
  EXPECT_FALSE(missing.has_value());
}

// shim.py is present but has no _varnoset_worker package beside it, so it is refused with a
// message naming its path.
TEST(FindShimTest, AnInstalledScriptWithoutItsPackageIsAnOlderOneAndRefused) {
  TempDir site;
  site.write("varnoset/__init__.py", "");
  auto shim = site.write("varnoset/_shim/shim.py", "");
  EnvScope env;
  env.unset("VARNOSET_SHIM");
  env.set("PYTHONPATH", site.path().string());
  auto found = find_shim(VARNOSET_TEST_PYTHON);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(
      found.error().display(),
      "the worker script at " + shim.string() +
          " is from an older varnoset \u2014 install ./py-shim into this interpreter again, or "
          "point VARNOSET_SHIM at py-shim/shim.py");
}

}  // namespace
}  // namespace varnoset::core
