// Whole-file rewrites that a crash cannot half-do: the text goes to a temporary file beside the
// target, is flushed, and is renamed over the target. A reader sees the old file or the new one,
// never a mix, and a failed write leaves the old file in place.
#pragma once

#include <filesystem>
#include <string_view>

#include "engine/core/base/io_error.h"
#include "engine/core/base/result.h"

namespace varnoset::core {

// Replaces the file at `path` with `text`. A symbolic link at `path` is written through (the
// temporary file goes beside its target, so the rename stays on one file system). An existing
// file keeps its permission bits; a new one gets 0666 under the umask. The temporary name carries
// the process id and a process-wide counter; it is removed again when anything fails.
Result<void, IoError> write_file_atomically(const std::filesystem::path& path,
                                            std::string_view text);

}  // namespace varnoset::core
