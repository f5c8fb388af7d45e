#include "cli/collect_command.h"

#include <cstdio>

#include "cli/usage.h"
#include "engine/core/node_id.h"
#include "engine/core/regex_collector.h"
#include "engine/core/text.h"

namespace varnoset::cli {

int collect_command(std::span<const std::string> args) {
  if (args.empty()) {
    return usage_error("missing <path>");
  }
  if (args.size() > 1 || args[0].starts_with('-')) {
    return usage_error("expected exactly one <path>");
  }
  // The path is used as given, so node ids are relative to it.
  auto regexes = core::build_collector_regexes();
  auto items = core::collect_test_items(regexes, std::filesystem::path(args[0]));
  if (!items) {
    std::string text = format("error: {}\n", items.error().display());
    std::fwrite(text.data(), 1, text.size(), stderr);
    return kExitFailure;
  }
  std::string out;
  for (const auto& item : *items) {
    out.append(item.node_id).append("\t").append(core::fmt_style(item.style)).append("\n");
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  std::string tally = format("collected {} tests\n", items->size());
  std::fwrite(tally.data(), 1, tally.size(), stderr);
  return kExitOk;
}

}  // namespace varnoset::cli
