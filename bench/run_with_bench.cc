// A small driver for benchmarks: collects a project and runs it through run_with, the client's
// in-process run, until the client's own run command exists. It prints one summary line on stdout:
//   tests=N passed=P failed=F skipped=S xfail=X xpass=Y error=E wall_ms=W sum_ms=D workers=K
// Usage: varnoset-run-bench ROOT [--workers N] [--strategy fork|subprocess] [--no-shared-import]
//        [--no-optimistic]
// The defaults are the client's: fork tier, shared import, restorable tests run without a fork.
// The interpreter and the worker script come from VARNOSET_PYTHON and VARNOSET_SHIM as usual.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/collect/regex_collector.h"
#include "engine/core/run/memory_budget.h"
#include "engine/core/run/run_loop.h"
#include "engine/core/workers/worker_process.h"

namespace {

using varnoset::core::Outcome;

int bench_main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: varnoset-run-bench ROOT [--workers N] [--strategy fork|subprocess] "
                 "[--no-shared-import] [--no-optimistic]\n");
    return 64;
  }
  const std::string root = argv[1];
  varnoset::core::RunConfig config;
  config.workers = varnoset::core::available_parallelism();
  config.optimistic = true;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--workers" && i + 1 < argc) {
      config.workers = static_cast<unsigned>(std::stoul(argv[++i]));
      config.workers_auto = false;
    } else if (arg == "--strategy" && i + 1 < argc) {
      const std::string_view name = argv[++i];
      auto strategy = varnoset::core::parse_strategy(name);
      // Only the display names, so a benchmark script names its tier one way.
      if (!strategy || varnoset::core::to_text(*strategy) != name) {
        std::fprintf(stderr, "unknown strategy\n");
        return 64;
      }
      config.strategy = *strategy;
    } else if (arg == "--no-shared-import") {
      config.shared_import = false;
    } else if (arg == "--no-optimistic") {
      config.optimistic = false;
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      return 64;
    }
  }
  const std::string python = varnoset::core::find_python();
  auto shim = varnoset::core::find_shim(python);
  if (!shim.has_value()) {
    std::fprintf(stderr, "error: %s\n", shim.error().display().c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  auto regexes = varnoset::core::build_collector_regexes();
  auto items = varnoset::core::collect_test_items(regexes, root);
  if (!items.has_value()) {
    std::fprintf(stderr, "error: %s\n", items.error().display().c_str());
    return 1;
  }
  auto outcome =
      varnoset::core::run_with(python, *shim, root, std::move(items).value(), config, {});
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  if (!outcome.has_value()) {
    std::fprintf(stderr, "error: %s\n", outcome.error().display().c_str());
    return 1;
  }
  for (const std::string& note : outcome->notes) {
    std::fprintf(stderr, "varnoset: %s\n", note.c_str());
  }
  unsigned long long counts[6] = {};
  unsigned long long sum_ms = 0;
  std::set<unsigned long long> lanes;
  for (const auto& r : outcome->results) {
    ++counts[static_cast<int>(r.outcome)];
    sum_ms += r.duration_ms();
    if (r.worker) {
      lanes.insert(*r.worker);
    }
    if (std::getenv("VARNOSET_BENCH_SHOW_ERRORS") != nullptr && r.outcome == Outcome::Error) {
      std::fprintf(stderr, "%s\t%s\n", r.node_id.c_str(), r.detail.substr(0, 300).c_str());
    }
  }
  if (const char* top = std::getenv("VARNOSET_BENCH_TOP"); top != nullptr) {
    // The slowest tests, to see where a run's time goes.
    std::vector<const varnoset::core::TestResult*> sorted;
    for (const auto& r : outcome->results) {
      sorted.push_back(&r);
    }
    std::sort(sorted.begin(), sorted.end(),
              [](auto* a, auto* b) { return a->duration_us > b->duration_us; });
    const std::size_t n = std::min<std::size_t>(sorted.size(), std::stoul(top));
    for (std::size_t i = 0; i < n; ++i) {
      std::fprintf(stderr, "%8llu ms  %s\n",
                   static_cast<unsigned long long>(sorted[i]->duration_ms()),
                   sorted[i]->node_id.c_str());
    }
  }
  std::printf(
      "tests=%zu passed=%llu failed=%llu skipped=%llu xfail=%llu xpass=%llu error=%llu "
      "wall_ms=%lld "
      "sum_ms=%llu workers=%zu\n",
      outcome->results.size(), counts[0], counts[1], counts[2], counts[3], counts[4], counts[5],
      static_cast<long long>(wall), sum_ms, lanes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // As in the programs: a worker that died makes a write fail, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return bench_main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
