// Whole-file rewrites that a crash cannot half-do: the text goes to a temporary file beside the
// target, is flushed, and is renamed over the target. A reader sees the old file or the new one,
// never a mix, and a failed write leaves the old file in place. A file in the project is never
// written through a symbolic link at its name, wherever the link leads: a cloned repository may
// ship
// `.varnoset-state.json -> .git/config`, and writing through it would replace a file the project
// keeps (or, leading out, any file of its user). Parent directories are followed only while they
// stay inside the root.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/base/io_error.h"
#include "engine/core/base/result.h"

namespace varnoset::core {

// Where a write to `path` lands once every symbolic link on the way is followed (the links at
// `path` itself and the ones among its parent directories), when that place is inside `root`
// (both compared in canonical form); nothing when some link leads out of `root`.
std::optional<std::filesystem::path> write_target_within(const std::filesystem::path& root,
                                                         const std::filesystem::path& path);

struct WriteError {
  enum class Kind {
    LeavesRoot,  // a symbolic link leads out of the root: nothing was written
    Io,          // the write itself failed
    IsLink,      // the file's name is a symbolic link that stays inside the root: nothing written
    Unreadable,  // the file exists but we cannot read it (another user's): nothing written
    Busy,        // another process kept the lock that guards the file: nothing written
  };
  Kind kind = Kind::Io;
  IoError io;  // Io only

  static WriteError leaves_root() { return {Kind::LeavesRoot, {}}; }
  static WriteError from_errno(int err) { return {Kind::Io, IoError::from_errno(err)}; }
  static WriteError is_link() { return {Kind::IsLink, {}}; }
  static WriteError unreadable() { return {Kind::Unreadable, {}}; }
  static WriteError busy() { return {Kind::Busy, {}}; }
  // "a symbolic link leads out of the project", "it is a symbolic link", "it exists but cannot be
  // read", "another process holds its lock", or the operating system's text.
  std::string display() const;
};

// The note a skipped write leaves: "{} not written — a symbolic link leads out of the project".
std::string leaves_root_note(const std::filesystem::path& path);

// The note for a write that was refused because of what sits at the name ("{} not written — {}"
// with the error's display text); nothing for an Io or Busy error, which each caller words itself.
std::optional<std::string> refused_write_note(const std::filesystem::path& path,
                                              const WriteError& error);

// Replaces the file at `path` with `text`, unless a symbolic link on the way leads out of `root`
// (LeavesRoot) or `path` itself is a symbolic link (IsLink); then nothing is touched. An existing
// file keeps its permission bits; a new one gets 0666 under the umask. The
// temporary name carries the process id and a process-wide counter; it is created exclusively (so
// never through a link planted at that name) and removed again when anything fails.
Result<void, WriteError> write_file_atomically(const std::filesystem::path& root,
                                               const std::filesystem::path& path,
                                               std::string_view text);

// The process id in the name of one of write_file_atomically's temporary files for `target_name`
// ("{target_name}.tmp-{pid}-{n}"); nothing for any other name.
std::optional<pid_t> atomic_temp_owner(std::string_view target_name, std::string_view name);

// Removes the temporary files that writers of `path` killed mid-write (SIGKILL, a crash) left
// beside it: regular files of our own user named as atomic_temp_owner reads them, whose process
// no longer exists. Call it while holding the lock the writers of `path` take, so that no write
// in progress is in the way. Returns how many were removed.
std::size_t remove_left_temp_files(const std::filesystem::path& path);

}  // namespace varnoset::core
