/*
 * Builds the reasons a test has no answer and their detail texts. It inserts or merges teardown
 * failures into a result list, converts durations between units with truncation and saturation,
 * and turns a reason into an Error result with lost_item_result.
 */
#include "engine/core/model/test_result.h"

#include "engine/core/base/text.h"

namespace varnoset::core {

NotRunReason NotRunReason::message(std::string text) {
  NotRunReason r;
  r.kind = Kind::Message;
  r.text = std::move(text);
  return r;
}

NotRunReason NotRunReason::worker_lost(std::string at, std::string error) {
  NotRunReason r;
  r.kind = Kind::WorkerLost;
  r.at = std::move(at);
  r.error = std::move(error);
  return r;
}

NotRunReason NotRunReason::no_result_returned() {
  NotRunReason r;
  r.kind = Kind::NoResultReturned;
  return r;
}

NotRunReason NotRunReason::pool_timed_out(std::chrono::nanoseconds waited) {
  NotRunReason r;
  r.kind = Kind::PoolTimedOut;
  r.duration = waited;
  return r;
}

// Each kind reads only its own fields, so a reason built by another factory shows no stray text.
std::string NotRunReason::detail() const {
  switch (kind) {
    case Kind::Message:
      return text;
    case Kind::WorkerLost:
      return format("not run: the worker was lost at {} ({})", at, error);
    case Kind::NoResultReturned:
      return "no result returned by subinterp pool";
    case Kind::PoolTimedOut:
      return format(
          "no result from the sub-interpreter pool within {}s \u2014 a test in this batch blocked "
          "where nothing "
          "could interrupt it; the pool was killed (VNS-104)",
          fixed_seconds(duration, 0));
  }
  // Reached only for a kind outside the enum; it falls back to the Message text.
  return text;
}

void add_teardown_failure(std::vector<TestResult>& results, std::size_t at,
                          std::string_view detail) {
  // at() throws std::out_of_range when at is past the end, so a bad index never writes out of
  // bounds.
  TestResult& test = results.at(at);
  // Merges only when results[at] is an Error right after a result with the same node id. For
  // example, [A passed, A error] with at 1 appends to the error after a blank line. With [A
  // passed] and at 0, a new error goes in at 1.
  if (at > 0 && results[at - 1].node_id == test.node_id && test.outcome == Outcome::Error) {
    if (!test.detail.empty()) {
      test.detail += "\n\n";
    }
    test.detail += detail;
    return;
  }
  TestResult error;
  error.node_id = test.node_id;
  error.outcome = Outcome::Error;
  // An empty text still gives the new result a non-empty detail.
  error.detail = detail.empty() ? std::string("error") : std::string(detail);
  error.expanded = test.expanded;
  error.keywords = test.keywords;
  error.worker = test.worker;
  error.unit = test.unit;
  error.unit_started_ms = test.unit_started_ms;
  error.unit_ended_ms = test.unit_ended_ms;
  // The insert can reallocate, so `test` is not used after this line.
  results.insert(results.begin() + static_cast<std::ptrdiff_t>(at) + 1, std::move(error));
}

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  // Zero and negative durations are 0, which keeps a negative count from being cast to a huge
  // unsigned value.
  if (d.count() <= 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint64_t whole_us(std::chrono::nanoseconds d) {
  if (d.count() <= 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

std::uint64_t us_from_ms(std::uint64_t ms) {
  // kLimit is the largest millisecond count whose product with 1000 fits: 2 gives 2000, and
  // anything above kLimit saturates.
  constexpr std::uint64_t kLimit = UINT64_MAX / 1000;
  return ms > kLimit ? UINT64_MAX : ms * 1000;
}

std::vector<std::string> coverage_files(CoverageMap&& coverage) {
  std::vector<std::string> files;
  files.reserve(coverage.size());
  while (!coverage.empty()) {
    // extract unlinks each node so its key can be moved out; the caller's map is left empty.
    auto node = coverage.extract(coverage.begin());
    files.push_back(std::move(node.key()));
  }
  return files;
}

TestResult lost_item_result(std::string node_id, NotRunReason reason,
                            std::chrono::nanoseconds elapsed) {
  TestResult r;
  r.node_id = std::move(node_id);
  r.outcome = Outcome::Error;
  // The outcome is always Error, and the elapsed time is truncated to whole microseconds.
  r.duration_us = whole_us(elapsed);
  r.detail = reason.detail();
  return r;
}

}  // namespace varnoset::core
