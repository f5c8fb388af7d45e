/*
 * Turns a run's TestResult list into the texts `varnoset run` shows and the exit code it ends
 * with. Small helpers count things over the results, such as distinct skip origins and each
 * worker's peak memory. The format_* functions then build strings from those counts without
 * writing anything, so their texts can be compared directly. print_run_output is the one writer:
 * the per-test lines go to the out stream, which is flushed, then the tally and the optional
 * memory line go to the err stream. format_run_header works from the RunConfig rather than the
 * results and is not printed here.
 */
#include "cli/run_output.h"

#include <algorithm>
#include <set>

#include "engine/core/base/text.h"

namespace varnoset::cli {
namespace {

using core::Outcome;
using core::TestResult;

// These are the outcomes whose detail text is shown under their line; Passed and Skipped print
// only their line, even when they carry a detail.
bool prints_detail(Outcome outcome) {
  return outcome == Outcome::Failed || outcome == Outcome::XFail || outcome == Outcome::XPass ||
         outcome == Outcome::Error;
}

// Splits at "\n", dropping a "\r" right before it; a final "\n" ends the last
// line rather than starting an empty one.
void append_indented_lines(std::string_view text, std::string* out) {
  // Example: "a\r\nb\n" gives "    a\n    b\n", while "a\n\nb" keeps the blank middle line as four
  // spaces and a newline. Empty text adds nothing.
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    *out += "    ";
    *out += line;
    *out += '\n';
    // With no newline left, this was the last, unterminated line. Without the break, nl + 1 would
    // wrap to 0 and the loop would never end.
    if (nl == std::string_view::npos) {
      break;
    }
    text.remove_prefix(nl + 1);
  }
}

void write_all(std::FILE* stream, std::string_view text) {
  if (!text.empty()) {
    // The terminal or pipe going away is not something the run can act on; the
    // exit code still follows the results.
    (void)std::fwrite(text.data(), 1, text.size(), stream);
  }
}

}  // namespace

std::string_view outcome_word(Outcome outcome) {
  switch (outcome) {
    case Outcome::Passed:
      return "PASS";
    case Outcome::Failed:
      return "FAIL";
    case Outcome::Skipped:
      return "SKIP";
    case Outcome::XFail:
      return "XFAIL";
    case Outcome::XPass:
      return "XPASS";
    case Outcome::Error:
      return "ERROR";
  }
  // Reached only by a value that matches none of the cases above, which then reads as an error.
  return "ERROR";
}

std::string_view fmt_strategy(core::Strategy strategy) { return core::to_text(strategy); }

std::string_view fmt_scheduler_kind(core::SchedulerKind kind) { return core::to_text(kind); }

// Example: a fork config with optimistic and shared_import set, must_fork_count 2 and
// durations_count 0, ends in " optimistic-no-fork shared-import learned=2 forced-fork". With both
// counts at 0, no learned= part appears.
std::string format_run_header(const core::RunConfig& config, std::size_t must_fork_count,
                              std::size_t durations_count) {
  std::string header =
      format("strategy={} scheduler={} workers={} timeout={}ms", fmt_strategy(config.strategy),
             fmt_scheduler_kind(config.scheduler), config.workers, config.timeout_ms);
  // Subinterp runs only part of the tests on its pool, so the header also names the tier the rest
  // falls back to.
  if (config.strategy == core::Strategy::Subinterp) {
    header += format(" (safe subset; rest via {})", fmt_strategy(core::Strategy::Fork));
  }
  header += config.optimistic ? " optimistic-no-fork" : " fork-per-test";
  header += config.shared_import ? " shared-import" : " import-per-worker";
  if (config.shard_modules) {
    header += " shard-modules";
  }
  if (must_fork_count != 0 || durations_count != 0) {
    std::string learned;
    if (must_fork_count != 0) {
      learned += format("{} forced-fork", must_fork_count);
    }
    if (durations_count != 0) {
      if (!learned.empty()) {
        learned += ',';
      }
      learned += format("{} durations", durations_count);
    }
    header += " learned=" + learned;
  }
  return header;
}

std::string format_run_header_line(std::string_view header, bool via_daemon) {
  return format(via_daemon ? "varnoset: {} via daemon\n" : "varnoset: {}\n", header);
}

std::size_t count_skipped_modules(std::span<const TestResult> results) {
  // The views point into the results' own strings, and the set lives only inside this call, so
  // they stay valid. Two results with the same origin count once.
  std::set<std::string_view> origins;
  for (const TestResult& result : results) {
    if (result.skip_origin) {
      origins.insert(*result.skip_origin);
    }
  }
  return origins.size();
}

std::map<std::uint64_t, std::uint64_t> worker_peaks(std::span<const TestResult> results) {
  std::map<std::uint64_t, std::uint64_t> peaks;
  for (const TestResult& result : results) {
    // peaks[] starts a new worker at 0, so its first peak always wins. For example, worker 0
    // reporting 120 and then 150 MB ends at 150.
    if (result.worker && result.worker_peak_rss_mb) {
      std::uint64_t& peak = peaks[*result.worker];
      peak = std::max(peak, *result.worker_peak_rss_mb);
    }
  }
  return peaks;
}

std::string format_test_lines(std::span<const TestResult> results, bool quiet) {
  std::string out;
  if (quiet) {
    return out;
  }
  for (const TestResult& result : results) {
    out += outcome_word(result.outcome);
    out += '\t';
    out += result.node_id;
    out += '\n';
    if (prints_detail(result.outcome)) {
      append_indented_lines(result.detail, &out);
    }
  }
  return out;
}

std::string format_tally(std::span<const TestResult> results) {
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t errored = 0;
  std::size_t skipped = 0;
  std::size_t xfailed = 0;
  std::size_t xpassed = 0;
  for (const TestResult& result : results) {
    switch (result.outcome) {
      case Outcome::Passed:
        ++passed;
        break;
      case Outcome::Failed:
        ++failed;
        break;
      case Outcome::Error:
        ++errored;
        break;
      case Outcome::Skipped:
        ++skipped;
        break;
      case Outcome::XFail:
        ++xfailed;
        break;
      case Outcome::XPass:
        ++xpassed;
        break;
    }
  }
  // Shown only when there are any, so that the numbers before the total always add up to it.
  std::string expected;
  if (xfailed != 0) {
    expected += format(", {} xfailed", xfailed);
  }
  if (xpassed != 0) {
    expected += format(", {} xpassed", xpassed);
  }
  std::string modules;
  if (const std::size_t n = count_skipped_modules(results); n != 0) {
    modules = format(" ({} module{} skipped at import)", n, n == 1 ? "" : "s");
  }
  // Example: three passes, one failure and one xfail give "3 passed, 1 failed, 0 error, 0 skipped,
  // 1 xfailed, 5 total". The skipped-modules note, when present, sits right after "skipped".
  return format("{} passed, {} failed, {} error, {} skipped{}{}, {} total\n", passed, failed,
                errored, skipped, modules, expected, results.size());
}

std::optional<std::string> format_memory_line(std::span<const TestResult> results) {
  const auto peaks = worker_peaks(results);
  if (peaks.empty()) {
    return std::nullopt;
  }
  // Example: workers 0 and 1 peaking at 150 and 90 MB give "2 workers, peak 150 MB each at most,
  // 240 MB together". The total adds each worker's own peak, and those peaks need not have
  // happened at the same moment.
  std::uint64_t largest = 0;
  std::uint64_t together = 0;
  for (const auto& [worker, peak] : peaks) {
    largest = std::max(largest, peak);
    together += peak;
  }
  const std::size_t n = peaks.size();
  return format(
      "varnoset: memory: {} worker{}, peak {} MB each at most, {} MB "
      "together\n",
      n, n == 1 ? "" : "s", largest, together);
}

int run_exit_code(std::span<const TestResult> results) {
  // Skipped, xfail and xpass results leave the code at 0, and an empty result list also gives 0.
  const bool bad = std::any_of(results.begin(), results.end(), [](const TestResult& result) {
    return result.outcome == Outcome::Failed || result.outcome == Outcome::Error;
  });
  return bad ? 1 : 0;
}

void print_run_output(std::span<const TestResult> results, bool quiet, std::FILE* out,
                      std::FILE* err) {
  write_all(out, format_test_lines(results, quiet));
  (void)std::fflush(out);  // the lines come before the tally when both streams
                           // share a terminal
  write_all(err, format_tally(results));
  // The memory line is left out entirely when no result carried both a worker and a peak.
  if (const auto memory = format_memory_line(results)) {
    write_all(err, *memory);
  }
}

}  // namespace varnoset::cli
