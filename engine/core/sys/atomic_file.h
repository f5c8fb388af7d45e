// Whole-file rewrites that a crash cannot half-do: the text goes to a temporary file beside the
// target, is flushed, and is renamed over the target. A reader sees the old file or the new one,
// never a mix, and a failed write leaves the old file in place. Files in the project are written
// only where the project's own symbolic links keep them inside its root: a cloned repository may
// ship a link, and following it out would let the project overwrite any file of its user.
#pragma once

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
  };
  Kind kind = Kind::Io;
  IoError io;  // Io only

  static WriteError leaves_root() { return {Kind::LeavesRoot, {}}; }
  static WriteError from_errno(int err) { return {Kind::Io, IoError::from_errno(err)}; }
  // "a symbolic link leads out of the project" or the operating system's text.
  std::string display() const;
};

// The note a skipped write leaves: "{} not written — a symbolic link leads out of the project".
std::string leaves_root_note(const std::filesystem::path& path);

// Replaces the file at `path` with `text`, unless a symbolic link on the way leads out of `root`
// (then nothing is touched and the error says so). A link whose target stays inside `root` is
// written through: the temporary file goes beside the target, so the rename stays on one file
// system. An existing file keeps its permission bits; a new one gets 0666 under the umask. The
// temporary name carries the process id and a process-wide counter; it is created exclusively (so
// never through a link planted at that name) and removed again when anything fails.
Result<void, WriteError> write_file_atomically(const std::filesystem::path& root,
                                               const std::filesystem::path& path,
                                               std::string_view text);

}  // namespace varnoset::core
