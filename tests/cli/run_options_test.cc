/*
 * Tests parse_run_options, the parser of the run command's arguments and environment, through a
 * map-backed EnvLookup so no real variable reaches it. Accepted command lines are checked by
 * applying each case's edit to the expected defaults and comparing field by field with
 * expect_same. Refused ones are checked against the exact message. Further tests cover the helpers
 * around the parser: option_value's cursor, selection_of, the list of settings a daemon ignores,
 * parse_memory_limit and project_path_problem.
 */
#include "cli/run_options.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace varnoset::cli {
namespace {

using core::SchedulerKind;
using core::Strategy;

using std::string_literals::operator""s;
using Env = std::map<std::string, std::string>;

// The lambda owns its copy of the map. A name not in it reads as unset, while an entry with an
// empty value still counts as set, which the VARNOSET_NO_DAEMON case relies on.
EnvLookup env_of(Env vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) {
      return std::nullopt;
    }
    return it->second;
  };
}

// Each call sees only the variables in `env`, none by default.
Result<RunOptions, std::string> parse(const std::vector<std::string>& args, Env env = {}) {
  return parse_run_options(args, env_of(std::move(env)));
}

// Only the fields listed here are compared, so a field the parser sets but this list omits goes
// unchecked in the accepted-line cases.
void expect_same(const RunOptions& got, const RunOptions& want) {
  EXPECT_EQ(got.config.workers_auto, want.config.workers_auto);
  EXPECT_EQ(got.config.workers, want.config.workers);
  EXPECT_EQ(got.config.memory_limit_mb, want.config.memory_limit_mb);
  EXPECT_EQ(got.config.timeout_ms, want.config.timeout_ms);
  EXPECT_EQ(got.config.optimistic, want.config.optimistic);
  EXPECT_EQ(got.config.shared_import, want.config.shared_import);
  EXPECT_EQ(got.config.scheduler, want.config.scheduler);
  EXPECT_EQ(got.config.shard_modules, want.config.shard_modules);
  EXPECT_EQ(got.config.strategy, want.config.strategy);
  EXPECT_EQ(got.path, want.path);
  EXPECT_EQ(got.keyword, want.keyword);
  EXPECT_EQ(got.marker, want.marker);
  EXPECT_EQ(got.strict_markers, want.strict_markers);
  EXPECT_EQ(got.report, want.report);
  EXPECT_EQ(got.quiet, want.quiet);
  EXPECT_EQ(got.no_daemon, want.no_daemon);
}

TEST(RunOptionsTest, DefaultsWithoutEnvironment) {
  const auto options = parse({"."});
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_TRUE(options->config.workers_auto);
  // With workers_auto on, the count follows available_cpus, which must itself be at least 1.
  EXPECT_EQ(options->config.workers, available_cpus());
  EXPECT_GE(options->config.workers, 1u);
  EXPECT_EQ(options->config.memory_limit_mb, std::nullopt);
  EXPECT_EQ(options->config.timeout_ms, 60000u);
  EXPECT_TRUE(options->config.optimistic);
  EXPECT_TRUE(options->config.shared_import);
  EXPECT_EQ(options->config.scheduler, SchedulerKind::Locality);
  EXPECT_FALSE(options->config.shard_modules);
  EXPECT_EQ(options->config.strategy, Strategy::Fork);
  EXPECT_EQ(options->path, ".");
  // keyword, marker and report are optionals, and without options they are unset rather than
  // empty.
  EXPECT_FALSE(options->keyword || options->marker || options->report);
  EXPECT_FALSE(options->strict_markers || options->quiet || options->no_daemon);
}

// A command line and environment that must parse. `edit` turns the expected defaults into what the
// parser should produce.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  Env env;
  std::function<void(RunOptions&)> edit;  // applied to the defaults with path "."
};

TEST(RunOptionsTest, AcceptedCommandLines) {
  // Option values come either as the next argument or after "=", and options may stand before or
  // after the path. An option beats its environment variable, and a repeated option keeps its last
  // value. Strategy and scheduler names match regardless of case, dashes and underscores, with the
  // aliases si, no-fork and rr. --no-fork is overridden by a later --strategy.
  const ParseCase cases[] = {
      {"short workers",
       {"-n", "4", "."},
       {},
       [](RunOptions& o) {
         // Any explicit count switches workers_auto off, so the CPU count no longer applies.
         o.config.workers = 4;
         o.config.workers_auto = false;
       }},
      {"short workers with =",
       {".", "-n=4"},
       {},
       [](RunOptions& o) {
         // The short name also takes "=4", but the fused form -n4 is refused below as an unknown
         // option.
         o.config.workers = 4;
         o.config.workers_auto = false;
       }},
      {"plus sign",
       {".", "--workers=+8"},
       {},
       [](RunOptions& o) {
         // A single leading plus sign is accepted, while a lone "+" or "++1" is refused below.
         o.config.workers = 8;
         o.config.workers_auto = false;
       }},
      {"last value wins",
       {"--workers", "2", ".", "--workers", "3"},
       {},
       [](RunOptions& o) {
         // With two --workers values, the later one, 3, is kept.
         o.config.workers = 3;
         o.config.workers_auto = false;
       }},
      {"memory limit",
       {".", "--memory-limit", "256"},
       {},
       [](RunOptions& o) { o.config.memory_limit_mb = 256; }},
      {"memory limit option beats variable",
       {".", "--memory-limit=256"},
       {{"VARNOSET_MEMORY_LIMIT_MB", "512"}},
       [](RunOptions& o) { o.config.memory_limit_mb = 256; }},
      {"memory variable trimmed",
       {"."},
       {{"VARNOSET_MEMORY_LIMIT_MB", " +512\t"}},
       [](RunOptions& o) { o.config.memory_limit_mb = 512; }},
      {"memory variable unicode space",
       {"."},
       {{"VARNOSET_MEMORY_LIMIT_MB", "\u3000512\u00a0"}},
       [](RunOptions& o) { o.config.memory_limit_mb = 512; }},
      {"memory variable empty", {"."}, {{"VARNOSET_MEMORY_LIMIT_MB", " "}}, [](RunOptions&) {}},
      {"bad memory variable unused beside the option",
       {".", "--memory-limit", "64"},
       {{"VARNOSET_MEMORY_LIMIT_MB", "abc"}},
       [](RunOptions& o) { o.config.memory_limit_mb = 64; }},
      {"timeout zero", {".", "--timeout", "0"}, {}, [](RunOptions& o) { o.config.timeout_ms = 0; }},
      {"timeout at the worker's limit",
       {".", "--timeout=9223372000000"},
       {},
       [](RunOptions& o) { o.config.timeout_ms = 9223372000000ull; }},
      {"strategy long name",
       {".", "--strategy", "SubInterpreter"},
       {},
       [](RunOptions& o) { o.config.strategy = Strategy::Subinterp; }},
      {"strategy dashed",
       {".", "--strategy=Sub-Interp"},
       {},
       [](RunOptions& o) { o.config.strategy = Strategy::Subinterp; }},
      {"strategy si",
       {".", "--strategy=si"},
       {},
       [](RunOptions& o) { o.config.strategy = Strategy::Subinterp; }},
      {"strategy underscores",
       {".", "--strategy", "SUB_PROCESS"},
       {},
       [](RunOptions& o) { o.config.strategy = Strategy::Subprocess; }},
      {"strategy no-fork",
       {".", "--strategy", "no-fork"},
       {},
       [](RunOptions& o) { o.config.strategy = Strategy::Subprocess; }},
      {"strategy fork after no-fork",
       {"--no-fork", ".", "--strategy", "FORK"},
       {},
       [](RunOptions& o) { o.config.strategy = Strategy::Fork; }},
      {"no-fork flag",
       {".", "--no-fork"},
       {},
       [](RunOptions& o) { o.config.strategy = Strategy::Subprocess; }},
      {"scheduler",
       {".", "--scheduler", "Round_Robin"},
       {},
       [](RunOptions& o) { o.config.scheduler = SchedulerKind::RoundRobin; }},
      {"scheduler rr",
       {".", "--scheduler=RR"},
       {},
       [](RunOptions& o) { o.config.scheduler = SchedulerKind::RoundRobin; }},
      {"scheduler locality",
       {".", "--scheduler=rr", "--scheduler", "locality"},
       {},
       [](RunOptions&) {}},
      {"force fork variable",
       {"."},
       {{"VARNOSET_FORCE_FORK", "1"}},
       [](RunOptions& o) { o.config.optimistic = false; }},
      {"force fork needs exactly 1", {"."}, {{"VARNOSET_FORCE_FORK", "true"}}, [](RunOptions&) {}},
      {"optimistic beats force fork",
       {".", "--optimistic"},
       {{"VARNOSET_FORCE_FORK", "1"}},
       [](RunOptions&) {}},
      {"no-optimistic",
       {".", "--no-optimistic"},
       {},
       [](RunOptions& o) { o.config.optimistic = false; }},
      {"last of the pair",
       {".", "--no-optimistic", "--optimistic", "--no-optimistic"},
       {},
       [](RunOptions& o) { o.config.optimistic = false; }},
      {"no shared import variable",
       {"."},
       {{"VARNOSET_NO_SHARED_IMPORT", "1"}},
       [](RunOptions& o) { o.config.shared_import = false; }},
      {"shared import beats variable",
       {".", "--shared-import"},
       {{"VARNOSET_NO_SHARED_IMPORT", "1"}},
       [](RunOptions&) {}},
      {"no-shared-import",
       {".", "--no-shared-import"},
       {},
       [](RunOptions& o) { o.config.shared_import = false; }},
      {"shard modules",
       {".", "--shard-modules"},
       {},
       [](RunOptions& o) { o.config.shard_modules = true; }},
      {"markers",
       {"-m", "not slow and db", "."},
       {},
       [](RunOptions& o) { o.marker = "not slow and db"; }},
      {"markers long with =", {".", "--markers=a=b"}, {}, [](RunOptions& o) { o.marker = "a=b"; }},
      {"keyword",
       {".", "--keyword", "TestClient"},
       {},
       [](RunOptions& o) { o.keyword = "TestClient"; }},
      {"keyword takes a dash value",
       {".", "-k", "--quiet"},
       {},
       [](RunOptions& o) { o.keyword = "--quiet"; }},
      {"keyword empty after =", {".", "-k="}, {}, [](RunOptions& o) { o.keyword = ""; }},
      {"report",
       {".", "--report", "out/r.json"},
       {},
       [](RunOptions& o) { o.report = std::filesystem::path("out/r.json"); }},
      {"strict markers",
       {".", "--strict-markers"},
       {},
       [](RunOptions& o) { o.strict_markers = true; }},
      {"quiet ignores =", {".", "--quiet=no"}, {}, [](RunOptions& o) { o.quiet = true; }},
      {"short quiet", {"-q", "."}, {}, [](RunOptions& o) { o.quiet = true; }},
      {"no daemon any value",
       {"."},
       {{"VARNOSET_NO_DAEMON", "0"}},
       [](RunOptions& o) { o.no_daemon = true; }},
      {"no daemon empty",
       {"."},
       {{"VARNOSET_NO_DAEMON", ""}},
       [](RunOptions& o) { o.no_daemon = true; }},
      {"path between options",
       {"-q", ".", "--shard-modules"},
       {},
       [](RunOptions& o) {
         // The path may sit between options, and the options on both sides are still read.
         o.quiet = true;
         o.config.shard_modules = true;
       }},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse(c.args, c.env);
    ASSERT_TRUE(got.has_value()) << got.error();
    RunOptions want;
    // default_run_config runs under the same map, so the worker count and any variable-driven
    // setting match what the parser reads.
    want.config = default_run_config(env_of(c.env));
    want.config.memory_limit_mb = std::nullopt;  // the cases state the limit they expect
    // Both are reset to on so that each case's edit alone states the effect of VARNOSET_FORCE_FORK
    // and VARNOSET_NO_SHARED_IMPORT. For example, "optimistic beats force fork" expects them on
    // even with the variable set.
    want.config.optimistic = true;
    want.config.shared_import = true;
    want.path = ".";
    // The edit runs last, after the path is set, so it can override any default above.
    c.edit(want);
    expect_same(*got, want);
  }
}

// An argument that does not start with a dash is the path, kept as given, even when empty or
// holding "=".
TEST(RunOptionsTest, PositionalArguments) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* path;
  };
  const Case cases[] = {
      {"empty argument", {""}, ""},
      {"starts with =", {"=x"}, "=x"},
      {"holds =", {"proj=1"}, "proj=1"},
      {"absolute", {"/tmp/proj"}, "/tmp/proj"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse(c.args);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->path, c.path);
  }
}

TEST(RunOptionsTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Numbers are unsigned decimal with at most one leading plus sign and no blanks, and must fit in
  // 64 bits. Zero workers and a zero memory limit are refused, and the timeout is capped at
  // 9223372000000 ms. Refused values are quoted with quotes, backslashes and control characters
  // escaped, and bytes that are not UTF-8 become the replacement-character escape. A second path
  // is named in its own message, even ahead of a later unknown option.
  const Case cases[] = {
      {{".", "-n4"}, "unknown option: -n4"},
      {{".", "--foo=1"}, "unknown option: --foo"},
      {{".", "-"}, "unknown option: -"},
      {{".", "--"}, "unknown option: --"},
      {{".", "--Quiet"}, "unknown option: --Quiet"},
      {{".", "--workers"}, "--workers requires a value"},
      {{".", "-n"}, "--workers requires a value"},
      {{".", "-k"}, "--keyword requires a value"},
      {{".", "-m"}, "--markers requires a value"},
      {{".", "--memory-limit"}, "--memory-limit requires a value"},
      {{".", "--strategy"}, "--strategy requires a value"},
      {{".", "--scheduler"}, "--scheduler requires a value"},
      {{".", "--timeout"}, "--timeout requires a value"},
      {{".", "--report"}, "--report requires a value"},
      {{".", "--workers=-1"}, "--workers expects a number, got \"-1\""},
      {{".", "--workers="}, "--workers expects a number, got \"\""},
      {{".", "--workers=8x"}, "--workers expects a number, got \"8x\""},
      {{".", "--workers", " 8"}, "--workers expects a number, got \" 8\""},
      {{".", "--workers", "+"}, "--workers expects a number, got \"+\""},
      {{".", "--workers", "++1"}, "--workers expects a number, got \"++1\""},
      {{".", "--workers", "18446744073709551616"},
       "--workers expects a number, got \"18446744073709551616\""},
      {{".", "--workers", "0"}, "--workers must be at least 1"},
      {{".", "-n=+0"}, "--workers must be at least 1"},
      {{".", "--memory-limit", "1e3"}, "--memory-limit expects megabytes, got \"1e3\""},
      {{".", "--memory-limit", "0"}, "--memory-limit must be at least 1 MB"},
      {{".", "--timeout", "-5"}, "--timeout expects milliseconds, got \"-5\""},
      {{".", "--timeout", "a\"b\\c"}, "--timeout expects milliseconds, got \"a\\\"b\\\\c\""},
      {{".", "--timeout", "1\t2\r\n\0"s}, "--timeout expects milliseconds, got \"1\\t2\\r\\n\\0\""},
      {{".", "--timeout", "\x1b[0m\x7f"},
       "--timeout expects milliseconds, got \"\\u{1b}[0m\\u{7f}\""},
      {{".", "--timeout", "\u00e9\u200b"},
       "--timeout expects milliseconds, got \"\u00e9\\u{200b}\""},
      {{".", "--timeout=18446744073709551615"},
       "--timeout must be between 0 and 9223372000000 milliseconds, got \"18446744073709551615\""},
      {{".", "--timeout", "9223372000001"},
       "--timeout must be between 0 and 9223372000000 milliseconds, got \"9223372000001\""},
      {{".", "-k", "caf\xe9"}, "--keyword expects UTF-8 text, got \"caf\\u{fffd}\""},
      {{".", "--markers=\xff"}, "--markers expects UTF-8 text, got \"\\u{fffd}\""},
      {{".", "--strategy", "threads"},
       "unknown --strategy \"threads\" (expected one of: fork, subinterp, "
       "subprocess)"},
      {{".", "--strategy="},
       "unknown --strategy \"\" (expected one of: fork, subinterp, "
       "subprocess)"},
      {{".", "--scheduler", "fifo"},
       "unknown --scheduler \"fifo\" (expected one of: locality, round-robin)"},
      {{"a", "b"},
       "run takes one path, the project's directory; it was given more: b — run the project and "
       "pick tests with -k"},
      {{"a", "-q", "b", "--bogus"},
       "run takes one path, the project's directory; it was given more: b — run the project and "
       "pick tests with -k"},
      {{"-q"}, "missing <path>"},
      {{}, "missing <path>"},
      // The first problem from the left wins.
      {{"--bogus", "--workers", "0"}, "unknown option: --bogus"},
      {{"--workers", "0", "--bogus"}, "--workers must be at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Only the first error is returned, and it must match the whole message.
    const auto got = parse(c.args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.message);
  }
}

// The variable goes through the same checks as --memory-limit, but its messages name the variable.
// Blanks around the value are trimmed first, so " +0 " fails as zero rather than as text.
TEST(RunOptionsTest, MemoryLimitVariableIsRefusedLikeTheOption) {
  struct Case {
    const char* value;
    std::string message;
  };
  const Case cases[] = {
      {"abc", "VARNOSET_MEMORY_LIMIT_MB expects megabytes, got \"abc\""},
      {"1e3", "VARNOSET_MEMORY_LIMIT_MB expects megabytes, got \"1e3\""},
      {"-5", "VARNOSET_MEMORY_LIMIT_MB expects megabytes, got \"-5\""},
      {"512\xff", "VARNOSET_MEMORY_LIMIT_MB expects megabytes, got \"512\\u{fffd}\""},
      {"0", "VARNOSET_MEMORY_LIMIT_MB must be at least 1 MB"},
      {" +0 ", "VARNOSET_MEMORY_LIMIT_MB must be at least 1 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto got = parse({"."}, {{"VARNOSET_MEMORY_LIMIT_MB", c.value}});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.message);
  }
}

// For a value in the next argument, the cursor moves to that value's index (0 to 1) so the caller
// steps past it. For an "=" value the cursor stays on the option (2). A value is taken even when
// it starts with a dash.
TEST(RunOptionsTest, OptionValueCursor) {
  const std::vector<std::string> args = {"--keyword", "-x", "--markers=m", "tail"};
  std::size_t cursor = 0;
  auto value = option_value(args, &cursor, "--keyword");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "-x");
  EXPECT_EQ(cursor, 1u);
  cursor = 2;
  value = option_value(args, &cursor, "--markers");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "m");
  EXPECT_EQ(cursor, 2u);
}

// The keyword and strict_markers pass into the PoolSelection unchanged, and the markers, not given
// here, become nullopt.
TEST(RunOptionsTest, SelectionTravelsAsGiven) {
  const auto options = parse({".", "-k", "a", "--strict-markers"});
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(selection_of(*options), (core::PoolSelection{"a", std::nullopt, true}));
}

// daemon_ignored names the settings a daemon run does not apply, spelled as they were given on the
// command line, each name once in first-seen order. Selection options, -q and environment
// variables are never listed.
TEST(RunOptionsTest, SettingsTheDaemonIgnoresAreNamedAsGiven) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::vector<std::string> ignored;
  };
  // -n and --workers count as two names, and the repeated -n=4 adds nothing.
  const Case cases[] = {
      {"none given", {"."}, {}, {}},
      {"the selection travels", {".", "-k", "a", "-m", "b", "--strict-markers", "-q"}, {}, {}},
      {"the environment is not an option",
       {"."},
       {{"VARNOSET_FORCE_FORK", "1"}, {"VARNOSET_MEMORY_LIMIT_MB", "100"}},
       {}},
      {"workers by either name, once each",
       {"-n", "2", ".", "--workers=3", "-n=4"},
       {},
       {"-n", "--workers"}},
      {"every setting, in the order given",
       {".", "--timeout=5", "--strategy", "fork", "--no-fork", "--scheduler", "rr",
        "--memory-limit", "100", "--optimistic", "--no-optimistic", "--shared-import",
        "--no-shared-import", "--shard-modules"},
       {},
       {"--timeout", "--strategy", "--no-fork", "--scheduler", "--memory-limit", "--optimistic",
        "--no-optimistic", "--shared-import", "--no-shared-import", "--shard-modules"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = parse(c.args, c.env);
    ASSERT_TRUE(options.has_value()) << options.error();
    EXPECT_EQ(options->daemon_ignored, c.ignored);
  }
}

// Trims surrounding whitespace, newlines included, and returns nullopt instead of a message. That
// covers zero, negative numbers, exponents, empty text, a lone "+" and values too large for 64
// bits.
TEST(RunOptionsTest, MemoryLimitReading) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {" +512 ", 512},       {"512", 512},
      {"0", std::nullopt},   {"-5", std::nullopt},
      {"1e3", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt},   {"99999999999999999999", std::nullopt},
      {"\n7\n", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_memory_limit(c.text), c.want);
  }
}

// A directory, or a missing path whose name does not look like a test file, returns nullopt and is
// left to collection. A test file, present or missing, and any node id with "::" are refused with
// a -k hint. The hint is the file's stem (test_gone.py gives test_gone) or the node id's last name
// with its parameters dropped (test_b[1-2] gives test_b).
TEST(RunOptionsTest, APathThatNamesATestFileOrATestIsRefusedWithTheWayToPickTests) {
  testing::TempDir dir;
  dir.write("tests/test_x.py", "def test_a():\n    pass\n");
  const std::string root = dir.path().string();
  const std::string file = (dir.path() / "tests/test_x.py").string();
  struct Case {
    std::string path;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {root, std::nullopt},
      {root + "/tests", std::nullopt},
      // A test file that is not there: said here, with the -k of its tests. A missing folder is
      // the collection's failure to report.
      {root + "/nowhere", std::nullopt},
      {root + "/tests/test_gone.py",
       "run takes the project's directory; there is nothing at " + root +
           "/tests/test_gone.py — run the project and pick tests with -k (here: -k \"test_gone\")"},
      {file, "run takes the project's directory, not a file: " + file +
                 " — run the project and pick tests with -k (here: -k \"test_x\")"},
      {file + "::test_a",
       "run takes the project's directory, not a test: " + file +
           "::test_a — run the project and pick tests with -k (here: -k \"test_a\")"},
      {"tests/test_x.py::TestCase::test_b[1-2]",
       "run takes the project's directory, not a test: tests/test_x.py::TestCase::test_b[1-2] — "
       "run the project and pick tests with -k (here: -k \"test_b\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(project_path_problem(c.path), c.problem) << c.path;
  }
}

}  // namespace
}  // namespace varnoset::cli
