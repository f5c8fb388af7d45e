// RunConfig says how one run executes (lanes, limits, tier, scheduler); RunPlan carries what the
// run state knows about the tests (trusted pure, must fork, recorded durations); PoolSelection is
// the run's -k / -m / --strict-markers. The client fills RunConfig from its options, the daemon
// with fixed values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace varnoset::core {

enum class Strategy { Fork = 0, Subinterp = 1, Subprocess = 2 };
enum class SchedulerKind { Locality = 0, RoundRobin = 1 };

// Shown as "fork", "subinterp", "subprocess". Read as users type them: ASCII case and every "-"
// and "_" do not count, and "si", "subinterpreter" and "nofork" are accepted too.
std::string_view to_text(Strategy strategy);
std::optional<Strategy> parse_strategy(std::string_view text);
// Shown as "locality", "round-robin". Read the same way, with "rr" for round-robin.
std::string_view to_text(SchedulerKind kind);
std::optional<SchedulerKind> parse_scheduler_kind(std::string_view text);

// The longest per-test deadline a worker can arm. Its timers hold 2^63 nanoseconds (about 292
// years); its watchdog waits 2 s past the deadline, and a little room is left for rounding.
inline constexpr std::uint64_t kMaxTimeoutMs = 9'223'372'000'000;

struct RunConfig {
  bool workers_auto = true;
  unsigned workers = 4;
  std::optional<std::uint64_t> memory_limit_mb;
  std::uint64_t timeout_ms = 60000;
  bool optimistic = false;
  bool shared_import = true;
  SchedulerKind scheduler = SchedulerKind::Locality;
  bool shard_modules = false;
  Strategy strategy = Strategy::Fork;
  // Whether the run keeps the files each test touched. The daemon does (they are each test's deps
  // in its state); the client's own run keeps no test records, so its workers are asked to leave
  // them out.
  bool touched_files = true;
  // The failures after which no new test starts (the project's -x or --maxfail); 0: no limit.
  std::uint64_t max_failures = 0;

  bool operator==(const RunConfig&) const = default;
};

struct RunPlan {
  std::unordered_set<std::string> trusted_pure;
  std::unordered_set<std::string> must_fork;
  // node id -> recorded microseconds: quick tests weigh apart where whole milliseconds were all 0.
  std::unordered_map<std::string, std::uint64_t> durations_us;
  // Whether the tests pytest collects from files the scan cannot know (a conftest's own
  // collector) join the run; false for a run of chosen node ids.
  bool run_foreign_files = true;
  // Files whose whole-file item gave way to the list of tests a former run learned for them: a
  // test pytest collects there now that the list does not name is new, and runs too.
  std::unordered_set<std::string> learned_files;
  // Tests the run answers without running them (the daemon replays their recorded outcomes): a
  // whole-file item or a conftest's collector does not run them again.
  std::unordered_set<std::string> answered;
};

struct PoolSelection {
  std::optional<std::string> keyword;
  std::optional<std::string> marker;
  bool strict_markers = false;

  bool operator==(const PoolSelection&) const = default;
};

}  // namespace varnoset::core
