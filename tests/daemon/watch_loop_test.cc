/*
 * Tests the daemon's watch loop: path filtering, classification and the cycle runner.
 * watch_filter_insert adds a reported path to a PendingSet unless it is editor litter,
 * version-control or bytecode data, or one of the daemon's own writes, which are described by
 * OwnWrites. classify_watch_path then decides whether a path triggers a full run, a recycle or
 * nothing. run_watch_cycles drains a ChangeChannel, sends one request per kept path through a
 * handler, and prints each path with its outcome in the form fmt_watch_outcome gives.
 */
#include "daemon/watch_loop.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace varnoset::daemon {
namespace {

namespace fs = std::filesystem;

// Every filter and loop test uses paths under this root, and the loop tests also pass it as the
// watch root.
const fs::path kRoot = "/work/proj";

// Own-write set for kRoot: the outcome cache directory lies inside the root, while the temp dir
// "/tmp" lies outside it.
OwnWrites own_of_root() {
  return own_writes_of(kRoot, std::string("/work/proj/.cache/outcomes"), "/tmp");
}

TEST(WatchFilter, KeepsSourcesAndDropsLitterVcsBytecodeAndOwnWrites) {
  struct Case {
    const char* path;
    bool kept;
  };
  // Directory names are matched as whole components: ".git" is dropped but ".github" is kept. The
  // state file counts only at the root and only with its exact name or a ".tmp-" or ".lock"
  // suffix, so "sub/.varnoset-state.json" and ".varnoset-state.jsonx" are kept. Only the
  // configured cache directory is excluded, so ".cache/other.py" is kept, and a "./" component
  // does not hide an own write.
  const Case cases[] = {
      {"/work/proj/pkg/mod.py", true},
      {"/work/proj/README.md", true},
      {"/work/proj/.py", true},
      {"/work/proj/pkg/mod.py~", false},
      {"/work/proj/pkg/.mod.py.swp", false},
      {"/work/proj/.swp", false},
      {"/work/proj/pkg/.#mod.py", false},
      {"/work/proj/__pycache__x", false},
      {"/work/proj/pkg/__pycache__/mod.cpython-311.pyc", false},
      {"/work/proj/.git/index", false},
      {"/work/proj/.github/workflow.yml", true},
      {"/work/proj/..", false},
      {"/", false},
      {"/work/proj/\xff.py", false},
      // The daemon's own writes.
      {"/work/proj/.varnoset-state.json", false},
      {"/work/proj/.varnoset-state.json.tmp-41-0", false},
      {"/work/proj/.varnoset-state.jsonx", true},
      {"/work/proj/.varnoset-state.json.lock", false},
      {"/work/proj/./.varnoset-subinterp.json", false},
      {"/work/proj/.varnoset-cache/daemon.log", false},
      {"/work/proj/.cache/outcomes/ab/cd.json", false},
      {"/work/proj/.cache/other.py", true},
      {"/work/proj/sub/.varnoset-state.json", true},
  };
  OwnWrites own = own_of_root();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A fresh set for each case makes its size, 1 or 0, show whether this path alone was inserted,
    // and it must agree with the return value.
    PendingSet pending;
    EXPECT_EQ(watch_filter_insert(pending, c.path, own), c.kept);
    EXPECT_EQ(pending.size(), c.kept ? 1u : 0u);
  }
}

TEST(WatchFilter, ASetHoldsEachPathOnceInComponentOrder) {
  PendingSet pending;
  OwnWrites own = own_of_root();
  // "/work/proj/b.py" is offered twice but may appear only once.
  for (const char* path : {"/work/proj/b.py", "/work/proj/a/z.py", "/work/proj/b.py",
                           "/work/proj/a.py", "/work/proj/README.md"}) {
    watch_filter_insert(pending, path, own);
  }
  std::vector<std::string> order;
  for (const auto& path : pending) {
    order.push_back(path.string());
  }
  // fs::path compares component by component, so the component "a" of "a/z.py" sorts before
  // "a.py". A plain string compare would put "a.py" first, because '.' is below '/'. "README.md"
  // leads because 'R' is below 'a'.
  EXPECT_EQ(order, (std::vector<std::string>{"/work/proj/README.md", "/work/proj/a/z.py",
                                             "/work/proj/a.py", "/work/proj/b.py"}));
}

TEST(OwnWrites, FindsCacheAndTempDirsBelowTheRootUnderAnySpelling) {
  testing::TempDir dir;
  fs::path real = dir.path() / "real";
  fs::create_directories(real / "cache");
  fs::create_directory_symlink(real, dir.path() / "link");
  // The watch reports paths under the link; the cache is named through the real directory.
  OwnWrites own = own_writes_of(dir.path() / "link", (real / "cache").string(), real);
  PendingSet pending;
  EXPECT_FALSE(watch_filter_insert(pending, dir.path() / "link" / "cache" / "x.py", own));
  // A temp dir that is the root itself would hide every change, so it is not counted.
  EXPECT_TRUE(watch_filter_insert(pending, dir.path() / "link" / "mod.py", own));
}

TEST(ClassifyWatchPath, ConfigAndExtensionsRecyclePythonRunsTheRestIsIdle) {
  struct Case {
    const char* path;
    WatchAction action;
  };
  // Matching is case-sensitive: "mod.PY" is ignored and "Conftest.py" runs as plain source. A bare
  // ".py" has no stem and is ignored. Any file ending in ".so", including tagged names, causes a
  // recycle.
  const Case cases[] = {
      {"/p/pkg/mod.py", WatchAction::RunFull},
      {"/p/conftest.py", WatchAction::Recycle},
      {"/p/sub/conftest.py", WatchAction::Recycle},
      {"/p/setup.py", WatchAction::Recycle},
      {"/p/pyproject.toml", WatchAction::Recycle},
      {"/p/tox.ini", WatchAction::Recycle},
      {"/p/setup.cfg", WatchAction::Recycle},
      {"/p/pytest.ini", WatchAction::Recycle},
      {"/p/ext.so", WatchAction::Recycle},
      {"/p/ext.cpython-311-x86_64-linux-gnu.so", WatchAction::Recycle},
      {"/p/ext.pyd", WatchAction::Recycle},
      {"/p/ext.dylib", WatchAction::Recycle},
      {"/p/README.md", WatchAction::None},
      {"/p/.py", WatchAction::None},
      {"/p/mod.PY", WatchAction::None},
      {"/p/Conftest.py", WatchAction::RunFull},
      {"/p/mod.py.orig", WatchAction::None},
      {"/p/Makefile", WatchAction::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(classify_watch_path(c.path), c.action);
  }
}

TEST(WatchOutcome, DebugForms) {
  // Idle is printed without a count; the other kinds show their result count in parentheses.
  EXPECT_EQ(fmt_watch_outcome({WatchOutcome::Kind::Idle, 0}), "Idle");
  EXPECT_EQ(fmt_watch_outcome({WatchOutcome::Kind::Ran, 12}), "Ran(12)");
  EXPECT_EQ(fmt_watch_outcome({WatchOutcome::Kind::Recycled, 3}), "Recycled(3)");
}

TEST(ReplyResultCount, CountsRanAndRanFullOnly) {
  // Only Ran and RanFull replies carry results; an error or a health reply counts as zero.
  EXPECT_EQ(reply_result_count(RpcResponse{RpcResponse::Ran{{RpcResult{}, RpcResult{}}}}), 2u);
  EXPECT_EQ(reply_result_count(RpcResponse{RpcResponse::RanFull{{core::TestResult{}}}}), 1u);
  EXPECT_EQ(reply_result_count(RpcResponse{RpcResponse::Error{"boom"}}), 0u);
  EXPECT_EQ(reply_result_count(RpcResponse{RpcResponse::Healthy{1, true}}), 0u);
}

TEST(AbsoluteWatchRoot, KeepsAbsoluteRootsAndJoinsRelativeOnes) {
  EXPECT_EQ(absolute_watch_root("/a/b").value(), fs::path("/a/b"));
  // A relative root is joined to the process's current directory.
  EXPECT_EQ(absolute_watch_root("proj").value(), fs::current_path() / "proj");
}

// Runs one batch of changes through the loop (the channel closes after them) with a handler that
// answers a full run with two results, a recycle with three, and records what it was sent.
struct LoopRun {
  std::vector<std::string> sent;
  std::string printed;
  int code = -1;

  // The channel is closed before the loop starts, so run_watch_cycles returns once the queued
  // changes are drained and does not wait for more. Output goes to a tmpfile, which is read back
  // afterwards.
  LoopRun(const std::vector<core::FileChange>& changes, bool full_run_fails = false) {
    ChangeChannel channel;
    for (const auto& change : changes) {
      channel.push(change);
    }
    channel.close();
    std::FILE* out = std::tmpfile();
    code = run_watch_cycles(
        channel, kRoot, own_of_root(),
        [&](RpcRequest request) {
          sent.emplace_back(request_wire_name(request));
          // A recycle answers with three results and a full run with two, so the printed count
          // shows which request each path caused.
          if (std::holds_alternative<RpcRequest::Recycle>(request.value)) {
            return RpcResponse{RpcResponse::Ran{{RpcResult{}, RpcResult{}, RpcResult{}}}};
          }
          if (full_run_fails) {
            return RpcResponse{RpcResponse::Error{"the worker script cannot be started"}};
          }
          return RpcResponse{RpcResponse::RanFull{{core::TestResult{}, core::TestResult{}}}};
        },
        out);
    // The write position sits at the end of the file, so it must be rewound before reading back.
    std::rewind(out);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) {
      printed.append(buffer, n);
    }
    std::fclose(out);
  }
};

core::FileChange modified(const char* path) { return {core::FileChange::Kind::Modified, path}; }

TEST(RunWatchCycles, ActsOncePerPathInPathOrder) {
  // Eight changes reduce to four lines: the repeated b.py is merged, and the "~" file, the .git
  // file and the state file are filtered out.
  LoopRun run({modified("/work/proj/pkg/b.py"), modified("/work/proj/pkg/a.py"),
               modified("/work/proj/pkg/b.py"), modified("/work/proj/pkg/b.py~"),
               modified("/work/proj/.git/HEAD"), modified("/work/proj/.varnoset-state.json"),
               modified("/work/proj/README.md"), modified("/work/proj/pyproject.toml")});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.printed,
            "/work/proj/README.md: Idle\n"
            "/work/proj/pkg/a.py: Ran(2)\n"
            "/work/proj/pkg/b.py: Ran(2)\n"
            "/work/proj/pyproject.toml: Recycled(3)\n");
  // README.md prints Idle but sends nothing, so three requests remain, in the same path order as
  // the printed lines.
  EXPECT_EQ(run.sent, (std::vector<std::string>{"run_full", "run_full", "recycle"}));
}

TEST(RunWatchCycles, AFailedRunCountsNoResults) {
  LoopRun run({modified("/work/proj/mod.py")}, true);
  // The Error reply still counts as a run, but with zero results.
  EXPECT_EQ(run.printed, "/work/proj/mod.py: Ran(0)\n");
}

TEST(RunWatchCycles, LostEventsRecycleAndRunEverything) {
  // A Rescan of the root triggers a recycle of the whole root, printed under the root path itself.
  LoopRun run({{core::FileChange::Kind::Rescan, kRoot}, modified("/work/proj/README.md")});
  EXPECT_EQ(run.printed,
            "/work/proj: Recycled(3)\n"
            "/work/proj/README.md: Idle\n");
  EXPECT_EQ(run.sent, std::vector<std::string>{"recycle"});
}

TEST(RunWatchCycles, OnlyTheDaemonsOwnWritesPrintNothing) {
  LoopRun run({modified("/work/proj/.varnoset-state.json"),
               modified("/work/proj/.varnoset-cache/daemon.log")});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.printed, "");
  // When every change is filtered out, the loop prints nothing and sends nothing, yet it still
  // exits with 0.
  EXPECT_TRUE(run.sent.empty());
}

}  // namespace
}  // namespace varnoset::daemon
