/*
 * Checks how a project root becomes the daemon's socket path. socket_hash_message turns a path
 * into its kept components, joined with no separator, followed by their total byte count as an
 * 8-byte little-endian number. socket_path_hash hashes that message, and socket_file_name writes
 * the hash as hex plus ".sock". daemon_socket_path_in resolves the root first and puts that name
 * in a "varnoset-N" directory under the given base, where N is its second argument. Further tests
 * cover the TMPDIR fallback, a path holding NUL, and how whatever occupies a socket path is named.
 */
#include "engine/daemon_lib/rpc/socket_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/core/sys/unix_socket.h"
#include "tests/support/temp_dir.h"

namespace varnoset::daemon {
namespace {

// Appends the eight bytes of n, lowest first, so le64(3) is byte 0x03 followed by seven zero
// bytes; the expected messages below end with this length suffix.
std::string le64(std::uint64_t n) {
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  return out;
}

// Empty and "." components are dropped and the rest are concatenated: "/a//b/./c/" keeps a, b and
// c, so the message is "abc" plus le64(3). The root and the empty path keep nothing, so their
// message is le64(0) alone.
TEST(SocketPathTest, HashMessageIsBuiltComponentByComponent) {
  struct Case {
    const char* name;
    std::string path;
    std::string expected;
  };
  // ".." is kept as written, so "/a/../b" counts a, .. and b as four bytes. A "." survives only as
  // the first component of a relative path, and a name that merely starts with a dot, such as
  // ".hidden", is an ordinary component.
  const Case cases[] = {
      {"plain absolute root", "/home/ann/proj", "homeannproj" + le64(11)},
      {"the root directory", "/", le64(0)},
      {"empty, repeated and dot components", "/a//b/./c/", "abc" + le64(3)},
      {"dot-dot is kept", "/a/../b", "a..b" + le64(4)},
      {"leading dot of a relative path is kept", "./a/./b", ".ab" + le64(3)},
      {"relative path", "x/y", "xy" + le64(2)},
      {"empty path", "", le64(0)},
      {"dot-prefixed names are ordinary", "/a/.hidden/.", "a.hidden" + le64(8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(socket_hash_message(c.path), c.expected);
  }
}

TEST(SocketPathTest, HashIsSipHash13UnderTheZeroKey) {
  // Expected values were computed independently with another SipHash-1-3 implementation keyed
  // with zeros, over the messages of the worked examples above.
  struct Case {
    const char* name;
    std::string path;
    std::string file_name;
  };
  // The last case shows that only the message is hashed: "/abc" and "/a//b/./c/" both produce
  // "abc" plus le64(3), so they get the same file name.
  const Case cases[] = {
      {"/home/ann/proj", "/home/ann/proj", "9d50f2d125bf6c83.sock"},
      {"/", "/", "bd60acb658c79e45.sock"},
      {"/a//b/./c/", "/a//b/./c/", "4f006f022933cf13.sock"},
      {"same bytes as /a//b/./c/", "/abc", "4f006f022933cf13.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(socket_file_name(socket_path_hash(c.path)), c.file_name);
  }
}

// The hash is always written as sixteen lowercase hex digits with leading zeros, so every name is
// 21 characters long.
TEST(SocketPathTest, FileNameIsSixteenZeroPaddedLowercaseHexDigits) {
  EXPECT_EQ(socket_file_name(0), "0000000000000000.sock");
  EXPECT_EQ(socket_file_name(0xabcULL), "0000000000000abc.sock");
  EXPECT_EQ(socket_file_name(0xffffffffffffffffULL), "ffffffffffffffff.sock");
}

// An empty TMPDIR value falls back to /tmp just as an absent one does; any other value is used
// unchanged.
TEST(SocketPathTest, TempDirTreatsEmptyTmpdirAsUnset) {
  struct Case {
    const char* name;
    std::optional<std::string_view> tmpdir;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"unset", std::nullopt, "/tmp"},
      {"empty", std::string_view(""), "/tmp"},
      {"set", std::string_view("/var/tmp/x"), "/var/tmp/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(temp_dir_from(c.tmpdir), c.expected);
  }
}

// The root does not exist, so there is nothing to resolve and its text is hashed as written; the
// expected name matches the first hash case.
TEST(SocketPathTest, NonexistentRootIsHashedAsWritten) {
  auto path = daemon_socket_path_in("/tmp", 1000, "/home/ann/proj");
  EXPECT_EQ(path, std::filesystem::path("/tmp/varnoset-1000/9d50f2d125bf6c83.sock"));
}

// Four other spellings of root all map to the one socket built from the hash of root's own text: a
// symlink to it, a trailing slash, a child followed by "..", and a trailing ".".
TEST(SocketPathTest, DifferentNamesOfOneDirectoryGiveOneSocket) {
  testing::TempDir dir;
  auto root = dir.path() / "proj";
  std::filesystem::create_directories(root / "sub");
  std::filesystem::create_symlink(root, dir.path() / "link");
  auto expected = daemon_socket_path_in("/t", 7, root);
  EXPECT_EQ(expected, std::filesystem::path("/t/varnoset-7") /
                          socket_file_name(socket_path_hash(root.native())));
  const std::filesystem::path names[] = {
      dir.path() / "link",
      std::filesystem::path(root.native() + "/"),
      root / "sub" / "..",
      root / ".",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name.native());
    EXPECT_EQ(daemon_socket_path_in("/t", 7, name), expected);
  }
}

// A path reached through a symlink comes back as the real root, and the socket equals
// daemon_socket_path_of_root of that resolved root.
TEST(SocketPathTest, ClientPairCarriesTheCanonicalRoot) {
  testing::TempDir dir;
  auto root = dir.path() / "proj";
  std::filesystem::create_directories(root);
  std::filesystem::create_symlink(root, dir.path() / "link");
  auto pair = daemon_socket_path(dir.path() / "link");
  EXPECT_EQ(pair.root, root);
  EXPECT_EQ(pair.socket, daemon_socket_path_of_root(root));
  EXPECT_EQ(pair.socket.filename().native(), socket_file_name(socket_path_hash(root.native())));

  // "missing" does not exist, so "missing/.." is not collapsed and the path is returned exactly as
  // given.
  auto missing = daemon_socket_path(dir.path() / "missing" / ".." / "x");
  EXPECT_EQ(missing.root, dir.path() / "missing" / ".." / "x");
}

// canonical_root returns a path with an embedded NUL byte for byte, NUL included.
TEST(SocketPathTest, PathWithNulIsUsedAsGiven) {
  std::string with_nul = std::string("/tmp\0/x", 7);
  EXPECT_EQ(canonical_root(std::filesystem::path(with_nul)).native(), with_nul);
}

// Only something other than a socket counts as an obstacle. A free path and a bound listener both
// give nullopt, while a regular file, a directory or a dangling symlink each yield a message
// naming what was found.
TEST(SocketPathTest, WhatIsInTheWayOfTheSocketIsNamed) {
  testing::TempDir dir;
  dir.write("file.sock", "not a socket");
  std::filesystem::create_directory(dir.path() / "dir.sock");
  std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "link.sock");
  auto bound = core::UnixListener::bind(dir.path() / "live.sock");
  ASSERT_TRUE(bound.has_value());
  struct Case {
    const char* name;
    const char* what;  // nothing: no obstacle
  };
  const Case cases[] = {
      {"free.sock", nullptr},           {"live.sock", nullptr},
      {"file.sock", "a regular file"},  {"dir.sock", "a directory"},
      {"link.sock", "a symbolic link"},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / c.name;
    auto obstacle = socket_path_obstacle(path);
    if (c.what == nullptr) {
      EXPECT_EQ(obstacle, std::nullopt) << c.name;
    } else {
      // The message holds the full path and the kind of entry found, then tells the user how to
      // recover.
      EXPECT_EQ(obstacle, path.string() + " is taken by " + c.what +
                              ", not a socket — move it away and start the daemon again")
          << c.name;
    }
  }
}

}  // namespace
}  // namespace varnoset::daemon
