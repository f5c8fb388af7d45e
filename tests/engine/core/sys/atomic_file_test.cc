#include "engine/core/sys/atomic_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/temp_dir.h"

namespace varnoset::core {
namespace {

namespace fs = std::filesystem;

// A project root and a directory beside it that stands for the rest of the user's files.
struct Layout {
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
    WriteError::Kind refused = WriteError::Kind::LeavesRoot;  // when nothing may be written
  };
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
      fs::create_directory_symlink(l.outside, l.root / "cache");
    }
    const auto expected = c.plant(l);
    const fs::path path = l.root / "cache/state.json";
    const bool was_link = fs::is_symlink(fs::symlink_status(path));

    auto written = write_file_atomically(l.root, path, "new");
    if (expected) {
      ASSERT_TRUE(written.has_value()) << written.error().display();
      EXPECT_EQ(testing::read_file(*expected), "new");
      EXPECT_EQ(fs::is_symlink(fs::symlink_status(path)), was_link) << "a link stays a link";
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().kind, c.refused);
      EXPECT_EQ(refused_write_note(path, written.error()),
                path.native() + (c.refused == WriteError::Kind::IsLink
                                     ? " not written — it is a symbolic link"
                                     : " not written — a symbolic link leads out of the project"));
      EXPECT_EQ(fs::is_symlink(fs::symlink_status(path)), was_link) << "the link is left alone";
    }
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
    EXPECT_EQ(outside_entries, name == "link that goes out and comes back" ? 2u : 1u);
  }
}

TEST(AtomicFileTest, ARootReachedThroughALinkIsStillTheRoot) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
  ASSERT_TRUE(write_file_atomically(dir.path() / "alias", dir.path() / "alias/f.json", "x"));
  EXPECT_EQ(testing::read_file(dir.path() / "real/f.json"), "x");
}

TEST(AtomicFileTest, TheSkippedWriteNoteNamesThePath) {
  EXPECT_EQ(leaves_root_note("/p/.varnoset-state.json"),
            "/p/.varnoset-state.json not written — a symbolic link leads out of the project");
}

}  // namespace
}  // namespace varnoset::core
