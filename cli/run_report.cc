#include "cli/run_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "cli/run_output.h"
#include "engine/core/base/text.h"
#include "engine/core/sys/fd.h"

namespace varnoset::cli {
namespace {

using core::Outcome;
using core::TestResult;
// Members keep the order they are added in; the report's layout is fixed.
using Json = nlohmann::ordered_json;

Json test_object(const TestResult& result) {
  Json test = Json::object();
  test["node_id"] = result.node_id;
  test["outcome"] = core::to_text(result.outcome);
  test["duration_ms"] = result.duration_ms();
  if (result.duration_ms() == 0 && result.duration_us != 0) {
    // Whole milliseconds call every quick test 0; their microseconds tell them apart.
    test["duration_us"] = result.duration_us;
  }
  if (!result.detail.empty()) {
    test["detail"] = result.detail;
  }
  if (result.skip_origin) {
    test["skip_origin"] = *result.skip_origin;
  }
  if (result.expanded) {
    test["expanded"] = true;
  }
  if (result.pure) {
    test["pure"] = *result.pure;
  }
  if (result.must_fork) {
    test["must_fork"] = true;
  }
  if (result.worker) {
    test["worker"] = *result.worker;
  }
  if (result.unit) {
    test["unit"] = *result.unit;
  }
  if (result.unit_started_ms) {
    test["unit_started_ms"] = *result.unit_started_ms;
  }
  if (result.unit_ended_ms) {
    test["unit_ended_ms"] = *result.unit_ended_ms;
  }
  return test;
}

Json report_object(std::span<const TestResult> results) {
  std::uint64_t counts[6] = {};
  for (const TestResult& result : results) {
    ++counts[static_cast<int>(result.outcome)];
  }
  const auto count = [&](Outcome outcome) { return counts[static_cast<int>(outcome)]; };

  Json report = Json::object();
  report["total"] = results.size();
  report["passed"] = count(Outcome::Passed);
  report["failed"] = count(Outcome::Failed);
  report["errored"] = count(Outcome::Error);
  report["skipped"] = count(Outcome::Skipped);
  report["xfailed"] = count(Outcome::XFail);
  report["xpassed"] = count(Outcome::XPass);
  report["skipped_modules"] = count_skipped_modules(results);
  report["exit_code"] = run_exit_code(results);
  const auto peaks = worker_peaks(results);
  if (!peaks.empty()) {
    Json workers = Json::array();
    for (const auto& [worker, peak] : peaks) {
      Json entry = Json::object();
      entry["worker"] = worker;
      entry["peak_rss_mb"] = peak;
      workers.push_back(std::move(entry));
    }
    report["workers"] = std::move(workers);
  }
  Json tests = Json::array();
  for (const TestResult& result : results) {
    tests.push_back(test_object(result));
  }
  report["tests"] = std::move(tests);
  return report;
}

}  // namespace

std::string render_run_report(std::span<const TestResult> results) {
  try {
    // A detail that is not UTF-8 (a worker printing raw bytes) must not cost
    // the whole report: such bytes become U+FFFD instead of failing the dump.
    return report_object(results).dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception& e) {
    Json failure = Json::object();
    failure["error"] = e.what();
    return failure.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

Result<void, IoError> write_run_report(const std::filesystem::path& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) {
    return unexpected(IoError::from_errno(errno));
  }
  VARNOSET_TRY(write_all(fd.get(), text.data(), text.size()));
  // A delayed write error (full disk on some file systems) shows up only at
  // close.
  if (::close(fd.release()) != 0 && errno != EINTR) {  // EINTR: Linux has closed it anyway
    return unexpected(IoError::from_errno(errno));
  }
  return {};
}

std::string format_report_warning(const std::filesystem::path& path, const IoError& error) {
  return format("warning: could not write --report {}: {}\n", path.native(), error.display());
}

}  // namespace varnoset::cli
