// `varnoset run` on tests that take their worker down or leave a thread in it, through the built
// client in every strategy and through the daemon: each test gets the outcome pytest gives it, a
// lost worker takes only its own test, and the worker's own reading of sys.modules prints nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/client_run_support.h"
#include "tests/integration/daemon_service_support.h"

namespace varnoset {
namespace {

namespace fs = std::filesystem;
using testing::RunProject;

void make_lostworker_project(RunProject& project) {
  testing::make_fixture_project(project, "lostworker_project");
}

// What each test gives under pytest. pytest itself cannot finish the files whose tests end their
// process or never return; for those, the outcomes a pytest that survives them reports: the test
// that ended its process or overran fails, every other test runs and passes.
const std::map<std::string, std::string> kPytestWords = {
    {"tests/test_thread_cache.py::test_first", "PASS"},
    {"tests/test_thread_cache.py::test_second", "PASS"},
    {"tests/test_thread_cache.py::test_third", "PASS"},
    {"tests/test_exits.py::test_before_exit", "PASS"},
    {"tests/test_exits.py::test_exits", "FAIL"},
    {"tests/test_exits.py::test_after_exit_one", "PASS"},
    {"tests/test_exits.py::test_after_exit_two", "PASS"},
    {"tests/test_signal.py::test_kills_itself", "FAIL"},
    {"tests/test_signal.py::test_after_signal", "PASS"},
    {"tests/test_swallows.py::test_swallows_the_interrupt", "FAIL"},
    {"tests/test_swallows.py::test_queued_one", "PASS"},
    {"tests/test_swallows.py::test_queued_two", "PASS"},
    {"tests/test_lazy_module.py::test_installs_the_lazy_module", "PASS"},
};

std::map<std::string, std::string> without_swallows(std::map<std::string, std::string> words) {
  std::erase_if(words,
                [](const auto& kv) { return kv.first.starts_with("tests/test_swallows.py"); });
  return words;
}

// pytest's own outcomes for the files it can run to the end.
std::map<std::string, std::string> pytest_words(const RunProject& project) {
  auto out = testing::run_command(
      testing::clean_argv(VARNOSET_TEST_PYTHON,
                          {"-m", "pytest", "-q", "-rA", "-p", "no:cacheprovider",
                           "tests/test_thread_cache.py", "tests/test_lazy_module.py"},
                          {{"PYTHONDONTWRITEBYTECODE", "1"}}, project.root));
  std::map<std::string, std::string> words;
  std::istringstream lines(out.out);
  std::string line;
  const std::map<std::string, std::string> word_of = {
      {"PASSED", "PASS"}, {"FAILED", "FAIL"}, {"ERROR", "ERROR"}};
  while (std::getline(lines, line)) {
    auto space = line.find(' ');
    if (space == std::string::npos) {
      continue;
    }
    auto it = word_of.find(line.substr(0, space));
    if (it != word_of.end() && line.find("::") != std::string::npos) {
      words[line.substr(space + 1, line.find(' ', space + 1) - space - 1)] = it->second;
    }
  }
  return words;
}

std::set<std::string> forced_fork(const RunProject& project) {
  auto state = nlohmann::json::parse(testing::read_file(project.root / ".varnoset-state.json"));
  std::set<std::string> ids;
  for (const auto& id : state["forced_fork"]) {
    ids.insert(id.get<std::string>());
  }
  return ids;
}

TEST(LostWorkerTest, PytestAgreesOnTheTestsItCanFinish) {
  REQUIRE_SHIM();
  RunProject project;
  make_lostworker_project(project);
  auto words = pytest_words(project);
  ASSERT_EQ(words.size(), 4U);
  for (const auto& [id, word] : words) {
    EXPECT_EQ(word, kPytestWords.at(id)) << id;
  }
}

TEST(LostWorkerTest, EveryStrategyGivesPytestsOutcomes) {
  REQUIRE_SHIM();
  for (const char* strategy : {"fork", "subprocess", "subinterp"}) {
    SCOPED_TRACE(strategy);
    RunProject project;
    make_lostworker_project(project);
    // Short enough to wait for the test that swallows its interrupt, long enough for the rest.
    auto out = testing::run_client(
        {"-n", "2", "--timeout", "3000", "--strategy", strategy, project.root.string()},
        testing::base_env(project));
    if (std::string(strategy) == "subinterp" && out.exit_code == 1 && out.out.empty() &&
        out.err.find("sub-interpreter tier is not available") != std::string::npos) {
      continue;
    }
    EXPECT_EQ(out.exit_code, 1) << out.err;
    EXPECT_EQ(testing::outcome_words(out.out), kPytestWords) << out.out << out.err;
    EXPECT_NE(out.err.find("10 passed, 3 failed, 0 error, 0 skipped, 13 total\n"),
              std::string::npos)
        << out.err;
    // The worker read no attribute of the lazy module: its warning never reached the user.
    EXPECT_EQ(out.err.find("lostworker_lazy"), std::string::npos) << out.err;
    EXPECT_EQ(out.out.find("not run: "), std::string::npos) << out.out;
  }
}

TEST(LostWorkerTest, WhatTookItsWorkerDownForksFromTheStartNextTime) {
  REQUIRE_SHIM();
  RunProject project;
  make_lostworker_project(project);
  auto env = testing::base_env(project);
  const std::vector<std::string> args = {"-n", "2", "--timeout", "3000", project.root.string()};
  auto first = testing::run_client(args, env);
  EXPECT_EQ(testing::outcome_words(first.out), kPytestWords) << first.out << first.err;
  const std::set<std::string> learned = forced_fork(project);
  for (const char* id :
       {"tests/test_exits.py::test_exits", "tests/test_signal.py::test_kills_itself",
        "tests/test_swallows.py::test_swallows_the_interrupt"}) {
    EXPECT_TRUE(learned.contains(id)) << id;
  }
  // A thread cache's thread is no reason to fork: under pytest every later test runs beside it.
  for (const char* id :
       {"tests/test_exits.py::test_after_exit_one", "tests/test_signal.py::test_after_signal",
        "tests/test_swallows.py::test_queued_one", "tests/test_thread_cache.py::test_first",
        "tests/test_thread_cache.py::test_second"}) {
    EXPECT_FALSE(learned.contains(id)) << id;
  }
  // Forked from the start, each takes nobody with it.
  auto second = testing::run_client(args, env);
  EXPECT_EQ(testing::outcome_words(second.out), kPytestWords) << second.out << second.err;
  EXPECT_NE(testing::header_of(second.err).value_or("").find(" learned="), std::string::npos)
      << second.err;
}

TEST(LostWorkerTest, AProjectThatStartsAThreadAtImportIsNeverForked) {
  REQUIRE_SHIM();
  const std::string note =
      "varnoset: the project starts 1 thread at import, so each worker imports the project itself "
      "instead of "
      "being forked from one imported parent\n";
  const std::map<std::string, std::string> words = {
      {"tests/test_uses_the_import_thread.py::test_one", "PASS"},
      {"tests/test_uses_the_import_thread.py::test_two", "PASS"},
      {"tests/test_uses_the_import_thread.py::test_three", "PASS"},
  };
  struct Case {
    const char* strategy;
    const char* optimistic;
    bool noted;  // a warm pool parent was asked to fork
  };
  const Case cases[] = {
      {"fork", "--optimistic", true},
      {"fork", "--no-optimistic", true},
      {"subinterp", "--no-optimistic", true},
      {"subprocess", "--no-optimistic", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.strategy) + " " + c.optimistic);
    RunProject project;
    testing::make_fixture_project(project, "import_thread_project");
    auto out = testing::run_client(
        {"-n", "2", "--strategy", c.strategy, c.optimistic, project.root.string()},
        testing::base_env(project));
    if (std::string(c.strategy) == "subinterp" && out.exit_code == 1 && out.out.empty() &&
        out.err.find("sub-interpreter tier is not available") != std::string::npos) {
      continue;
    }
    EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
    EXPECT_EQ(testing::outcome_words(out.out), words) << out.out << out.err;
    const auto at = out.err.find(note);
    EXPECT_EQ(at != std::string::npos, c.noted) << out.err;
    if (at != std::string::npos) {
      EXPECT_EQ(out.err.find(note, at + 1), std::string::npos) << "one note per run: " << out.err;
    }
  }
}

TEST(LostWorkerTest, ThroughTheDaemon) {
  REQUIRE_SHIM();
  RunProject project;
  make_lostworker_project(project);
  auto env = testing::service_env(project);
  testing::DaemonGuard guard(project, env);
  const std::string root = fs::canonical(project.root).string();
  auto start = testing::run_varnoset({"daemon", "start", root}, env);
  ASSERT_EQ(start.exit_code, 0) << start.err;
  // The daemon's deadline is a minute: the test that never returns stays out.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto run = testing::run_client({"-k", "not swallows", root}, env);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_TRUE(testing::header_of(run.err).value_or("").ends_with(" via daemon")) << run.err;
    EXPECT_EQ(testing::outcome_words(run.out), without_swallows(kPytestWords))
        << run.out << run.err;
    EXPECT_EQ(run.err.find("lostworker_lazy"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace varnoset
