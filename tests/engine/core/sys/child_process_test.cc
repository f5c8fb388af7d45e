/*
 * Tests ChildProcess, which starts a program from SpawnOptions (argv, environment additions, a
 * plan for each standard stream, an optional new process group). It is then waited on with wait,
 * try_wait or a bounded wait_for, or signalled with kill. After the reap it keeps the exit status
 * and makes no further waitpid or signal calls on the pid. It kills and reaps a running child when
 * destroyed, and a moved-from object holds no child. The last test checks that pipe ends made for
 * one spawn do not leak into a child started at the same time from another thread.
 */
#include "engine/core/sys/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "tests/support/temp_dir.h"

namespace varnoset::core {
namespace {

using namespace std::chrono_literals;

// Generous bound for things that should happen at once; only reached when the code under test
// hangs.
constexpr auto kPatience = 20s;

// Runs the script through /bin/sh -c, so the tests can use shell exit codes, redirections and $$.
SpawnOptions sh(std::string script) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", std::move(script)};
  return o;
}

// Reads stdout to the end before waiting, so the child cannot block on a full pipe while we wait
// for it; on a failed spawn it records the failure and returns an empty string.
std::string run_and_capture(SpawnOptions o) {
  o.stdout_plan = Stdio::pipe();
  auto child = ChildProcess::spawn(o);
  EXPECT_TRUE(child.has_value());
  if (!child) {
    return {};
  }
  auto out = read_to_end(child->stdout_fd().get());
  EXPECT_TRUE(out.has_value());
  EXPECT_TRUE(child->wait().has_value());
  return out ? *out : std::string();
}

TEST(ChildProcessTest, ExitStatusIsKeptAfterTheReap) {
  auto child = ChildProcess::spawn(sh("exit 3"));
  ASSERT_TRUE(child.has_value());
  auto first = child->wait();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->code(), 3);
  EXPECT_FALSE(first->success());
  EXPECT_EQ(first->display(), "exit status: 3");
  EXPECT_TRUE(child->reaped());
  // A reaped pid may already name another process: no second waitpid, no signal.
  auto second = child->wait();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->raw(), first->raw());
  EXPECT_TRUE(child->kill(SIGKILL).has_value());
  auto polled = child->try_wait();
  ASSERT_TRUE(polled.has_value());
  // try_wait wraps an optional status in a result, so both layers are checked; after the reap it
  // still reports code 3.
  ASSERT_TRUE(polled->has_value());
  EXPECT_EQ((*polled)->code(), 3);
}

TEST(ChildProcessTest, SignalStatusDisplay) {
  // $$ is the shell's own pid, so the shell kills itself with signal 9, and signal() reports
  // SIGKILL instead of an exit code.
  auto child = ChildProcess::spawn(sh("kill -9 $$"));
  ASSERT_TRUE(child.has_value());
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal(), SIGKILL);
  EXPECT_EQ(status->display(), "signal: 9 (SIGKILL)");
}

TEST(ChildProcessTest, MissingProgramIsTheStartError) {
  struct Case {
    const char* name;
    std::string program;
  };
  const Case cases[] = {
      {"absolute path", "/nonexistent/varnoset-no-such-program"},
      {"looked up on PATH", "varnoset-no-such-program-on-path"},
  };
  // For an absolute path and for a PATH lookup alike, spawn itself fails with ENOENT instead of
  // returning a child that then exits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions o;
    o.argv = {c.program};
    auto child = ChildProcess::spawn(o);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().code, ENOENT);
    EXPECT_EQ(child.error().display(), "No such file or directory");
  }
}

TEST(ChildProcessTest, EnvironmentAdditionsReplaceAndAdd) {
  SpawnOptions o;
  o.argv = {"/usr/bin/env"};
  // PATH must be replaced and not appear twice, and the new variable must be added next to the
  // inherited ones.
  o.env = {{"PATH", "/varnoset/replaced"}, {"VARNOSET_CHILD_TEST_ADDED", "1"}};
  std::string out = run_and_capture(o);
  std::vector<std::string> paths;
  bool added = false;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = out.substr(start, end - start);
    if (line.starts_with("PATH=")) {
      paths.push_back(line);
    }
    added = added || line == "VARNOSET_CHILD_TEST_ADDED=1";
  }
  EXPECT_EQ(paths, std::vector<std::string>{"PATH=/varnoset/replaced"}) << out;
  EXPECT_TRUE(added) << out;
}

TEST(ChildProcessTest, PipedStdinAndStdout) {
  SpawnOptions o;
  o.argv = {"/bin/cat"};
  o.stdin_plan = Stdio::pipe();
  o.stdout_plan = Stdio::pipe();
  auto child = ChildProcess::spawn(o);
  ASSERT_TRUE(child.has_value());
  UniqueFd in = child->take_stdin();
  ASSERT_TRUE(in);
  ASSERT_TRUE(write_all(in.get(), "hello\n", 6).has_value());
  // Closing our write end is what lets cat see end of input and exit; without it read_to_end would
  // block.
  in.reset();
  auto out = read_to_end(child->stdout_fd().get());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "hello\n");
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
}

TEST(ChildProcessTest, NullStdinEndsAtOnce) {
  SpawnOptions o;
  o.argv = {"/bin/cat"};
  o.stdin_plan = Stdio::null();
  // With a null stdin, cat reads end of input at once and writes nothing.
  EXPECT_EQ(run_and_capture(o), "");
}

TEST(ChildProcessTest, AppendAndTruncateFiles) {
  varnoset::testing::TempDir dir;
  const std::string log = (dir.path() / "out.log").string();
  // Two runs, each sending both streams to the same file in append mode, give out, err, out, err
  // in that order.
  for (int i = 0; i < 2; ++i) {
    SpawnOptions o = sh("echo out; echo err >&2");
    o.stdout_plan = Stdio::append_to(log);
    o.stderr_plan = Stdio::append_to(log);
    auto child = ChildProcess::spawn(o);
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(child->wait().has_value());
  }
  EXPECT_EQ(varnoset::testing::read_file(log), "out\nerr\nout\nerr\n");

  SpawnOptions o = sh("echo fresh");
  // Truncating drops all four earlier lines, so only the new one remains.
  o.stdout_plan = Stdio::truncate_to(log);
  auto child = ChildProcess::spawn(o);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->wait().has_value());
  EXPECT_EQ(varnoset::testing::read_file(log), "fresh\n");
}

TEST(ChildProcessTest, StreamsCanBeCopiesOfAnOpenDescriptor) {
  varnoset::testing::TempDir dir;
  const auto log = dir.path() / "out.log";
  // The descriptor is opened close-on-exec, yet the child still writes through both copies it got
  // as stdout and stderr.
  UniqueFd fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  SpawnOptions o = sh("echo out; echo err >&2");
  o.stdout_plan = Stdio::copy_of(fd.get());
  o.stderr_plan = Stdio::copy_of(fd.get());
  auto child = ChildProcess::spawn(o);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->wait().has_value());
  EXPECT_EQ(varnoset::testing::read_file(log), "out\nerr\n");
}

TEST(ChildProcessTest, NewProcessGroup) {
  for (bool group : {false, true}) {
    SCOPED_TRACE(group ? "own group" : "our group");
    SpawnOptions o;
    o.argv = {"/bin/cat"};
    // A piped stdin that stays open keeps cat running, so its group can still be read with
    // getpgid.
    o.stdin_plan = Stdio::pipe();
    o.new_process_group = group;
    auto child = ChildProcess::spawn(o);
    ASSERT_TRUE(child.has_value());
    pid_t pgid = ::getpgid(child->pid());
    if (group) {
      EXPECT_EQ(pgid, child->pid());
    } else {
      EXPECT_EQ(pgid, ::getpgrp());
    }
  }
}

TEST(ChildProcessTest, DestructorKillsAndReapsARunningChild) {
  pid_t pid = -1;
  {
    SpawnOptions o;
    o.argv = {"/bin/sleep", "1000"};
    auto child = ChildProcess::spawn(o);
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    ASSERT_GT(pid, 0);
  }
  // Reaped: the pid is no longer our child (a zombie would still answer waitpid).
  int raw = 0;
  // waitpid fails with ECHILD because the pid has already been reaped, so no zombie was left.
  EXPECT_EQ(::waitpid(pid, &raw, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcessTest, MovedFromHoldsNoChild) {
  SpawnOptions o;
  o.argv = {"/bin/sleep", "1000"};
  auto child = ChildProcess::spawn(o);
  ASSERT_TRUE(child.has_value());
  ChildProcess owner = std::move(*child);
  // The moved-from object reports reaped, which means it holds no child to kill or wait for.
  EXPECT_TRUE(child->reaped());
  EXPECT_FALSE(owner.reaped());
  ASSERT_TRUE(owner.kill(SIGKILL).has_value());
  auto status = owner.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal(), SIGKILL);
}

TEST(ChildProcessTest, WaitForIsBoundedAndAHugeBudgetMeansNoLimit) {
  SpawnOptions o;
  o.argv = {"/bin/cat"};
  o.stdin_plan = Stdio::pipe();
  auto child = ChildProcess::spawn(o);
  ASSERT_TRUE(child.has_value());
  // cat still has its stdin open, so a 1 ms wait returns success with no status.
  auto early = child->wait_for(1ms);
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->has_value());
  child->take_stdin().reset();
  // A budget near the top of the range must not overflow the clock into a deadline in the past.
  auto late = child->wait_for(std::chrono::nanoseconds::max());
  ASSERT_TRUE(late.has_value());
  ASSERT_TRUE(late->has_value());
  EXPECT_TRUE((*late)->success());
}

// A pipe end leaked into a second child would keep the first child's stdin open after we close it.
TEST(ChildProcessTest, ChildrenStartedFromTwoThreadsSeeEndOfTheirOwnInput) {
  // Default-made objects that each thread fills by move assignment; each thread writes only its
  // own index.
  ChildProcess children[2];
  std::thread starters[2];
  for (int i = 0; i < 2; ++i) {
    starters[i] = std::thread([&children, i] {
      SpawnOptions o;
      o.argv = {"/bin/cat"};
      o.stdin_plan = Stdio::pipe();
      o.stdout_plan = Stdio::null();
      auto child = ChildProcess::spawn(o);
      if (child) {
        children[i] = std::move(*child);
      }
    });
  }
  for (auto& t : starters) {
    t.join();
  }
  // A pid above zero shows that both spawns succeeded, since a failed spawn leaves the default
  // object in place.
  ASSERT_GT(children[0].pid(), 0);
  ASSERT_GT(children[1].pid(), 0);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    children[i].take_stdin().reset();
    // The other child still runs; this one must see end of input all the same.
    auto status = children[i].wait_for(kPatience);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(status->has_value()) << "child " << i << " did not see end of input";
    EXPECT_TRUE((*status)->success());
  }
}

}  // namespace
}  // namespace varnoset::core
