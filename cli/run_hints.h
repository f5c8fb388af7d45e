// What the client reads from and writes to the state file around a run: the effective plan (the
// run configuration with its worker count capped, plus the must-fork ids and recorded durations)
// and, after an in-process run, the hints it learned (each test's duration, the tests that had to
// be forked). Everything else in the state file belongs to the daemon and is written back as read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/base/io_error.h"
#include "engine/core/base/result.h"
#include "engine/core/model/node_id.h"
#include "engine/core/model/run_config.h"
#include "engine/core/model/test_result.h"
#include "engine/core/sys/atomic_file.h"
#include "engine/daemon_lib/state/state_file.h"

namespace varnoset::cli {

struct EffectivePlan {
  core::RunConfig config;
  core::RunPlan plan;
  // The recorded known tests of each test file (see known_tests.h).
  std::map<std::string, daemon::KnownTests> known;
};

// What a run can teach about the tests only whole-file items see: the items as collected (before
// any known test replaced a whole-file item) and each test file's key when the run was planned.
struct KnownLearning {
  std::span<const core::CollectedItem> scanned;
  const std::map<std::string, std::string>* keys = nullptr;
};

// min(max(workers, 1), max(n, 1)): no more lanes than there are tests to give them.
unsigned capped_workers(unsigned workers, std::size_t n);

// The plan for a run of `n` tests below `root`: `must_fork` holds the recorded must-fork records
// and the forced_fork set, `durations_us` the recorded durations in microseconds, `trusted_pure`
// stays empty. A missing or damaged state file is the empty state; this never fails. A state file
// that is not a regular file (or is too large) adds its warning to `notes`.
EffectivePlan load_effective_plan(const core::RunConfig& config, std::size_t n,
                                  const std::filesystem::path& root,
                                  std::vector<std::string>& notes);

// Under the state lock, reads the state file afresh, records every result's duration (replacing
// the old one), adds the results that had to be forked to forced_fork and, given `known`, records
// each test file's known tests, then replaces the file atomically when that taught something: a
// new fork, a change of known tests or a test timed for the first time (in microseconds: a test an
// older writer timed only in milliseconds counts as new). Otherwise the file is left
// untouched, its durations as they were: new times of tests timed before are saved with the next
// change. A warning about the file read is
// added to `notes` unless it is there already.
Result<void, core::WriteError> record_hints(
    const std::filesystem::path& root, std::span<const core::TestResult> results,
    std::vector<std::string>& notes, const std::optional<KnownLearning>& known = std::nullopt);

}  // namespace varnoset::cli
