/*
 * Collects the project's test items with the regex collector and reduces them to the distinct file
 * parts of their node ids. A freshly launched worker then probes those modules. Each verdict is
 * printed as "word<TAB>module" on stdout and the tallies on stderr. A failure in collection or in
 * the probe prints an error and returns 1.
 */
#include "daemon/probe_command.h"

#include <cstdio>
#include <set>
#include <vector>

#include "engine/core/base/text.h"
#include "engine/core/collect/regex_collector.h"
#include "engine/core/model/node_id.h"
#include "engine/core/workers/safety_probe.h"
#include "engine/core/workers/worker_process.h"

namespace varnoset::daemon {
namespace {

// Unsafe alone is printed in capitals; Unknown, and any value outside the three, gives "unknown".
const char* verdict_word(core::Verdict verdict) {
  switch (verdict) {
    case core::Verdict::Safe:
      return "safe";
    case core::Verdict::Unsafe:
      return "UNSAFE";
    case core::Verdict::Unknown:
      break;
  }
  return "unknown";
}

}  // namespace

int probe_command(const std::string& python, const std::string& shim, const std::string& root) {
  auto regexes = core::build_collector_regexes();
  auto items = core::collect_test_items(regexes, root);
  if (!items) {
    std::fputs(format("error: collection failed: {}\n", items.error().display()).c_str(), stderr);
    return 1;
  }
  // The set keeps each file once, however many tests it holds, and sorts them, so the probe
  // receives each module once in ascending order.
  std::set<std::string> module_set;
  for (const auto& item : *items) {
    module_set.emplace(core::node_id_file_part(item.node_id));
  }
  std::vector<std::string> modules(module_set.begin(), module_set.end());
  auto verdicts = core::run_safety_probe(core::worker_launch_new(python, shim, root), modules);
  if (!verdicts) {
    std::fputs(format("error: {}\n", verdicts.error()).c_str(), stderr);
    return 1;
  }
  std::size_t safe = 0;
  std::size_t unsafe = 0;
  std::size_t unknown = 0;
  std::string out;
  for (const auto& [module, verdict] : *verdicts) {
    safe += verdict == core::Verdict::Safe ? 1 : 0;
    unsafe += verdict == core::Verdict::Unsafe ? 1 : 0;
    unknown += verdict == core::Verdict::Unknown ? 1 : 0;
    out += format("{}\t{}\n", verdict_word(verdict), module);
  }
  // The listing is built whole, written at once and flushed before the summary, so it comes first
  // when stdout and stderr share one terminal.
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  std::fputs(format("{} modules: {} safe, {} unsafe, {} unknown (sub-interpreter tier)\n",
                    verdicts->size(), safe, unsafe, unknown)
                 .c_str(),
             stderr);
  return 0;
}

}  // namespace varnoset::daemon
