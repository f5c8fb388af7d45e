// Tests the scan cannot see (a class factory's 200 tests beside an ordinary file) are scheduled as
// items of their own: on a first run from the ids the warm pool parent collected, on later runs
// from the ids the state remembers for the file's current sources. Outcomes stay pytest's, cold
// and learned, with and without --shard-modules; the report shows the factory's tests spread over
// several units; an edited file runs whole again and its list is learned afresh.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "engine/daemon_lib/state/state_file.h"
#include "tests/integration/client_run_support.h"
#include "tests/integration/daemon_service_support.h"

namespace varnoset {
namespace {

namespace fs = std::filesystem;
using testing::RunProject;

constexpr const char* kFactory = "tests/test_factory.py";

struct ClientRun {
  // pytest's words, skips left out: pytest's summary folds its skips into one line per reason.
  std::map<std::string, std::string> words;
  std::size_t skipped = 0;
  std::set<std::uint64_t> factory_units;  // the units the factory's tests ran in
  std::size_t factory_tests = 0;
  int exit_code = 0;
  std::string err;
};

ClientRun run_varnoset(const RunProject& project, std::vector<std::string> args) {
  const fs::path report = project.dir.path() / "report.json";
  args.insert(args.end(), {"-n", "4", "--report", report.string(), project.root.string()});
  auto out = testing::run_client(args, testing::base_env(project));
  ClientRun run;
  run.words = testing::client_words_as_pytest(out.out);
  run.skipped =
      std::erase_if(run.words, [](const auto& entry) { return entry.second == "SKIPPED"; });
  run.exit_code = out.exit_code;
  run.err = out.err;
  auto parsed = nlohmann::json::parse(testing::read_file(report));
  for (const auto& test : parsed["tests"]) {
    const std::string id = test["node_id"];
    if (id.starts_with(std::string(kFactory) + "::")) {
      ++run.factory_tests;
      run.factory_units.insert(test["unit"].get<std::uint64_t>());
    }
  }
  return run;
}

daemon::PersistedState state_of(const RunProject& project) {
  return daemon::load_persisted_state(daemon::state_file_path(project.root));
}

TEST(KnownTestsRunTest, ColdAndLearnedRunsSpreadTheFactoryAndKeepPytestsOutcomes) {
  REQUIRE_SHIM();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool spread;  // whether the factory's tests may run in more than one unit
  };
  const Case cases[] = {
      {"shard modules", {"--strategy", "fork", "--shard-modules"}, true},
      // The default keeps one module in one unit, known tests or not.
      {"default", {"--strategy", "fork"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunProject project;
    testing::make_fixture_project(project, "known_project");
    const auto expected = testing::pytest_summary_words(project);
    ASSERT_EQ(expected.size(), 203U);
    for (const char* phase : {"cold", "learned"}) {
      SCOPED_TRACE(phase);
      ClientRun run = run_varnoset(project, c.args);
      EXPECT_EQ(run.words, expected) << run.err;
      EXPECT_EQ(run.exit_code, 1) << run.err;
      EXPECT_EQ(run.skipped, 4U);
      EXPECT_EQ(run.factory_tests, 200U);
      if (c.spread) {
        EXPECT_GT(run.factory_units.size(), 1U);
      } else {
        EXPECT_EQ(run.factory_units.size(), 1U);
      }
      auto state = state_of(project);
      ASSERT_TRUE(state.known.contains(kFactory));
      EXPECT_EQ(state.known.at(kFactory).ids.size(), 200U);
      EXPECT_FALSE(state.known.contains("tests/test_plain.py"));
      EXPECT_TRUE(state.durations.contains("tests/test_factory.py::TestSuite07::test_parity"));
    }
  }
}

TEST(KnownTestsRunTest, WithoutAPoolTheSecondRunUsesWhatTheFirstLearned) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "known_project");
  const std::vector<std::string> args = {"--strategy", "fork", "--no-shared-import",
                                         "--shard-modules"};
  // No process collects ahead of the lanes: the factory file runs as one whole-file item.
  ClientRun cold = run_varnoset(project, args);
  EXPECT_EQ(cold.words, testing::pytest_summary_words(project)) << cold.err;
  EXPECT_EQ(cold.factory_units.size(), 1U);
  ClientRun learned = run_varnoset(project, args);
  EXPECT_EQ(learned.words, cold.words) << learned.err;
  EXPECT_GT(learned.factory_units.size(), 1U);
}

TEST(KnownTestsRunTest, AnEditedFileRunsWholeAgainAndIsLearnedAfresh) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "known_project");
  const std::vector<std::string> args = {"--strategy", "fork", "--no-shared-import",
                                         "--shard-modules"};
  run_varnoset(project, args);
  ASSERT_EQ(state_of(project).known.at(kFactory).ids.size(), 200U);

  // Five more classes: the remembered list no longer holds every test of the file.
  std::string factory = testing::read_file(project.root / kFactory);
  factory.replace(factory.find("range(40)"), 9, "range(45)");
  project.dir.write(std::string("project/") + kFactory, factory);
  ClientRun edited = run_varnoset(project, args);
  EXPECT_EQ(edited.words, testing::pytest_summary_words(project)) << edited.err;
  EXPECT_EQ(edited.factory_tests, 225U);
  EXPECT_EQ(edited.factory_units.size(), 1U);
  EXPECT_EQ(state_of(project).known.at(kFactory).ids.size(), 225U);

  // A new conftest.py above the file can change its tests too (its hooks parametrize them): the
  // file runs whole again.
  project.dir.write("project/tests/conftest.py",
                    "def pytest_generate_tests(metafunc):\n"
                    "    if 'extra' in metafunc.fixturenames:\n"
                    "        metafunc.parametrize('extra', [0])\n");
  ClientRun with_conftest = run_varnoset(project, args);
  EXPECT_EQ(with_conftest.words, testing::pytest_summary_words(project)) << with_conftest.err;
  EXPECT_EQ(with_conftest.factory_units.size(), 1U);
}

TEST(KnownTestsRunTest, ASelectionRunsTheKnownTestsItPicksButTeachesNothing) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "known_project");
  const std::vector<std::string> args = {"--strategy", "fork", "--no-shared-import",
                                         "--shard-modules"};
  run_varnoset(project, args);
  const auto learned = state_of(project).known;
  ASSERT_EQ(learned.at(kFactory).ids.size(), 200U);
  for (const std::vector<std::string>& selection :
       {std::vector<std::string>{"-k", "parity or one"}, std::vector<std::string>{"-m", "heavy"}}) {
    SCOPED_TRACE(selection[1]);
    std::vector<std::string> with = args;
    with.insert(with.end(), selection.begin(), selection.end());
    ClientRun run = run_varnoset(project, with);
    EXPECT_EQ(run.words, testing::pytest_summary_words(project, selection)) << run.err;
    EXPECT_EQ(state_of(project).known, learned);
  }
}

}  // namespace
}  // namespace varnoset
