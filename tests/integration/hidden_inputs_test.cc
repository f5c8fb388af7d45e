// A replay never shows a pass that what a test used beyond the project's sources has since turned
// into a failure: a folder it lists, a path it only checks (also while its module is imported), a
// file or module outside the project (also one read through pkgutil or importlib.resources), a
// project source read as text, what a session fixture set up for an earlier test read, what
// a process it started or C code read, and the environment. Each case changes a copy of
// hidden_inputs_project after a full run and a replay; pytest fails the test, and so do the
// daemon's `run` and a client run through the daemon.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/daemon_lib/state/state_file.h"
#include "tests/integration/client_run_support.h"
#include "tests/integration/daemon_service_support.h"

namespace varnoset {
namespace {

namespace fs = std::filesystem;
using testing::RunProject;

// The fixture's tests that use an input nobody can see: they run every time.
constexpr int kUnseen = 4;
// The number of tests in the fixture. Every count line gives it as the total, so a replay of the
// unchanged project shows kUnseen = 4 ran and kTotal - kUnseen = 20 cached.
constexpr int kTotal = 24;

// Runs `statements` against rows.db in the project root through Python's sqlite3, then commits and
// closes. A nonzero exit fails the calling test and shows Python's stderr.
void sqlite(const RunProject& project, const std::string& statements) {
  // The database path and the statements go in as argv[1] and argv[2], so they are never spliced
  // into the script text. executescript accepts several statements separated by semicolons.
  auto out = testing::run_command(
      {VARNOSET_TEST_PYTHON, "-c",
       "import sqlite3, sys\nc = sqlite3.connect(sys.argv[1])\nc.executescript(sys.argv[2])\n"
       "c.commit()\nc.close()\n",
       (project.root / "rows.db").string(), statements});
  ASSERT_EQ(out.exit_code, 0) << out.err;
}

// A fresh copy of the fixture, with the folder beside it and the database it needs.
void make_hidden_inputs_project(RunProject& project) {
  // The fixture lands under project.root. Every path written below with an "outside/" prefix sits
  // beside it in project.dir, so those files belong to no project source.
  testing::make_fixture_project(project, "hidden_inputs_project");
  project.dir.write("outside/value.txt", "ok\n");
  project.dir.write("outside/outside_mod.py", "X = 1\n");
  // outside_reader.py (next line) opens this file while it is being imported. Editing it changes a
  // value that was fixed at import time.
  project.dir.write("outside/reader_data.txt", "ok\n");
  project.dir.write("outside/outside_reader.py",
                    "import os\n"
                    "with open(os.path.join(os.path.dirname(__file__), 'reader_data.txt')) as f:\n"
                    "    TEXT = f.read().strip()\n");
  // An empty __init__.py makes outside_pkg a package, so res.txt can be read as that package's
  // data.
  project.dir.write("outside/outside_pkg/__init__.py", "");
  project.dir.write("outside/outside_pkg/res.txt", "ok\n");
  // The target "size.bin" is relative, so it resolves next to the link in the project root.
  fs::create_symlink("size.bin", project.root / "link");
  // The table starts with the single row x = 1. The SQLite change adds row 2 and its undo deletes
  // it.
  sqlite(project, "create table t(x); insert into t values (1);");
}

// The old link is removed first because std::filesystem::create_symlink reports an error when the
// path already exists.
void point_link(const RunProject& project, const std::string& target) {
  fs::remove(project.root / "link");
  fs::create_symlink(target, project.root / "link");
}

// Each change is applied on top of a settled, replayed project. Its undo must restore exactly the
// state make_hidden_inputs_project left, because the next change expects every test to replay
// again.
struct Change {
  const char* name;
  std::function<void(const RunProject&)> apply;
  std::function<void(const RunProject&)> undo;
  // These are exact node ids. They are compared as a map against the failures pytest and varnoset
  // report, so a missing id or an extra failure both break the check.
  std::vector<std::string> failing;  // the tests pytest fails after the change
};

// `relative` is taken from project.dir. It must therefore start with "project/" for the fixture's
// own files or "outside/" for the folder beside it.
void write(const RunProject& project, const std::string& relative, const std::string& text) {
  project.dir.write(relative, text);
}

// fs::remove returns false and throws nothing when the path is already gone.
void remove_file(const RunProject& project, const std::string& relative) {
  fs::remove(project.dir.path() / relative);
}

std::vector<Change> changes() {
  // The prefix shared by the listing tests. All five of them fail when a file is added to the
  // folder they list.
  const std::string listing = "tests/test_listing.py::";
  return {
      {"a file added to a listed folder",
       [](const RunProject& p) { write(p, "project/data/c.txt", "c\n"); },
       [](const RunProject& p) { remove_file(p, "project/data/c.txt"); },
       {listing + "test_listdir", listing + "test_scandir", listing + "test_glob",
        listing + "test_walk", listing + "test_pathlib_iterdir"}},
      {"a checked path created",
       [](const RunProject& p) { write(p, "project/flag", ""); },
       [](const RunProject& p) { remove_file(p, "project/flag"); },
       {"tests/test_checks.py::test_flag_is_absent"}},
      {"a checked file resized",
       [](const RunProject& p) { write(p, "project/size.bin", "abcd"); },
       [](const RunProject& p) { write(p, "project/size.bin", "abc"); },
       {"tests/test_checks.py::test_size"}},
      {"a file made where Path.is_file looks",
       [](const RunProject& p) { write(p, "project/marker", ""); },
       [](const RunProject& p) { remove_file(p, "project/marker"); },
       {"tests/test_checks.py::test_marker_is_no_file"}},
      {"a file os.access looks for created",
       [](const RunProject& p) { write(p, "project/access_flag", ""); },
       [](const RunProject& p) { remove_file(p, "project/access_flag"); },
       {"tests/test_checks.py::test_access_flag_is_absent"}},
      {"a link os.readlink reads pointed elsewhere",
       [](const RunProject& p) { point_link(p, "proc_input.txt"); },
       [](const RunProject& p) { point_link(p, "size.bin"); },
       {"tests/test_checks.py::test_link_names_size_bin"}},
      {"a path checked while the module is imported created",
       [](const RunProject& p) { write(p, "project/import_flag", ""); },
       [](const RunProject& p) { remove_file(p, "project/import_flag"); },
       {"tests/test_import_checks.py::test_flag_absent_at_import"}},
      {"a file a session fixture read for an earlier test edited",
       [](const RunProject& p) { write(p, "project/shared.txt", "no\n"); },
       [](const RunProject& p) { write(p, "project/shared.txt", "ok\n"); },
       {"tests/test_wide.py::test_shared_first", "tests/test_wide.py::test_shared_second"}},
      {"a file a module outside the project read at import edited",
       [](const RunProject& p) { write(p, "outside/reader_data.txt", "no\n"); },
       [](const RunProject& p) { write(p, "outside/reader_data.txt", "ok\n"); },
       {"tests/test_outside_import.py::test_outside_data_read_at_import"}},
      {"a package's data file outside the project edited",
       [](const RunProject& p) { write(p, "outside/outside_pkg/res.txt", "no\n"); },
       [](const RunProject& p) { write(p, "outside/outside_pkg/res.txt", "ok\n"); },
       {"tests/test_resources.py::test_pkgutil_data",
        "tests/test_resources.py::test_resources_read_text"}},
      {"a source read as text edited",
       [](const RunProject& p) { write(p, "project/template.py", "VALUE = 2\n"); },
       [](const RunProject& p) { write(p, "project/template.py", "VALUE = 1\n"); },
       {"tests/test_resources.py::test_source_read_as_text"}},
      {"a file outside the project edited",
       [](const RunProject& p) { write(p, "outside/value.txt", "no\n"); },
       [](const RunProject& p) { write(p, "outside/value.txt", "ok\n"); },
       {"tests/test_outside.py::test_outside_file"}},
      {"a module outside the project edited",
       [](const RunProject& p) { write(p, "outside/outside_mod.py", "X = 2\n"); },
       [](const RunProject& p) { write(p, "outside/outside_mod.py", "X = 1\n"); },
       {"tests/test_outside.py::test_outside_module"}},
      {"a file a started process reads edited",
       [](const RunProject& p) { write(p, "project/proc_input.txt", "no\n"); },
       [](const RunProject& p) { write(p, "project/proc_input.txt", "ok\n"); },
       {"tests/test_process.py::test_subprocess_reads"}},
      {"a file os.system's shell checks created",
       [](const RunProject& p) { write(p, "project/sys_flag", ""); },
       [](const RunProject& p) { remove_file(p, "project/sys_flag"); },
       {"tests/test_process.py::test_system_checks"}},
      {"a file C code checks through ctypes created",
       [](const RunProject& p) { write(p, "project/c_flag", ""); },
       [](const RunProject& p) { remove_file(p, "project/c_flag"); },
       {"tests/test_native.py::test_ctypes_access"}},
      {"a row added to an SQLite database",
       [](const RunProject& p) { sqlite(p, "insert into t values (2);"); },
       [](const RunProject& p) { sqlite(p, "delete from t where x = 2;"); },
       {"tests/test_native.py::test_sqlite_rows"}},
  };
}

// Formats the daemon's final stderr line. For example, count_line(4, 20, 0) gives "4 ran, 20
// cached, 24 total, 0 failing\n". The total is always kTotal.
std::string count_line(int ran, int cached, int failing) {
  return std::to_string(ran) + " ran, " + std::to_string(cached) + " cached, " +
         std::to_string(kTotal) + " total, " + std::to_string(failing) + " failing\n";
}

// Builds the expected map: every id maps to "FAILED", and an id listed twice collapses into one
// entry.
std::map<std::string, std::string> failed_words(const std::vector<std::string>& ids) {
  std::map<std::string, std::string> words;
  for (const auto& id : ids) {
    words[id] = "FAILED";
  }
  return words;
}

// Only the entries of `words` that are failures.
std::map<std::string, std::string> failures(const std::map<std::string, std::string>& words) {
  std::map<std::string, std::string> out;
  for (const auto& [id, word] : words) {
    // pytest's summary says "FAILED" and the client's outcome words say "FAIL". Both become
    // "FAILED" so either source can be compared with failed_words. Passes, errors and anything
    // else are dropped.
    if (word == "FAILED" || word == "FAIL") {
      out[id] = "FAILED";
    }
  }
  return out;
}

TEST(HiddenInputsTest, TheDaemonsRunRerunsATestWhoseHiddenInputChanged) {
  REQUIRE_SHIM();
  RunProject project;
  make_hidden_inputs_project(project);
  const std::string root = project.root.string();
  auto first = testing::run_daemon_program(project, {"run", root});
  // The first run has no recorded outcomes, so all 24 tests run and none fail.
  EXPECT_EQ(first.err, count_line(kTotal, 0, 0)) << first.out;
  // Unchanged: everything replays but the tests whose inputs nobody can see.
  auto replay = testing::run_daemon_program(project, {"run", root});
  // A second run of the unchanged project caches 20 tests. The 4 tests whose inputs nobody can see
  // run again.
  EXPECT_EQ(replay.err, count_line(kUnseen, kTotal - kUnseen, 0));

  for (const auto& change : changes()) {
    SCOPED_TRACE(change.name);
    change.apply(project);
    // Checks pytest itself before the daemon runs. This way the expected failures are pytest's own
    // verdict on the changed project, not just the listed ids.
    EXPECT_EQ(failures(testing::pytest_summary_words(project)), failed_words(change.failing));
    auto rerun = testing::run_daemon_program(project, {"run", root});
    EXPECT_EQ(rerun.exit_code, 1) << rerun.err;
    // Only the failing count is matched. The ran and cached numbers of the rerun are left
    // unchecked.
    EXPECT_NE(rerun.err.find(", " + std::to_string(change.failing.size()) + " failing\n"),
              std::string::npos)
        << rerun.err;
    // The persisted state is read after the rerun. Exactly the tests that now fail must be
    // recorded as Failed, with no stale failure from an earlier change.
    auto state = daemon::load_persisted_state(daemon::state_file_path(project.root));
    std::map<std::string, std::string> recorded;
    for (const auto& [id, record] : state.tests) {
      if (record.outcome == daemon::RecordedOutcome::Failed) {
        recorded[id] = "FAILED";
      }
    }
    EXPECT_EQ(recorded, failed_words(change.failing));

    // Undone, the test passes again, and the next run replays it.
    change.undo(project);
    // This run, after the undo, must pass in full. It takes new outcomes, so the settled run below
    // can replay the 20 tests again.
    auto back = testing::run_daemon_program(project, {"run", root});
    EXPECT_EQ(back.exit_code, 0) << back.err;
    auto settled = testing::run_daemon_program(project, {"run", root});
    EXPECT_EQ(settled.err, count_line(kUnseen, kTotal - kUnseen, 0));
  }
}

TEST(HiddenInputsTest, AnotherEnvironmentRerunsEverythingAndSaysWhy) {
  REQUIRE_SHIM();
  RunProject project;
  make_hidden_inputs_project(project);
  const std::string root = project.root.string();
  auto env = testing::base_env(project);
  // The cache directory is kept inside the temporary project folder, so every daemon_run in this
  // test shares it.
  env["VARNOSET_CACHE_DIR"] = (project.dir.path() / "cache").string();
  auto daemon_run = [&](const std::map<std::string, std::string>& extra) {
    auto run_env = env;
    // std::map::insert leaves existing keys untouched. `extra` therefore adds variables but cannot
    // override one already in env.
    run_env.insert(extra.begin(), extra.end());
    return testing::run_command(testing::clean_argv(VARNOSET_DAEMON_BIN, {"run", root}, run_env));
  };
  EXPECT_EQ(daemon_run({}).exit_code, 0);
  EXPECT_EQ(daemon_run({}).err, count_line(kUnseen, kTotal - kUnseen, 0));

  // The only difference from the first two runs is $HIDDEN_MODE. Nothing is replayed, all 24 tests
  // run, and exactly one fails.
  auto other = daemon_run({{"HIDDEN_MODE", "broken"}});
  EXPECT_EQ(other.err,
            "varnoset: the recorded outcomes are not replayed — the environment changed since "
            "they were taken: $HIDDEN_MODE\n" +
                count_line(kTotal, 0, 1));
  EXPECT_EQ(other.exit_code, 1);
  // Back in the first environment the outcomes taken there are not the last ones either.
  auto back = daemon_run({});
  // Outcomes were last taken under HIDDEN_MODE=broken, so returning to the original environment
  // names the variable again and reruns. The next run then replays as before.
  EXPECT_NE(back.err.find("$HIDDEN_MODE"), std::string::npos) << back.err;
  EXPECT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(daemon_run({}).err, count_line(kUnseen, kTotal - kUnseen, 0));
}

// The installation is one input, and an edit inside it counts: a module patched in place in a site
// directory, or a .pth file pointed elsewhere, leaves the directory's listing as it was. Neither
// the replay nor the outcome cache answers from before the edit.
TEST(HiddenInputsTest, AnEditInsideTheInstallationReplaysNothing) {
  REQUIRE_SHIM();
  RunProject project;
  testing::make_fixture_project(project, "installation_project");
  auto env = testing::base_env(project);
  env["VARNOSET_CACHE_DIR"] = (project.dir.path() / "cache").string();
  // PYTHONUSERBASE moves the user site directory under the temporary folder. That keeps the
  // site-packages edits below inside this test.
  env["PYTHONUSERBASE"] = (project.dir.path() / "userbase").string();
  auto site_dir = testing::run_command(testing::clean_argv(
      VARNOSET_TEST_PYTHON, {"-c", "import site; print(site.getusersitepackages())"}, env));
  ASSERT_EQ(site_dir.exit_code, 0) << site_dir.err;
  // Python prints the user site path followed by a newline. Only the first line is kept as the
  // path.
  const fs::path site_packages = std::string(site_dir.out.substr(0, site_dir.out.find('\n')));
  fs::create_directories(site_packages);
  auto put = [](const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // Opening with "w" truncates, so each put replaces the whole file. A failed open ends only
    // this lambda.
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  put(site_packages / "sitemod.py", "X = 1\n");
  put(project.dir.path() / "first/pthmod.py", "Y = 1\n");
  put(project.dir.path() / "second/pthmod.py", "Y = 2\n");
  // The .pth file adds the directory "first" to sys.path, so pthmod imports with Y = 1.
  put(site_packages / "extra.pth", (project.dir.path() / "first").string() + "\n");
  const std::string root = project.root.string();
  auto daemon_run = [&] {
    return testing::run_command(testing::clean_argv(VARNOSET_DAEMON_BIN, {"run", root}, env));
  };
  // The installation project has two tests, so its count line always gives 2 as the total.
  const auto line = [](int ran, int cached, int failing) {
    return std::to_string(ran) + " ran, " + std::to_string(cached) + " cached, 2 total, " +
           std::to_string(failing) + " failing\n";
  };
  ASSERT_EQ(daemon_run().err, line(2, 0, 0));
  // The second run of the unchanged installation caches both tests.
  ASSERT_EQ(daemon_run().err, line(0, 2, 0));

  // The module is rewritten in place, so the site directory's listing stays the same. Both tests
  // still rerun and one fails.
  put(site_packages / "sitemod.py", "X = 2\n");
  auto patched = daemon_run();
  EXPECT_EQ(patched.exit_code, 1) << patched.err;
  // Other stderr lines precede the count line, so only the ending is matched. The site directory
  // must also be named (checked on the next line).
  EXPECT_TRUE(patched.err.ends_with(line(2, 0, 1))) << patched.err;
  EXPECT_NE(patched.err.find(site_packages.string()), std::string::npos) << patched.err;
  // Restoring X = 1 and running once more records passing outcomes before the .pth file is
  // changed.
  put(site_packages / "sitemod.py", "X = 1\n");
  EXPECT_EQ(daemon_run().exit_code, 0);

  // Pointing the .pth file at "second" makes pthmod import with Y = 2. Again both tests rerun and
  // one fails.
  put(site_packages / "extra.pth", (project.dir.path() / "second").string() + "\n");
  auto pointed = daemon_run();
  EXPECT_EQ(pointed.exit_code, 1) << pointed.err;
  EXPECT_TRUE(pointed.err.ends_with(line(2, 0, 1))) << pointed.err;
  EXPECT_NE(pointed.err.find("extra.pth"), std::string::npos) << pointed.err;
}

TEST(HiddenInputsTest, AClientRunThroughTheDaemonFailsATestWhoseHiddenInputChanged) {
  REQUIRE_SHIM();
  RunProject project;
  make_hidden_inputs_project(project);
  auto env = testing::service_env(project);
  testing::DaemonGuard guard(project, env);
  // The same canonical root string is passed to daemon start and to every client run.
  const std::string root = fs::canonical(project.root).string();
  auto start = testing::run_varnoset({"daemon", "start", root}, env);
  ASSERT_EQ(start.exit_code, 0) << start.err;
  auto run = [&] { return testing::run_client({root}, env); };
  // Two clean runs, each of which must report through the daemon, come before any change is
  // applied.
  for (int i = 0; i < 2; ++i) {
    auto clean = run();
    EXPECT_EQ(clean.exit_code, 0) << clean.out << clean.err;
    EXPECT_TRUE(testing::header_of(clean.err).value_or("").ends_with(" via daemon")) << clean.err;
  }
  // Here each change is undone right away, with no run in between. Only the final clean run shows
  // that the daemon recovers once everything is restored.
  for (const auto& change : changes()) {
    SCOPED_TRACE(change.name);
    change.apply(project);
    auto changed = run();
    EXPECT_TRUE(testing::header_of(changed.err).value_or("").ends_with(" via daemon"))
        << changed.err;
    EXPECT_EQ(changed.exit_code, 1) << changed.out << changed.err;
    // Only failures are compared. The client's "FAIL" words are turned into "FAILED" to match
    // failed_words.
    EXPECT_EQ(failures(testing::outcome_words(changed.out)), failed_words(change.failing))
        << changed.out;
    change.undo(project);
  }
  auto clean = run();
  EXPECT_EQ(clean.exit_code, 0) << clean.out << clean.err;
}

}  // namespace
}  // namespace varnoset
