/*
 * Drives read_regular_file through a table. Each case plants one kind of entry at the same path,
 * reads it with a cap of 8 bytes, and checks either the text read or the kind of refusal. The
 * second test checks which refusal kinds refusal_note turns into a warning line, and that the
 * other kinds give no line.
 */
#include "engine/core/sys/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/temp_dir.h"

namespace varnoset::core {
namespace {

namespace fs = std::filesystem;

void write_at(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(RegularFileTest, OnlyRegularFilesWithinTheCapAreRead) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;  // makes whatever sits at the path
    std::optional<std::string> text;             // what is read, when anything
    // This field is checked only when `text` is nullopt. Cases that expect text leave it at its
    // default.
    ReadRefusal::Kind refusal = ReadRefusal::Kind::Missing;
  };
  // The cap at the read is 8 and inclusive: "12345678" is 8 bytes and is read whole, while
  // "123456789" is 9 bytes and is refused as TooLarge.
  const Case cases[] = {
      {"regular file", [](const fs::path& p) { write_at(p, "abc"); }, "abc"},
      {"empty file", [](const fs::path& p) { write_at(p, ""); }, ""},
      {"exactly the cap", [](const fs::path& p) { write_at(p, "12345678"); }, "12345678"},
      {"link to a regular file",
       [](const fs::path& p) {
         write_at(p.parent_path() / "elsewhere", "via link");
         // The link is followed, and the case expects the target's text. So the kind of the final
         // target decides, as the /dev/zero link case also shows.
         fs::create_symlink(p.parent_path() / "elsewhere", p);
       },
       "via link"},
      {"missing", [](const fs::path&) {}, std::nullopt, ReadRefusal::Kind::Missing},
      {"one byte over the cap", [](const fs::path& p) { write_at(p, "123456789"); }, std::nullopt,
       ReadRefusal::Kind::TooLarge},
      // Opening a FIFO without a writer would wait for one for ever.
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, std::nullopt,
       ReadRefusal::Kind::NotRegular},
      // Reading an endless device would take memory until the process is killed.
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       std::nullopt, ReadRefusal::Kind::NotRegular},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, std::nullopt,
       ReadRefusal::Kind::NotRegular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh directory, so nothing an earlier case planted remains at `path`.
    testing::TempDir dir;
    const auto path = dir.path() / "file.json";
    c.plant(path);
    auto read = read_regular_file(path, 8);
    if (c.text) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, *c.text);
    } else {
      ASSERT_FALSE(read.has_value());
      // On refusal, the error carries a ReadRefusal, and only its kind is compared here.
      EXPECT_EQ(read.error().kind, c.refusal);
    }
  }
}

TEST(RegularFileTest, OnlyFilesThatAreNotWhatTheyShouldBeGetAWarning) {
  const fs::path path = "/p/.varnoset-state.json";
  EXPECT_EQ(refusal_note(path, {ReadRefusal::Kind::NotRegular, 0}),
            "warning: ignoring /p/.varnoset-state.json — not a regular file");
  // The second field of ReadRefusal carries the limit into the message: 1024 appears as "larger
  // than 1024 bytes".
  EXPECT_EQ(refusal_note(path, {ReadRefusal::Kind::TooLarge, 1024}),
            "warning: ignoring /p/.varnoset-state.json — larger than 1024 bytes");
  // A Missing file and an Unreadable one both yield nullopt, so no warning line is produced for
  // them.
  EXPECT_EQ(refusal_note(path, {ReadRefusal::Kind::Missing, 0}), std::nullopt);
  EXPECT_EQ(refusal_note(path, {ReadRefusal::Kind::Unreadable, 0}), std::nullopt);
}

}  // namespace
}  // namespace varnoset::core
