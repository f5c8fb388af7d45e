/*
 * Tests the atomic writer: write_file_atomically(root, path, text) replaces a file under a project
 * root, and refuses with IsLink when the name is itself a symbolic link or with LeavesRoot when a
 * link leads outside the root. A refused or failed write leaves targets, links and nearby
 * directories as they were, including when the file size limit is hit. Temporary files are named
 * base.tmp-<pid>-<n>; atomic_temp_owner reads the pid from such a name, and remove_left_temp_files
 * deletes only those whose writer has exited. refused_write_note and leaves_root_note give the
 * text of the warning for a skipped write.
 */
#include "engine/core/sys/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace varnoset::core {
namespace {

namespace fs = std::filesystem;

// A project root and a directory beside it that stands for the rest of the user's files.
struct Layout {
  // dir must stay first: members are built in declaration order, and root and outside are built
  // from dir.path().
  testing::TempDir dir;
  fs::path root = dir.path() / "project";
  fs::path outside = dir.path() / "home";
  Layout() {
    fs::create_directories(root);
    fs::create_directories(outside);
  }
};

TEST(AtomicFileTest, ALinkAtTheNameIsNeverWrittenThroughWhereverItLeads) {
  struct Case {
    const char* name;
    // Plants whatever sits at (or above) root/"cache/state.json"; returns the file that must end
    // up holding the new text, or nothing when nothing may be written.
    std::function<std::optional<fs::path>(Layout&)> plant;
    // Left unset by the three outward cases and by "loop", so each of them expects LeavesRoot.
    WriteError::Kind refused = WriteError::Kind::LeavesRoot;  // when nothing may be written
  };
  // Only "no file yet" returns a path and so must be written; every other case expects a refusal.
  const Case cases[] = {
      {"no file yet",
       [](Layout& l) -> std::optional<fs::path> {
         fs::create_directories(l.root / "cache");
         return l.root / "cache/state.json";
       }},
      {"link to a file inside (a shipped link to the project's own git config)",
       [](Layout& l) -> std::optional<fs::path> {
         fs::create_directories(l.root / "cache");
         l.dir.write("project/real/state.json", "old");
         fs::create_symlink("../real/state.json", l.root / "cache/state.json");
         return std::nullopt;
       },
       WriteError::Kind::IsLink},
      {"chain of links that stays inside",
       [](Layout& l) -> std::optional<fs::path> {
         fs::create_directories(l.root / "cache");
         l.dir.write("project/real/state.json", "old");
         fs::create_symlink(l.root / "real/state.json", l.root / "hop");
         fs::create_symlink("../hop", l.root / "cache/state.json");
         return std::nullopt;
       },
       WriteError::Kind::IsLink},
      {"dangling link to a new file inside",
       [](Layout& l) -> std::optional<fs::path> {
         fs::create_directories(l.root / "cache");
         fs::create_symlink("../fresh.json", l.root / "cache/state.json");
         return std::nullopt;
       },
       WriteError::Kind::IsLink},
      {"link to a file outside", [](Layout&) { return std::optional<fs::path>(); }},
      {"dangling link to a path outside", [](Layout&) { return std::optional<fs::path>(); }},
      {"directory link leading outside", [](Layout&) { return std::optional<fs::path>(); }},
      {"link that goes out and comes back",
       [](Layout& l) -> std::optional<fs::path> {
         fs::create_directories(l.root / "cache");
         l.dir.write("project/real/state.json", "old");
         fs::create_symlink(l.root / "real/state.json", l.outside / "back");
         fs::create_symlink(l.outside / "back", l.root / "cache/state.json");
         return std::nullopt;
       },
       WriteError::Kind::IsLink},
      {"loop",
       [](Layout& l) -> std::optional<fs::path> {
         fs::create_directories(l.root / "cache");
         fs::create_symlink("b", l.root / "cache/state.json");
         // The two links point at each other and never resolve, and the case expects LeavesRoot
         // rather than IsLink.
         fs::create_symlink("state.json", l.root / "cache/b");
         return std::nullopt;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    const std::string name = c.name;
    // The outward cases share one shape: a file of the user's that must keep its bytes.
    const fs::path victim = l.dir.write("home/victim", "the user's own bytes");
    if (name == "link to a file outside") {
      fs::create_directories(l.root / "cache");
      fs::create_symlink(victim, l.root / "cache/state.json");
    } else if (name == "dangling link to a path outside") {
      fs::create_directories(l.root / "cache");
      fs::create_symlink(l.outside / "new-file", l.root / "cache/state.json");
    } else if (name == "directory link leading outside") {
      // Here cache itself points outside, so no link sits at the name, yet the write must still be
      // refused.
      fs::create_directory_symlink(l.outside, l.root / "cache");
    }
    const auto expected = c.plant(l);
    const fs::path path = l.root / "cache/state.json";
    // Taken before the write so that afterwards the test can check the name is still a link, or
    // still not one.
    const bool was_link = fs::is_symlink(fs::symlink_status(path));

    auto written = write_file_atomically(l.root, path, "new");
    if (expected) {
      ASSERT_TRUE(written.has_value()) << written.error().display();
      EXPECT_EQ(testing::read_file(*expected), "new");
      EXPECT_EQ(fs::is_symlink(fs::symlink_status(path)), was_link) << "a link stays a link";
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().kind, c.refused);
      // The note's wording depends on the kind: IsLink says the name is a link, and LeavesRoot
      // says a link leads out.
      EXPECT_EQ(refused_write_note(path, written.error()),
                path.native() + (c.refused == WriteError::Kind::IsLink
                                     ? " not written — it is a symbolic link"
                                     : " not written — a symbolic link leads out of the project"));
      EXPECT_EQ(fs::is_symlink(fs::symlink_status(path)), was_link) << "the link is left alone";
    }
    // Only the inside-target cases create real/state.json, and a refused write must leave its
    // "old" bytes there.
    if (fs::exists(l.root / "real/state.json")) {
      EXPECT_EQ(testing::read_file(l.root / "real/state.json"), "old")
          << "the target kept its bytes";
    }
    EXPECT_FALSE(fs::exists(l.root / "fresh.json"));
    EXPECT_EQ(testing::read_file(victim), "the user's own bytes");
    EXPECT_FALSE(fs::exists(l.outside / "new-file"));
    // Nothing else appears outside the root: no temporary file beside a target out there.
    std::size_t outside_entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(l.outside)) {
      ++outside_entries;
    }
    // outside holds only the victim, plus "back" in the case that goes out and comes back, so 2
    // entries there and 1 in every other case.
    EXPECT_EQ(outside_entries, name == "link that goes out and comes back" ? 2u : 1u);
  }
}

TEST(AtomicFileTest, ARootReachedThroughALinkIsStillTheRoot) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
  // Both root and path go through the alias, and the write still succeeds and lands in real.
  ASSERT_TRUE(write_file_atomically(dir.path() / "alias", dir.path() / "alias/f.json", "x"));
  EXPECT_EQ(testing::read_file(dir.path() / "real/f.json"), "x");
}

TEST(AtomicFileTest, TheSkippedWriteNoteNamesThePath) {
  EXPECT_EQ(leaves_root_note("/p/.varnoset-state.json"),
            "/p/.varnoset-state.json not written — a symbolic link leads out of the project");
}

TEST(AtomicFileTest, TheOwnerOfATemporaryNameIsReadFromItsNameAlone) {
  struct Case {
    const char* name;
    std::optional<pid_t> owner;
  };
  // A name is a temporary file of the base only if it is exactly base, ".tmp-", a nonzero decimal
  // pid, "-", and a decimal counter; an empty or non-digit part, pid 0, another base name, or an
  // extra prefix all give nothing.
  const Case cases[] = {
      {".varnoset-state.json.tmp-4242-0", 4242},
      {".varnoset-state.json.tmp-17-123", 17},
      {".varnoset-state.json", std::nullopt},
      {".varnoset-state.json.lock", std::nullopt},
      {".varnoset-state.json.tmp-4242", std::nullopt},
      {".varnoset-state.json.tmp-4242-", std::nullopt},
      {".varnoset-state.json.tmp--0", std::nullopt},
      {".varnoset-state.json.tmp-0-0", std::nullopt},
      {".varnoset-state.json.tmp-12a-0", std::nullopt},
      {".varnoset-state.json.tmp-12-0x", std::nullopt},
      {".varnoset-subinterp.json.tmp-4242-0", std::nullopt},
      {"x.varnoset-state.json.tmp-4242-0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(atomic_temp_owner(".varnoset-state.json", c.name), c.owner) << c.name;
  }
}

// A process id that no process has: a child that has been reaped.
pid_t gone_pid() {
  // The child exits at once and the parent waits for it, so the pid returned no longer names a
  // child of ours.
  pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(AtomicFileTest, TemporaryFilesOfAGoneWriterAreRemovedAndNothingElse) {
  testing::TempDir dir;
  const fs::path state = dir.path() / ".varnoset-state.json";
  dir.write(".varnoset-state.json", "{}");
  const std::string gone = std::to_string(gone_pid());
  const std::string ours = std::to_string(::getpid());
  // Process 1 counts as a live writer, so its temporary file must stay.
  const std::string alive = "1";  // init runs for as long as the system does
  const std::vector<std::string> removed = {".varnoset-state.json.tmp-" + gone + "-0",
                                            ".varnoset-state.json.tmp-" + gone + "-7"};
  const std::vector<std::string> kept = {
      ".varnoset-state.json",
      ".varnoset-state.json.tmp-" + ours + "-0",
      ".varnoset-state.json.tmp-" + alive + "-0",
      ".varnoset-subinterp.json.tmp-" + gone + "-0",
      "notes.tmp-" + gone + "-0",
  };
  for (const auto& name : removed) {
    dir.write(name, "half a state");
  }
  for (const auto& name : kept) {
    if (name != ".varnoset-state.json") {
      dir.write(name, "x");
    }
  }
  // A directory of that name is not a temporary file, whoever named it.
  fs::create_directory(dir.path() / (".varnoset-state.json.tmp-" + gone + "-9"));

  // Returns how many files it removed: the two of the gone pid, and not its directory or its files
  // under other base names.
  EXPECT_EQ(remove_left_temp_files(state), removed.size());
  for (const auto& name : removed) {
    EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  }
  for (const auto& name : kept) {
    EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / (".varnoset-state.json.tmp-" + gone + "-9")));
}

TEST(AtomicFileTest, AWritePastTheFileSizeLimitFailsAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  const fs::path state = dir.path() / "state.json";
  dir.write("state.json", "old");
  // In a child, so that the limit binds nobody else; as the programs do, SIGXFSZ is ignored and
  // the write sees EFBIG.
  pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      // Soft and hard limits are both 64 bytes, far below the 4096 bytes written.
      64, 64
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = write_file_atomically(dir.path(), state, std::string(4096, 'x'));
    const bool efbig = !written && written.error().kind == WriteError::Kind::Io &&
                       written.error().io.code == EFBIG;
    ::_exit(efbig ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The failed write must leave the old content in place and no temporary file beside it.
  EXPECT_EQ(testing::read_file(state), "old");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"state.json"}));
}

}  // namespace
}  // namespace varnoset::core
