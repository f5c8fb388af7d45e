// TestResult: the one record per test the engine hands upward. The worker layer builds it from an
// answer (or for a test that got none), the lanes stamp where and when it ran, and the run state,
// the daemon and the client keep, send, print and report it unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/model/outcome.h"

namespace varnoset::core {

// The lines a test touched, by file path; ordered bytewise by path.
using CoverageMap = std::map<std::string, std::vector<std::uint32_t>>;

struct TestResult {
  std::string node_id;
  Outcome outcome = Outcome::Error;
  // Microseconds: most tests take under a millisecond, and whole milliseconds would call them all
  // 0.
  std::uint64_t duration_us = 0;
  std::string detail;
  std::vector<std::string> touched_files;  // ascending bytewise
  std::optional<bool> pure;
  bool must_fork = false;
  std::optional<std::string> skip_origin;  // never empty
  bool expanded = false;
  std::vector<std::string> keywords;
  // Set only by the lanes.
  std::optional<std::uint64_t> worker;
  std::optional<std::uint64_t> unit;
  std::optional<std::uint64_t> unit_started_ms;
  std::optional<std::uint64_t> unit_ended_ms;
  std::optional<std::uint64_t> worker_peak_rss_mb;

  // The whole milliseconds older records and texts carry: always duration_us / 1000, truncated.
  std::uint64_t duration_ms() const { return duration_us / 1000; }

  bool operator==(const TestResult&) const = default;
};

// Why a test has no answer; its text becomes the result's detail.
struct NotRunReason {
  enum class Kind { Message, WorkerLost, NoResultReturned, PoolTimedOut };

  static NotRunReason message(std::string text);
  // `at`: the test during which the worker was lost; `error`: the text of that failure.
  static NotRunReason worker_lost(std::string at, std::string error);
  static NotRunReason no_result_returned();
  static NotRunReason pool_timed_out(std::chrono::nanoseconds waited);

  Kind kind = Kind::Message;
  std::string text;                      // Message
  std::string at;                        // WorkerLost
  std::string error;                     // WorkerLost
  std::chrono::nanoseconds duration{0};  // PoolTimedOut

  // "not run: the worker was lost at {} ({})", "no result returned by subinterp pool", ...
  std::string detail() const;
};

// A failure when a worker's test session ended (a session fixture's teardown raised): the test it
// goes to, the last one that worker ran, and pytest's text of it.
struct SessionEnd {
  std::string node_id;
  std::string detail;

  bool operator==(const SessionEnd&) const = default;
};

// A teardown failure added to the test whose last result is results[at], as pytest reports a test's
// teardown that fails after its outcome: an Error result of its own right after it. When
// results[at] is that error already (it follows a result of the same test), the text is added to
// it instead: a test has one teardown.
void add_teardown_failure(std::vector<TestResult>& results, std::size_t at,
                          std::string_view detail);

// Whole milliseconds of `d`, truncated (a negative duration is 0).
std::uint64_t whole_ms(std::chrono::nanoseconds d);
// Whole microseconds of `d`, truncated (a negative duration is 0).
std::uint64_t whole_us(std::chrono::nanoseconds d);
// The microseconds of `ms` milliseconds, or the largest u64 when they do not fit: what a duration
// known only in milliseconds (an older worker's, an older state file's) stands for.
std::uint64_t us_from_ms(std::uint64_t ms);

// The keys of a coverage map the caller is done with, in the map's ascending order: moved out, not
// copied.
std::vector<std::string> coverage_files(CoverageMap&& coverage);

// The Error result of a test that got no answer, its detail the reason's text.
TestResult lost_item_result(std::string node_id, NotRunReason reason,
                            std::chrono::nanoseconds elapsed);

}  // namespace varnoset::core
