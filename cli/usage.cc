/*
 * Holds the command line's single help text and the three ways it reaches the user: as a view,
 * printed to a chosen stream, or behind an error message on stderr. The text is one compile-time
 * constant, so every caller shows the same words. The functions add only framing around it: a
 * trailing newline, or an "error: " line and a blank line in front.
 */
#include "cli/usage.h"

#include <cstdio>

#include "engine/core/base/text.h"

namespace varnoset::cli {

namespace {

// Adjacent literals join into one string, so a sentence split across two literals reads as one
// line. The wrapped help lines are laid out by the embedded "\n" and spaces, not by where the
// literals break. The defaults stated here (60000 ms timeout, locality scheduler, fork on Unix)
// are plain text and are not read from the code that sets them, so a change there needs a matching
// edit here. The text ends in a newline.
constexpr std::string_view kUsageText =
    "usage: varnoset <command> [options] <path>\n"
    "\n"
    "Commands:\n"
    "  collect <path>          discover tests and print their node ids + styles\n"
    "  run [options] <path>    collect and execute, then report — through the daemon serving\n"
    "                          <path> when one is (see `daemon`), else in this process\n"
    "  daemon start <path>     keep a daemon for <path> warm: later runs import nothing\n"
    "  daemon status <path>    is one serving, and is its image warm\n"
    "  daemon stop <path>      shut it down\n"
    "\n"
    "Options for `run`:\n"
    "  -n, --workers <N>       parallel workers (default: the CPU count, capped by what memory "
    "allows\n"
    "                          once the imported image's size is known; a count given here is "
    "used\n"
    "                          as given)\n"
    "      --memory-limit <MB> what the workers may occupy together, in megabytes: caps the pool\n"
    "                          whatever the count. Also VARNOSET_MEMORY_LIMIT_MB, which the "
    "daemon\n"
    "                          honours too\n"
    "      --strategy <TIER>   isolation tier: fork | subinterp | subprocess\n"
    "                          (default: fork on Unix, subprocess elsewhere)\n"
    "      --scheduler <KIND>  batch packing: locality | round-robin (default: locality)\n"
    "      --timeout <MS>      per-test deadline in milliseconds (default: 60000)\n"
    "      --no-fork           alias for --strategy subprocess\n"
    "      --no-optimistic     fork every test, even the restorable ones (see the note below)\n"
    "      --shared-import     import the project once and fork the workers from it (the default)\n"
    "      --shard-modules     split a module heavier than one worker's share across workers; a "
    "file\n"
    "                          whose tests build on each other's state may then break (off by "
    "default)\n"
    "      --no-shared-import  give every worker its own interpreter, each importing the project\n"
    "  -m, --markers <EXPR>    run only tests matching a marker expression, e.g. 'not slow and "
    "db'.\n"
    "                          Matches pytest marks and varnoset tags alike, and overrides any -m "
    "the\n"
    "                          project sets in its own addopts\n"
    "  -k, --keyword <EXPR>    run only tests whose name matches, e.g. 'TestClient and not slow'.\n"
    "                          Case-insensitive substrings of the directories below the rootdir,\n"
    "                          the file, class, function, case id and mark names, as pytest's -k\n"
    "                          (so -k unit runs tests/unit/); overrides any -k in the project's\n"
    "                          addopts\n"
    "      --report <PATH>     also write a machine-readable JSON run report to PATH: one record "
    "per\n"
    "                          node with its id, outcome, duration and flags. Compare runs by node "
    "id;\n"
    "                          tallies hide two errors that cancel\n"
    "      --strict-markers    error on a mark nothing declared — in the config, by a plugin, or\n"
    "                          with varnoset.mark.register() in a conftest\n"
    "  -q, --quiet             suppress the per-test lines; print only the tally\n"
    "  -h, --help              show this message\n"
    "\n"
    "Environment:\n"
    "  VARNOSET_SHIM           path to shim.py (required if no bundled shim is installed)\n"
    "  VARNOSET_PYTHON         interpreter to drive (default: python3 / python)\n"
    "  VARNOSET_FORCE_FORK=1   same as --no-optimistic (the daemon already honours this)\n"
    "  VARNOSET_MEMORY_LIMIT_MB what the workers may occupy together, as --memory-limit; the one "
    "the\n"
    "                          daemon reads, since a run through it carries no flags\n"
    "  VARNOSET_NO_SHARED_IMPORT=1  same as --no-shared-import\n"
    "\n"
    "Notes:\n"
    "  Restorable tests run in-process instead of forking, which is where most of the speed comes "
    "from:\n"
    "  a fork copies the parent's page tables, so on a large-import project it costs far more than "
    "the\n"
    "  test does. Anything the in-process path cannot restore is detected per test, re-run in a "
    "fork so\n"
    "  this run still reports the right answer, and remembered so later runs fork it from the "
    "start.\n"
    "\n"
    "  `--no-optimistic` forks every test. The one thing the detector cannot undo is a thread a "
    "test\n"
    "  leaves running: later tests run beside it as under pytest; a neighbour counting threads "
    "still\n"
    "  sees it. A forked child is a whole pristine process and has no such hole, so this is the "
    "setting\n"
    "  to reach for when a suite disagrees with itself between the two.\n"
    "\n"
    "  One Python parent imports the project once and forks a worker from it per core, rather than "
    "N\n"
    "  parents each importing it. On a large-import project that halves CPU — an 8-worker run "
    "stops\n"
    "  paying for eight imports — and takes ~20% off wall clock too, because simultaneous imports "
    "occupy\n"
    "  the cores the tests want. `--no-shared-import` gives every worker its own interpreter "
    "again.\n"
    "  Fork tier only, so it does nothing on Windows.\n"
    "\n"
    "  `--strategy subinterp` is a hybrid: a sub-interpreter cannot load a single-phase C "
    "extension\n"
    "  (numpy is the canonical case), so modules are probed and only the safe subset runs on the "
    "pool;\n"
    "  the rest falls back. The run header says so.\n";

}  // namespace

// The view points at the constant's static storage, so it stays valid for the whole program.
std::string_view usage_text() { return kUsageText; }

void print_usage(std::FILE* stream) {
  // The text already ends in a newline, so the extra one leaves a blank line after it. The flush
  // pushes the text out at once, before anything the caller writes next. Write failures are not
  // checked.
  std::fwrite(kUsageText.data(), 1, kUsageText.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

int usage_error(std::string_view message) {
  // Example: usage_error("no path given") writes "error: no path given", a blank line, then the
  // usage text and a closing blank line. Building it in one string and sending it with one fwrite
  // keeps the message and the usage together.
  std::string text = format("error: {}\n\n{}\n", message, kUsageText);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  // Nothing here exits; the code is handed back for the caller to use.
  return kExitUsage;
}

}  // namespace varnoset::cli
