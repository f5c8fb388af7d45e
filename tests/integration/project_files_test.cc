// What the built programs do with the files a project may ship in place of their own: a state file
// that is a symbolic link out of the project, a FIFO, a link to an endless device or a directory,
// and a daemon log directory that leads elsewhere. Nothing outside the project is written, no run
// hangs or runs out of memory, and each refused file is named once on stderr.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/sys/file_lock.h"
#include "tests/integration/client_run_support.h"
#include "tests/integration/daemon_service_support.h"

namespace varnoset {
namespace {

namespace fs = std::filesystem;
using testing::RunProject;

// A run that hangs is cut off here (exit code 124) so the test reports it instead of stalling.
constexpr const char* kRunLimitSeconds = "300";

testing::CommandOutput bounded(const std::string& program, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env) {
  auto argv = testing::clean_argv(program, args, env);
  argv.insert(argv.begin(), {"/usr/bin/timeout", "-s", "KILL", kRunLimitSeconds});
  return testing::run_command(argv);
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

struct Plant {
  const char* name;
  // Puts something at the state file's name; `victim` is a file of the user's outside the project.
  std::function<void(const fs::path& state, const fs::path& victim)> plant;
  bool ignored_warning;  // "warning: ignoring {} — not a regular file"
  bool not_written;      // "{} not written — a symbolic link leads out of the project"
};

const Plant kPlants[] = {
    {"link to a file outside",
     [](const fs::path& state, const fs::path& victim) { fs::create_symlink(victim, state); },
     false, true},
    {"fifo", [](const fs::path& state, const fs::path&) { ::mkfifo(state.c_str(), 0600); }, true,
     false},
    {"link to /dev/zero",
     [](const fs::path& state, const fs::path&) { fs::create_symlink("/dev/zero", state); }, true,
     true},
    {"directory",
     [](const fs::path& state, const fs::path&) { fs::create_directories(state / "inside"); }, true,
     false},
};

void expect_refusals(const Plant& plant, const std::string& err, const fs::path& state) {
  const std::string ignored =
      "varnoset: warning: ignoring " + state.native() + " — not a regular file\n";
  const std::string not_written =
      "varnoset: " + state.native() + " not written — a symbolic link leads out of the project\n";
  EXPECT_EQ(count_of(err, ignored), plant.ignored_warning ? 1u : 0u) << err;
  EXPECT_EQ(count_of(err, not_written), plant.not_written ? 1u : 0u) << err;
}

TEST(ProjectFilesTest, ClientRunWithAStateFileThatIsNotItsOwn) {
  REQUIRE_SHIM();
  for (const auto& plant : kPlants) {
    SCOPED_TRACE(plant.name);
    RunProject project;
    testing::make_run_project(project);
    const auto victim = project.dir.write("home/victim", "the user's own bytes");
    const auto state = project.root / ".varnoset-state.json";
    plant.plant(state, victim);

    auto out = bounded(VARNOSET_CLIENT_BIN, {"run", "-k", "test_passes", project.root.string()},
                       testing::base_env(project));
    ASSERT_NE(out.exit_code, 124) << "the run did not finish";
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(testing::outcome_words(out.out),
              (std::map<std::string, std::string>{{testing::kPasses, "PASS"}}));
    expect_refusals(plant, out.err, state);
    EXPECT_EQ(testing::read_file(victim), "the user's own bytes");
    if (std::string(plant.name) == "fifo") {
      // The FIFO read as absent, so the run's hints replaced it with a real state file.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(state)));
      EXPECT_NE(testing::read_file(state).find(testing::kPasses), std::string::npos);
    }
    if (plant.not_written) {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(state))) << "the link is left alone";
    }
  }
}

// A cloned repository may ship its memory files as links to files it keeps: the link and what it
// points at stay as they are, and the run says once which file it did not write.
TEST(ProjectFilesTest, NoRunWritesThroughALinkThatStaysInsideTheProject) {
  REQUIRE_SHIM();
  struct Case {
    const char* name;
    const char* link;                      // the file the programs write, shipped as a link
    const char* target;                    // the project's own file it points at
    std::vector<std::string> client_args;  // empty: `varnoset-daemon run` instead of the client
  };
  const Case cases[] = {
      {"client, state file -> git config",
       ".varnoset-state.json",
       ".git/config",
       {"-k", "test_passes"}},
      {"daemon run, state file -> git config", ".varnoset-state.json", ".git/config", {}},
      {"client subinterp, safe-set cache -> notes",
       ".varnoset-subinterp.json",
       "NOTES.md",
       {"--strategy", "subinterp", "-k", "test_passes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunProject project;
    testing::make_run_project(project);
    const std::string kept = "[core]\n\trepositoryformatversion = 0\n";
    project.dir.write(std::string("project/") + c.target, kept);
    const auto link = project.root / c.link;
    fs::create_symlink(c.target, link);

    testing::CommandOutput out;
    if (c.client_args.empty()) {
      out = bounded(VARNOSET_DAEMON_BIN, {"run", project.root.string()},
                    testing::service_env(project));
    } else {
      std::vector<std::string> args = {"run"};
      args.insert(args.end(), c.client_args.begin(), c.client_args.end());
      args.push_back(project.root.string());
      out = bounded(VARNOSET_CLIENT_BIN, args, testing::base_env(project));
    }
    ASSERT_NE(out.exit_code, 124) << "the run did not finish";
    if (!c.client_args.empty()) {
      EXPECT_EQ(out.exit_code, 0) << out.err;
    }
    EXPECT_EQ(testing::read_file(project.root / c.target), kept);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << "the link is left alone";
    EXPECT_EQ(
        count_of(out.err, "varnoset: " + link.native() + " not written — it is a symbolic link\n"),
        1u)
        << out.err;
  }
}

TEST(ProjectFilesTest, DaemonRunWithAStateFileThatIsNotItsOwn) {
  REQUIRE_SHIM();
  for (const bool all : {false, true}) {
    for (const auto& plant : kPlants) {
      SCOPED_TRACE(std::string(all ? "run --all, " : "run, ") + plant.name);
      RunProject project;
      testing::make_run_project(project);
      const auto victim = project.dir.write("home/victim", "the user's own bytes");
      const auto state = project.root / ".varnoset-state.json";
      plant.plant(state, victim);
      std::vector<std::string> args = {"run", project.root.string()};
      if (all) {
        args.push_back("--all");
      }
      auto out = bounded(VARNOSET_DAEMON_BIN, args, testing::service_env(project));
      ASSERT_NE(out.exit_code, 124) << "the run did not finish";
      EXPECT_NE(out.err.find(all ? " tests, 1 failing (parallel pool)\n"
                                 : " ran, 0 cached, 11 total, 1 failing\n"),
                std::string::npos)
          << out.err;
      expect_refusals(plant, out.err, state);
      EXPECT_EQ(testing::read_file(victim), "the user's own bytes");
    }
  }
}

TEST(ProjectFilesTest, TheDaemonLogIsNeverOpenedThroughALinkOutOfTheProject) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& home)> plant;
  };
  const Case cases[] = {
      {"log is a link",
       [](const fs::path& root, const fs::path& home) {
         fs::create_directories(root / ".varnoset-cache");
         fs::create_symlink(home / "victim", root / ".varnoset-cache" / "daemon.log");
       }},
      {"log directory is a link",
       [](const fs::path& root, const fs::path& home) {
         fs::create_directory_symlink(home, root / ".varnoset-cache");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunProject project;
    testing::make_run_project(project);
    const auto home = project.dir.path() / "home";
    const auto victim = project.dir.write("home/victim", "the user's own bytes");
    c.plant(project.root, home);
    auto env = testing::service_env(project);
    testing::DaemonGuard guard(project, env);
    auto start = testing::run_varnoset({"daemon", "start", project.root.string()}, env);
    EXPECT_EQ(start.exit_code, 1) << start.out << start.err;
    EXPECT_TRUE(start.err.starts_with("error: cannot open ")) << start.err;
    EXPECT_EQ(testing::read_file(victim), "the user's own bytes");
    EXPECT_FALSE(fs::exists(home / "daemon.log"));
  }
}

// A run stopped with its state lock held (^Z) must not stop the next one: its results come out,
// and only its save is skipped, with a note.
TEST(ProjectFilesTest, AStateLockHeldByAnotherProcessCostsTheSaveNotTheResults) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_run_project(project);
  const auto state = project.root / ".varnoset-state.json";
  auto held = core::FileLock::acquire(project.root / ".varnoset-state.json.lock");
  ASSERT_TRUE(held.has_value());
  auto out = bounded(VARNOSET_CLIENT_BIN, {"run", "-k", "test_passes", project.root.string()},
                     testing::base_env(project));
  ASSERT_NE(out.exit_code, 124) << "the run waited for the lock without end";
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(testing::outcome_words(out.out),
            (std::map<std::string, std::string>{{testing::kPasses, "PASS"}}));
  EXPECT_EQ(count_of(out.err, "varnoset: warning: state not saved to " + state.native() +
                                  ": another process held .varnoset-state.json.lock for 10s"),
            1u)
      << out.err;
  EXPECT_FALSE(fs::exists(state));
}

}  // namespace
}  // namespace varnoset
