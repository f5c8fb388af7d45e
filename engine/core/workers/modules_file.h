// The modules file tells every worker of a run which test files it will be asked about, so it can
// import them up front: the distinct file parts of the run's items, one a line. It lives in the
// shared temp dir under a guessable name, so it is created exclusively, private to us, and never
// through a link someone else planted; its guard removes it when the run ends.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/base/io_error.h"
#include "engine/core/base/result.h"
#include "engine/core/model/node_id.h"
#include "engine/core/sys/temp_file_guard.h"

namespace varnoset::core {

// The distinct file parts of the items' node ids, in ascending byte order, each followed by "\n".
std::string modules_file_text(std::span<const CollectedItem> items);

// Creates "varnoset-modules-{pid}-{n}.txt" in `dir` (n: the next value of a process-wide counter;
// a name that exists already is skipped for the next value) with mode 0600, O_EXCL and O_NOFOLLOW,
// and writes `text` whole. On a write failure the file is removed again.
Result<TempFileGuard, IoError> write_modules_file(const std::filesystem::path& dir,
                                                  std::string_view text);

}  // namespace varnoset::core
