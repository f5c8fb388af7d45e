#include "cli/run_command.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/run_hints.h"
#include "cli/run_output.h"
#include "cli/run_report.h"
#include "cli/usage.h"
#include "engine/core/base/phase_timer.h"
#include "engine/core/base/text.h"
#include "engine/core/collect/pytest_invocation.h"
#include "engine/core/collect/regex_collector.h"
#include "engine/core/run/run_loop.h"
#include "engine/core/workers/env_guard.h"
#include "engine/core/workers/test_environment.h"
#include "engine/core/workers/worker_process.h"
#include "engine/daemon_lib/rpc/rpc_client.h"
#include "engine/daemon_lib/rpc/socket_path.h"
#include "engine/daemon_lib/state/known_tests.h"
#include "engine/daemon_lib/state/state_file.h"

namespace varnoset::cli {
namespace {

void print_err(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// Prints the notes from `from` on; returns the new end, so that notes gathered into one list over
// a run print once each, as they come.
std::size_t print_notes(const std::vector<std::string>& notes, std::size_t from = 0) {
  for (std::size_t i = from; i < notes.size(); ++i) {
    print_err(format("varnoset: {}\n", notes[i]));
  }
  return notes.size();
}

// What asking the daemon gave: nothing (run in process), its results, or a failure to report.
struct DaemonAnswer {
  enum class Kind { NotServing, Results, Failure };
  Kind kind = Kind::NotServing;
  std::vector<core::TestResult> results;
  std::optional<daemon::LearnedCounts> learned;  // Results: the state's counts, when sent
  std::optional<core::RunConfig> config;         // Results: the daemon's own settings, when sent
  std::vector<std::string> notes;                // Results: what the daemon's run has to say
  std::string failure;
  std::optional<std::string> note;  // NotServing: why a daemon that is there was not used
};

// "A, B, C", or the first few and how many more.
std::string name_list(const std::vector<std::string>& names) {
  constexpr std::size_t kShown = 6;
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i) {
    out += i == 0 ? "" : ", ";
    out += names[i];
  }
  if (names.size() > kShown) {
    out += format(" and {} more", names.size() - kShown);
  }
  return out;
}

DaemonAnswer ask_daemon(const RunOptions& options) {
  auto socket = daemon::daemon_socket_path(options.path).socket;
  auto health = daemon::rpc_call_checked(socket, daemon::RpcRequest{daemon::RpcRequest::Health{}});
  if (!health && health.error() == daemon::RpcFailure::TimedOut) {
    // Most likely busy with another client's run: this run does not queue behind it.
    DaemonAnswer busy;
    busy.note = format(
        "the daemon did not answer within {}s; running in process",
        std::chrono::duration_cast<std::chrono::seconds>(daemon::kHealthAnswerLimit).count());
    return busy;
  }
  const auto* healthy =
      health ? std::get_if<daemon::RpcResponse::Healthy>(&health->value) : nullptr;
  if (healthy == nullptr) {
    return {};
  }
  if (healthy->env) {
    // Its workers run in the daemon's environment: an answer from there could differ from what
    // this one gives.
    auto differ = core::env_differences(core::env_fingerprint(), *healthy->env);
    if (!differ.empty()) {
      DaemonAnswer elsewhere;
      elsewhere.note =
          format("the daemon runs tests in another environment ({} {}); running in process",
                 differ.size() == 1 ? "this variable differs:" : "these variables differ:",
                 name_list(differ));
      return elsewhere;
    }
  }
  // Only the selection travels: the daemon runs with its own configuration.
  daemon::RpcRequest::RunFull run_full{options.keyword, options.marker, options.strict_markers,
                                       /*touched_files=*/false};
  auto answer = daemon::rpc_call_checked(socket, daemon::RpcRequest{std::move(run_full)},
                                         daemon::TouchedFiles::Drop);
  DaemonAnswer result;
  if (!answer &&
      (daemon::never_started(answer.error()) || answer.error() == daemon::RpcFailure::TimedOut)) {
    // Refused or reset before the daemon read it (too many clients at once, a daemon that just
    // stopped): nothing ran there, so this run is not lost, it runs here.
    result.note = "the daemon did not take this run; running in process";
  } else if (!answer) {
    result.kind = DaemonAnswer::Kind::Failure;
    result.failure = "the daemon went away mid-run";
  } else if (auto* ran = std::get_if<daemon::RpcResponse::RanFull>(&answer->value)) {
    result.kind = DaemonAnswer::Kind::Results;
    result.results = std::move(ran->results);
    result.learned = ran->learned;
    result.config = ran->config;
    result.notes = std::move(ran->notes);
  } else if (auto* error = std::get_if<daemon::RpcResponse::Error>(&answer->value)) {
    result.kind = DaemonAnswer::Kind::Failure;
    result.failure = error->message;
  } else {
    result.kind = DaemonAnswer::Kind::Failure;
    result.failure = format("unexpected answer: {}", daemon::fmt_rpc_response_debug(*answer));
  }
  return result;
}

// The tests a collection stands for, to cap the workers by: its scanned items, and the whole-file
// item of each file where the scan found none (it is all that file's tests).
std::size_t count_tests(const std::vector<core::CollectedItem>& items) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    bool alone =
        i + 1 == items.size() || core::node_id_file_part(items[i + 1].node_id) != items[i].node_id;
    if (!core::is_file_item_id(items[i].node_id) || alone) {
      ++n;
    }
  }
  return n;
}

struct InProcessRun {
  std::vector<core::TestResult> results;
  std::optional<int> failed_exit;        // set when the run could not produce results
  std::vector<std::string> state_notes;  // the state's notes, the first `printed_notes` shown
  std::size_t printed_notes = 0;
  // What the run can teach about tests only whole-file items see (not under a selection): the
  // items as scanned and each test file's key when the run was planned.
  bool learn_known = false;
  std::vector<core::CollectedItem> scanned;
  std::map<std::string, std::string> known_keys;
};

// Folds the run's hints into the state file, after its results are out: a save that cannot happen
// (a lock another process keeps, a file that is not ours) costs the hints, never the results.
void save_hints(const RunOptions& options, InProcessRun& run, core::PhaseTimer& timer) {
  std::optional<KnownLearning> learning;
  if (run.learn_known) {
    learning = KnownLearning{run.scanned, &run.known_keys};
  }
  auto recorded = record_hints(options.path, run.results, run.state_notes, learning);
  print_notes(run.state_notes, run.printed_notes);
  if (!recorded) {
    // Whatever made it fail, the warning names the file that was not saved.
    const auto state = daemon::state_file_path(options.path);
    print_err(format("varnoset: {}\n", daemon::save_failure_note(state, recorded.error())));
  }
  timer.mark("record_hints");
}

InProcessRun run_in_process(const RunOptions& options, const std::string& python,
                            const std::string& shim, core::PhaseTimer& timer) {
  InProcessRun run;
  auto regexes = core::build_collector_regexes();
  core::CollectOptions collect_options;
  collect_options.file_items = true;
  auto items =
      core::collect_test_items(regexes, std::filesystem::path(options.path), collect_options);
  if (!items) {
    print_err(format("error: collection failed: {}\n", items.error().display()));
    run.failed_exit = kExitFailure;
    return run;
  }
  timer.mark("collect");

  std::vector<std::string> state_notes;
  EffectivePlan effective =
      load_effective_plan(options.config, count_tests(*items), options.path, state_notes);
  std::size_t printed = print_notes(state_notes);
  timer.mark("effective_plan (state load)");
  // Tests only a whole-file item sees, learned by an earlier run against the same sources, run as
  // items of their own: they spread over the lanes and weigh by their own durations. A test new
  // since is found by pytest's collection in the workers and runs too; the sub-interpreter tier's
  // pool orders its batch by its collection but adds no test to it, so there every file runs
  // whole.
  const std::vector<core::CollectedItem> scanned = *items;
  const auto known_keys = daemon::known_test_keys(options.path, scanned);
  std::set<std::string> learned_files;
  if (effective.config.strategy != core::Strategy::Subinterp) {
    learned_files = daemon::expand_known_tests(*items, effective.known, known_keys);
  }
  if (!learned_files.empty()) {
    effective.config.workers = capped_workers(options.config.workers, count_tests(*items));
    effective.plan.learned_files.insert(learned_files.begin(), learned_files.end());
  }
  timer.mark("known tests");
  print_err(
      format_run_header_line(format_run_header(effective.config, effective.plan.must_fork.size(),
                                               effective.plan.durations_us.size()),
                             /*via_daemon=*/false));

  // This run keeps durations, forced forks and known tests, never what each test touched: the
  // workers leave those files out of their answers instead of working them out for nothing.
  effective.config.touched_files = false;
  // The project's own -x or --maxfail: no new test starts after that many failures.
  effective.config.max_failures = core::read_pytest_invocation(options.path).max_failures;
  auto outcome = core::run_with(python, shim, options.path, std::move(items).value(),
                                effective.config, effective.plan);
  if (!outcome) {
    print_err(format("error: {}\n", outcome.error().display()));
    run.failed_exit = kExitFailure;
    return run;
  }
  timer.mark("run_parallel");
  for (const auto& note : outcome->notes) {
    print_err(format("varnoset: {}\n", note));
  }

  run.state_notes = std::move(state_notes);
  run.printed_notes = printed;
  // A selection ran only part of each file: what it saw is not all of the file's tests.
  if (!options.keyword && !options.marker) {
    run.learn_known = true;
    run.scanned = scanned;
    run.known_keys = known_keys;
  }
  run.results = std::move(outcome->results);
  return run;
}

}  // namespace

int run_command(std::span<const std::string> args) {
  auto options = parse_run_options(args, process_env());
  if (!options) {
    return usage_error(options.error());
  }
  if (auto problem = project_path_problem(options->path)) {
    return usage_error(*problem);
  }
  return run_tests(*options);
}

int run_tests(const RunOptions& options) {
  // Every process this run starts inherits the selection; options not given leave the client's own
  // values in place. The guard puts all three back on every return.
  core::EnvGuard selection_env;
  selection_env.save(core::kKeywordExprVar);
  selection_env.save(core::kMarkerExprVar);
  selection_env.save(core::kStrictMarkersVar);
  if (options.keyword) {
    selection_env.set(core::kKeywordExprVar, options.keyword);
  }
  if (options.marker) {
    selection_env.set(core::kMarkerExprVar, options.marker);
  }
  if (options.strict_markers) {
    selection_env.set(core::kStrictMarkersVar, std::string("1"));
  }

  core::PhaseTimer timer("varnoset", "cli");

  // Looked up before the daemon is asked: a client that cannot run in process fails the same way
  // whether or not a daemon serves the project.
  std::string python = core::find_python();
  auto shim = core::find_shim(python);
  if (!shim) {
    print_err(format("error: {}\n", shim.error().display()));
    return kExitFailure;
  }
  timer.mark("before daemon");

  DaemonAnswer daemon_answer;
  if (!options.no_daemon) {
    daemon_answer = ask_daemon(options);
  }
  timer.mark("daemon round trip");

  std::vector<core::TestResult> results;
  std::optional<InProcessRun> in_process;
  switch (daemon_answer.kind) {
    case DaemonAnswer::Kind::Failure:
      // A daemon that took the run on is not second-guessed by running it again here.
      print_err(format("error: the daemon could not run this: {}\n", daemon_answer.failure));
      return kExitFailure;
    case DaemonAnswer::Kind::Results: {
      results = std::move(daemon_answer.results);
      // The daemon says what the state file holds now that it saved the run: reading the file
      // again here would cost a parse of the whole file (tens of MB on a large suite) for two
      // numbers. A daemon that did not say leaves it to the file.
      // The header says what the run went by: the daemon's settings when it sent them, since it
      // ignores the client's own (an older daemon did not say: the client's, capped).
      core::RunConfig config = options.config;
      config.workers = capped_workers(options.config.workers, results.size());
      if (daemon_answer.config) {
        config = *daemon_answer.config;
      }
      daemon::LearnedCounts learned;
      if (daemon_answer.learned) {
        learned = *daemon_answer.learned;
      } else {
        std::vector<std::string> state_notes;
        learned = daemon::learned_counts(
            daemon::load_state_outline(daemon::state_file_path(options.path), state_notes));
        print_notes(state_notes);
      }
      print_err(format_run_header_line(
          format_run_header(config, learned.must_fork, learned.durations), /*via_daemon=*/true));
      print_notes(daemon_answer.notes);
      if (!options.daemon_ignored.empty()) {
        std::string names;
        for (const auto& name : options.daemon_ignored) {
          names += names.empty() ? name : ", " + name;
        }
        print_err(
            format("varnoset: the daemon ran with its own settings; ignored: {} (set "
                   "VARNOSET_NO_DAEMON to run in process with them)\n",
                   names));
      }
      break;
    }
    case DaemonAnswer::Kind::NotServing: {
      if (daemon_answer.note) {
        print_err(format("varnoset: {}\n", *daemon_answer.note));
      }
      in_process = run_in_process(options, python, *shim, timer);
      if (in_process->failed_exit) {
        return *in_process->failed_exit;
      }
      break;
    }
  }

  const std::vector<core::TestResult>& ran = in_process ? in_process->results : results;
  const core::PytestInvocation invocation = core::read_pytest_invocation(options.path);
  for (const std::string& note : invocation.notes) {
    print_err(format("varnoset: {}\n", note));
  }
  // Ids are pytest's, relative to its rootdir, which a configuration or setup.py above the root
  // (or --rootdir) places higher up, and so are the modules a skip at import names; the state
  // keeps the root-relative ids every other part of a run uses.
  std::vector<core::TestResult> prefixed;
  if (const std::string prefix = core::rootdir_prefix(options.path, invocation.rootdir);
      !prefix.empty()) {
    prefixed = ran;
    for (core::TestResult& r : prefixed) {
      r.node_id.insert(0, prefix);
      if (r.skip_origin) {
        r.skip_origin->insert(0, prefix);
      }
    }
  }
  const std::vector<core::TestResult>& shown = prefixed.empty() ? ran : prefixed;
  print_run_output(shown, options.quiet);
  if (options.report) {
    auto written = write_run_report(*options.report, render_run_report(shown));
    if (!written) {
      print_err(format_report_warning(*options.report, written.error()));
    }
  }
  timer.mark("report");
  std::fflush(stdout);
  if (in_process) {
    save_hints(options, *in_process, timer);
  }
  return run_exit_code(ran);
}

}  // namespace varnoset::cli
