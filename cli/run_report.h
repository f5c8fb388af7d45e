// The JSON run report that --report writes: counts per outcome, the exit code,
// each worker's peak memory and one object per test (a test under a millisecond
// also gets its "duration_us"). It is the system's only
// pretty-printed JSON (2-space indent); members whose value is absent, empty or
// false are left out. The run flow renders it after the tally and writes it
// with write_run_report.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/base/io_error.h"
#include "engine/core/base/result.h"
#include "engine/core/model/test_result.h"

namespace varnoset::cli {

// The report text, without a final newline. Never fails: should serialising
// ever fail, the text is a compact {"error": "<message>"} object instead.
std::string render_run_report(std::span<const core::TestResult> results);

// Creates or truncates `path` (mode 0666 before the umask) and writes `text`
// whole.
Result<void, IoError> write_run_report(const std::filesystem::path& path, std::string_view text);

// "warning: could not write --report {}: {}\n" with the path as given and the
// error's text.
std::string format_report_warning(const std::filesystem::path& path, const IoError& error);

}  // namespace varnoset::cli
