/*
 * Runs the one-shot `run` and `run --all` commands on top of the pipeline. Each function has an
 * overload that takes a RunEngine and one that passes python_run_engine(). A failed run prints
 * "error: ..." and returns 1. Otherwise the notes are printed, failing outcomes are counted with
 * is_failing, and the function returns 1 if any test failed or errored. summarize_results turns
 * core results into protocol summaries, and `run --all` prints its lines from those summaries.
 */
#include "daemon/run_commands.h"

#include <cctype>
#include <cstdio>
#include <string>

#include "engine/core/base/text.h"
#include "engine/core/collect/pytest_invocation.h"
#include "engine/daemon_lib/pipeline/full_run.h"
#include "engine/daemon_lib/pipeline/plan.h"

namespace varnoset::daemon {
namespace {

// Upper-cases byte by byte through unsigned char, because std::toupper on a negative char is
// undefined. It gives the outcome word in capitals for the `run --all` lines.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace

void print_notes(const std::vector<std::string>& notes) {
  for (const auto& note : notes) {
    std::fputs(format("varnoset: {}\n", note).c_str(), stderr);
  }
}

bool is_failing(core::Outcome outcome) {
  return outcome == core::Outcome::Failed || outcome == core::Outcome::Error;
}

// Takes the results by value so each node id can be moved into its summary instead of copied.
std::vector<RpcResult> summarize_results(std::vector<core::TestResult> results) {
  std::vector<RpcResult> summaries;
  summaries.reserve(results.size());
  for (auto& result : results) {
    summaries.push_back(RpcResult{std::move(result.node_id), result.outcome, result.duration_ms(),
                                  reply_duration_us(result.duration_us)});
  }
  return summaries;
}

int run_command(DaemonContext& context, RunEngine& engine) {
  auto planned = plan_and_run(context, engine);
  if (!planned) {
    std::fputs(format("error: {}\n", planned.error().display()).c_str(), stderr);
    return 1;
  }
  print_notes(planned->notes);
  // Counts failed and errored results only; skipped or xfail results never raise the exit code.
  std::size_t failing = 0;
  for (const auto& result : planned->results) {
    failing += is_failing(result.outcome) ? 1 : 0;
  }
  // The total is the size of the results list; the ran and cached counts come from the plan as
  // reported.
  std::fputs(format("{} ran, {} cached, {} total, {} failing\n", planned->ran, planned->cached,
                    planned->results.size(), failing)
                 .c_str(),
             stderr);
  return failing > 0 ? 1 : 0;
}

// Uses the Python engine for the real command; the overload above lets another engine be passed
// in.
int run_command(DaemonContext& context) { return run_command(context, python_run_engine()); }

int run_all_command(DaemonContext& context, RunEngine& engine) {
  // No selection at all: the selection variables the daemon inherited stay as they are.
  auto ran = run_full(context, std::nullopt, engine);
  if (!ran) {
    std::fputs(format("error: {}\n", ran.error().display()).c_str(), stderr);
    return 1;
  }
  print_notes(ran->notes);
  auto summaries = summarize_results(std::move(ran->results));
  // Ids are pytest's, relative to its rootdir, which a configuration or setup.py above the root
  // (or --rootdir) places higher up; the state keeps the root-relative ids.
  const std::string prefix =
      core::rootdir_prefix(context.root(), core::read_pytest_invocation(context.root()).rootdir);
  std::size_t failing = 0;
  std::string out;
  for (const auto& summary : summaries) {
    failing += is_failing(summary.outcome) ? 1 : 0;
    // Each line is the upper-cased outcome, a tab, then the prefix and the node id joined with
    // nothing between them.
    out += format("{}\t{}{}\n", upper(core::to_text(summary.outcome)), prefix, summary.node_id);
  }
  // All lines go out in one write and are flushed before the summary goes to stderr, so the result
  // lines come before the count when both streams share a terminal.
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  std::fputs(format("{} tests, {} failing (parallel pool)\n", summaries.size(), failing).c_str(),
             stderr);
  return failing > 0 ? 1 : 0;
}

int run_all_command(DaemonContext& context) {
  return run_all_command(context, python_run_engine());
}

}  // namespace varnoset::daemon
