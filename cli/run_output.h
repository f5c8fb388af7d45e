// What `varnoset run` prints, whichever way the results came (daemon or in
// process): the run header on stderr, one tab-separated line per test on stdout
// (failure text indented under it), then the tally and the memory line on
// stderr. stdout stays machine-readable; everything for the person at the
// terminal goes to stderr. The format_* functions build texts; print_run_output
// writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/model/outcome.h"
#include "engine/core/model/run_config.h"
#include "engine/core/model/test_result.h"

namespace varnoset::cli {

// "PASS", "FAIL", "SKIP", "XFAIL", "XPASS", "ERROR".
std::string_view outcome_word(core::Outcome outcome);

// "fork", "subinterp", "subprocess" and "locality", "round-robin".
std::string_view fmt_strategy(core::Strategy strategy);
std::string_view fmt_scheduler_kind(core::SchedulerKind kind);

// The header text without prefix, e.g. "strategy=fork scheduler=locality
// workers=8 timeout=60000ms optimistic-no-fork shared-import learned=2
// forced-fork,40 durations". `config` is the effective one (workers already
// capped); the counts are the sizes of the effective plan's must-fork set and
// durations map.
std::string format_run_header(const core::RunConfig& config, std::size_t must_fork_count,
                              std::size_t durations_count);

// The header as printed on stderr: "varnoset: {}\n", or "varnoset: {} via
// daemon\n" when the daemon ran the tests.
std::string format_run_header_line(std::string_view header, bool via_daemon);

// The number of distinct skip origins among the results (modules skipped at
// import).
std::size_t count_skipped_modules(std::span<const core::TestResult> results);

// For each worker (lane index) the largest peak RSS in MiB among its results;
// only results that carry both a worker and a peak count. Ordered by worker.
std::map<std::uint64_t, std::uint64_t> worker_peaks(std::span<const core::TestResult> results);

// The stdout lines: "{word}\t{node id}\n" per result, each followed by its
// detail indented by four spaces when the outcome is failed, xfail, xpass or
// error. Empty when `quiet`.
std::string format_test_lines(std::span<const core::TestResult> results, bool quiet);

// "{} passed, {} failed, {} error, {} skipped{}, {} total\n", with ", {} xfailed" and ", {}
// xpassed" before the total when there are any, so that the counts add up to the total.
std::string format_tally(std::span<const core::TestResult> results);

// "varnoset: memory: ...\n", or nothing when no result carries worker memory
// data.
std::optional<std::string> format_memory_line(std::span<const core::TestResult> results);

// 1 when any result failed or errored, else 0.
int run_exit_code(std::span<const core::TestResult> results);

// Writes the per-test lines to `out` and the tally and memory line to `err`.
void print_run_output(std::span<const core::TestResult> results, bool quiet,
                      std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace varnoset::cli
