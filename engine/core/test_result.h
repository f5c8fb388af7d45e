// TestResult: the one record per test the engine hands upward. The worker layer builds it from an
// answer (or for a test that got none), the lanes stamp where and when it ran, and the run state,
// the daemon and the client keep, send, print and report it unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/outcome.h"

namespace varnoset::core {

struct TestResult {
  std::string node_id;
  Outcome outcome = Outcome::Error;
  std::uint64_t duration_ms = 0;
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

  bool operator==(const TestResult&) const = default;
};

}  // namespace varnoset::core
