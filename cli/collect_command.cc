#include "cli/collect_command.h"

#include <cstdio>

#include "cli/usage.h"
#include "engine/core/base/text.h"
#include "engine/core/collect/pytest_invocation.h"
#include "engine/core/collect/regex_collector.h"
#include "engine/core/model/node_id.h"

namespace varnoset::cli {

namespace {
constexpr std::size_t kChunk = 64 * 1024;
}  // namespace

int collect_command(std::span<const std::string> args) {
  if (args.empty()) {
    return usage_error("missing <path>");
  }
  if (args.size() > 1 || args[0].starts_with('-')) {
    return usage_error("expected exactly one <path>");
  }
  // The path is used as given: node ids are relative to it, or to pytest's rootdir when that lies
  // above it (as pytest's own ids are).
  auto regexes = core::build_collector_regexes();
  std::vector<std::string> warnings;
  core::CollectOptions options;
  options.warnings = &warnings;
  auto items = core::collect_test_items(regexes, std::filesystem::path(args[0]), options);
  if (!items) {
    std::string text = format("error: {}\n", items.error().display());
    std::fwrite(text.data(), 1, text.size(), stderr);
    return kExitFailure;
  }
  for (const auto& warning : warnings) {
    std::string text = format("warning: {}\n", warning);
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  const core::PytestInvocation invocation =
      core::read_pytest_invocation(std::filesystem::path(args[0]));
  for (const auto& note : invocation.notes) {
    std::string text = format("varnoset: {}\n", note);
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  // Written in bounded chunks: a list of every test's line would double the memory collect touches.
  std::string out;
  out.reserve(kChunk + 4096);
  const std::string prefix =
      core::rootdir_prefix(std::filesystem::path(args[0]), invocation.rootdir);
  for (const auto& item : *items) {
    out.append(prefix)
        .append(item.node_id)
        .append("\t")
        .append(core::fmt_style(item.style))
        .append("\n");
    if (out.size() >= kChunk) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  std::string tally = format("collected {} tests\n", items->size());
  std::fwrite(tally.data(), 1, tally.size(), stderr);
  return kExitOk;
}

}  // namespace varnoset::cli
