/*
 * Tests the state file that carries files, tests, safe modules, durations, forced forks and known
 * tests from one run to the next. serialize_state writes one compact JSON form with sorted keys.
 * parse_persisted_state reads that form and several positional array forms, strictly.
 * load_persisted_state and load_state_outline turn any failure into the empty state.
 * write_state_file and update_state_file replace the file by rename, under a lock file beside it.
 * Failures come back as values: the notes vector and save_failure_note carry the wording, and the
 * library writes nothing to stderr itself.
 */
#include "engine/daemon_lib/state/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "engine/core/sys/file_lock.h"
#include "tests/support/temp_dir.h"

namespace varnoset::daemon {
namespace {

namespace fs = std::filesystem;

// Builds a record with only the outcome and deps set, leaving the other fields at their defaults.
TestRecord record(RecordedOutcome outcome, std::vector<std::string> deps = {}) {
  TestRecord r;
  r.outcome = outcome;
  r.deps = std::move(deps);
  return r;
}

TEST(StateFileTest, WritesCompactJsonInDeclaredOrder) {
  PersistedState every;
  // Keys are given out of order, and one duration sits at the 64-bit maximum, to check both
  // sorting and that the largest value is written as plain digits.
  every.files = {{"b.py", "missing"}, {"a.py", std::string(64, 'f')}};
  TestRecord full = record(RecordedOutcome::Skipped, {"a.py", "b.py"});
  full.detail = "why";
  full.pure = true;
  full.must_fork = true;
  full.keywords = {"k"};
  full.skip_origin = "a.py:3";
  full.teardown_error = "boom";
  every.tests = {{"a.py::t", full}, {"a.py::d", record(RecordedOutcome::Deselected)}};
  every.safe_modules = {{"a.py", {"h#2", true}}};
  every.durations = {{"a.py::t", 7}, {"a.py::d", 18446744073709551615ULL}};
  // forced_fork is given out of order and is expected sorted in the output.
  every.forced_fork = {"z", "a.py::t"};

  PersistedState pure_false;
  TestRecord impure = record(RecordedOutcome::Failed);
  impure.pure = false;
  pure_false.tests = {{"x", impure}};

  struct Case {
    const char* name;
    PersistedState state;
    std::string expected;
  };
  // The empty state still writes files, tests and safe_modules. durations, forced_fork, known and
  // a record's keywords, skip_origin and teardown_error appear only when set. pure and must_fork
  // are always written, and pure is null when unset.
  const Case cases[] = {
      {"empty state", {}, R"({"files":{},"tests":{},"safe_modules":{}})"},
      {"plain passed record",
       {{}, {{"t.py::a", record(RecordedOutcome::Passed)}}, {}, {}, {}, {}},
       R"({"files":{},"tests":{"t.py::a":{"outcome":"passed","detail":"","deps":[],"pure":null,"must_fork":false}},"safe_modules":{}})"},
      {"pure false", pure_false,
       R"({"files":{},"tests":{"x":{"outcome":"failed","detail":"","deps":[],"pure":false,"must_fork":false}},"safe_modules":{}})"},
      {"every field, sorted bytewise", every,
       R"({"files":{"a.py":")" + std::string(64, 'f') +
           R"(","b.py":"missing"},"tests":{"a.py::d":{"outcome":"deselected","detail":"","deps":[],"pure":null,"must_fork":false},"a.py::t":{"outcome":"skipped","detail":"why","deps":["a.py","b.py"],"pure":true,"must_fork":true,"keywords":["k"],"skip_origin":"a.py:3","teardown_error":"boom"}},"safe_modules":{"a.py":{"hash":"h#2","safe":true}},"durations":{"a.py::d":18446744073709551615,"a.py::t":7},"forced_fork":["a.py::t","z"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serialize_state(c.state), c.expected);
  }
}

TEST(StateFileTest, MapsAreOrderedByUnsignedBytes) {
  PersistedState state;
  // The bytes of é (0xc3 0xa9) must sort after "z", so keys compare as unsigned bytes; a
  // comparison of signed char would put them first. "a" sorts before "ab" because a prefix comes
  // first.
  state.durations = {{"\xc3\xa9", 1}, {"z", 2}, {"ab", 3}, {"a", 4}};
  EXPECT_EQ(serialize_state(state),
            "{\"files\":{},\"tests\":{},\"safe_modules\":{},\"durations\":{\"a\":4,\"ab\":3,\"z\":"
            "2,\"\xc3\xa9\":1}}");
}

TEST(StateFileTest, OutcomeNames) {
  struct Case {
    std::string_view text;
    RecordedOutcome expected;
  };
  // Only the exact lower-case names, plus the underscore spellings of xfail and xpass, are
  // recognised. Anything else, including other capitalisation and empty text, maps to Error
  // instead of failing.
  const Case cases[] = {
      {"deselected", RecordedOutcome::Deselected}, {"passed", RecordedOutcome::Passed},
      {"failed", RecordedOutcome::Failed},         {"skipped", RecordedOutcome::Skipped},
      {"xfail", RecordedOutcome::XFail},           {"x_fail", RecordedOutcome::XFail},
      {"xpass", RecordedOutcome::XPass},           {"x_pass", RecordedOutcome::XPass},
      {"error", RecordedOutcome::Error},           {"PASSED", RecordedOutcome::Error},
      {"Deselected", RecordedOutcome::Error},      {"", RecordedOutcome::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(recorded_outcome_from_str(c.text), c.expected);
  }
}

TEST(StateFileTest, ReadsWhatItWrites) {
  PersistedState state;
  state.files = {{"a.py", "missing"}, {"pyproject.toml", std::string(64, '0')}};
  TestRecord full = record(RecordedOutcome::XPass, {"a.py"});
  // A newline, a quote and a control byte in detail must survive escaping and unescaping.
  full.detail = "d\n\"x\"\x01";
  full.pure = false;
  full.must_fork = true;
  full.keywords = {"k1", "k2"};
  full.skip_origin = "o";
  full.teardown_error = "e\n";
  state.tests = {{"a.py::t[1]", full}, {"a.py::u", record(RecordedOutcome::Deselected, {"a.py"})}};
  state.safe_modules = {{"a.py", {"missing", false}}};
  state.durations = {{"a.py::t[1]", 0}};
  state.forced_fork = {"a.py::t[1]"};
  // Text written by serialize_state must read back as an equal state, every field included.
  auto parsed = parse_persisted_state(serialize_state(state));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, state);
}

TEST(StateFileTest, AcceptedInputForms) {
  TestRecord passed = record(RecordedOutcome::Passed);
  struct Case {
    const char* name;
    std::string text;
    PersistedState expected;
  };
  // The reader accepts more than the writer produces. It takes unknown keys at any level, and null
  // for pure and skip_origin. It takes fields in any order, with a later duplicate node id
  // replacing the earlier one. It also takes positional arrays: a record as [outcome, detail,
  // deps, pure, must_fork, keywords, skip_origin] with at least the first three, and the top level
  // as [files, tests, safe_modules, durations, forced_fork] with at least the first two.
  const Case cases[] = {
      {"minimal object", R"({"files":{},"tests":{}})", {}},
      {"whitespace around the value", " \t\r\n{\"files\":{},\"tests\":{}}\n\n", {}},
      {"unknown keys skipped at every level",
       R"({"version":[1,{"x":null}],"files":{"a":"h"},"tests":{"t":{"outcome":"passed","detail":"","deps":[],"extra":{"y":1}}},"safe_modules":{"m":{"safe":true,"hash":"h#2","why":1}}})",
       {{{"a", "h"}}, {{"t", passed}}, {{"m", {"h#2", true}}}, {}, {}, {}}},
      {"record in array form",
       R"({"files":{},"tests":{"t":["passed","",[]]}})",
       {{}, {{"t", passed}}, {}, {}, {}, {}}},
      {"record array with every element",
       R"({"files":{},"tests":{"t":["skipped","d",["a"],true,true,["k"],"o"]}})",
       {{},
        {{"t", {RecordedOutcome::Skipped, "d", {"a"}, true, true, {"k"}, "o", std::nullopt}}},
        {},
        {},
        {},
        {}}},
      {"top level in array form",
       R"([{},{"t":["passed","",[]]},{},{"t":5},["t"]])",
       {{}, {{"t", passed}}, {}, {{"t", 5}}, {"t"}, {}}},
      {"top level array with two elements",
       R"([{"a":"h"},{}])",
       {{{"a", "h"}}, {}, {}, {}, {}, {}}},
      {"nulls for pure and skip_origin",
       R"({"files":{},"tests":{"t":{"outcome":"passed","detail":"","deps":[],"pure":null,"skip_origin":null}}})",
       {{}, {{"t", passed}}, {}, {}, {}, {}}},
      {"x_pass reads as xpass",
       R"({"files":{},"tests":{"t":{"outcome":"x_pass","detail":"","deps":[]}}})",
       {{}, {{"t", record(RecordedOutcome::XPass)}}, {}, {}, {}, {}}},
      {"capitalised outcome reads as error",
       R"({"files":{},"tests":{"t":{"outcome":"PASSED","detail":"","deps":[]}}})",
       {{}, {{"t", record(RecordedOutcome::Error)}}, {}, {}, {}, {}}},
      {"repeated node id keeps the later record",
       R"({"files":{},"tests":{"t":{"outcome":"failed","detail":"","deps":[]},"t":{"outcome":"passed","detail":"","deps":[]}}})",
       {{}, {{"t", passed}}, {}, {}, {}, {}}},
      {"safe module in array form",
       R"({"files":{},"tests":{},"safe_modules":{"m":["h#2",true]}})",
       {{}, {}, {{"m", {"h#2", true}}}, {}, {}, {}}},
      {"every record field, spread over lines, fields in another order",
       "{\n \"tests\" : { \"t\" : {\"keywords\":[\"k\"], "
       "\"outcome\":\"skipped\",\"detail\":\"d\",\n"
       "  \"deps\":[\"a\", \"b\\u00e9\"],\"pure\":true,\"must_fork\":true,\"skip_origin\":\"o\","
       "\"teardown_error\":\"td\"} "
       "},\n"
       " \"files\": {\"a\":\"h\"}\n}\n",
       {{{"a", "h"}},
        {{"t", {RecordedOutcome::Skipped, "d", {"a", "b\xc3\xa9"}, true, true, {"k"}, "o", "td"}}},
        {},
        {},
        {},
        {}}},
      {"largest duration",
       R"({"files":{},"tests":{},"durations":{"t":18446744073709551615}})",
       {{}, {}, {}, {{"t", 18446744073709551615ULL}}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_persisted_state(c.text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(StateFileTest, RejectedInputs) {
  struct Case {
    const char* name;
    std::string text;
  };
  // One bad value anywhere fails the whole file. Each case is a single fault: a value that is not
  // one object or array, a repeated key other than a node id, a missing required field, or a wrong
  // type. Others are a record array outside 3 to 7 elements, a top array outside 2 to 5, a
  // duration that is negative, fractional or above 2^64-1, or bytes that are not UTF-8.
  const Case cases[] = {
      {"empty text", ""},
      {"a JSON string", R"("state")"},
      {"trailing text", R"({"files":{},"tests":{}} x)"},
      {"two values", R"({"files":{},"tests":{}}{})"},
      {"missing files", R"({"tests":{}})"},
      {"missing tests", R"({"files":{}})"},
      {"duplicate top-level field", R"({"files":{},"files":{},"tests":{}})"},
      {"tests as an array", R"({"files":{},"tests":[]})"},
      {"record without deps", R"({"files":{},"tests":{"t":{"outcome":"passed","detail":""}}})"},
      {"record without detail", R"({"files":{},"tests":{"t":{"outcome":"passed","deps":[]}}})"},
      {"must_fork null",
       R"({"files":{},"tests":{"t":{"outcome":"passed","detail":"","deps":[],"must_fork":null}}})"},
      {"duplicate record field",
       R"({"files":{},"tests":{"t":{"outcome":"passed","outcome":"passed","detail":"","deps":[]}}})"},
      {"outcome not a string", R"({"files":{},"tests":{"t":{"outcome":1,"detail":"","deps":[]}}})"},
      {"record array too short", R"({"files":{},"tests":{"t":["passed",""]}})"},
      {"record array too long",
       R"({"files":{},"tests":{"t":["passed","",[],null,false,[],null,1]}})"},
      {"top array too short", R"([{}])"},
      {"top array too long", R"([{},{},{},{},[],1])"},
      {"negative duration", R"({"files":{},"tests":{},"durations":{"t":-1}})"},
      {"fractional duration", R"({"files":{},"tests":{},"durations":{"t":1.5}})"},
      {"duration beyond 64 bits",
       R"({"files":{},"tests":{},"durations":{"t":18446744073709551616}})"},
      {"files value not a string", R"({"files":{"a":null},"tests":{}})"},
      {"forced_fork not strings", R"({"files":{},"tests":{},"forced_fork":[1]})"},
      {"safe module missing safe", R"({"files":{},"tests":{},"safe_modules":{"m":{"hash":"h"}}})"},
      {"not UTF-8", "{\"files\":{\"\xff\":\"h\"},\"tests\":{}}"},
      {"damage deep inside",
       R"({"files":{},"tests":{"a":{"outcome":"passed","detail":"","deps":[]},"b":{"outcome":"passed","detail":"","deps":[3]}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_persisted_state(c.text));
  }
}

TEST(StateFileTest, LoadingNeverFails) {
  testing::TempDir dir;
  // An absent path, a directory and text that fails to parse all load as the empty state instead
  // of an error.
  EXPECT_EQ(load_persisted_state(dir.path() / "absent.json"), PersistedState{});
  EXPECT_EQ(load_persisted_state(dir.path()), PersistedState{});  // a directory
  auto damaged = dir.write("damaged.json", R"({"files":{},"tests":{"t":{"outcome":"passed"}}})");
  EXPECT_EQ(load_persisted_state(damaged), PersistedState{});
  auto good = dir.write("good.json", R"({"files":{"a":"h"},"tests":{}})");
  PersistedState expected;
  expected.files = {{"a", "h"}};
  EXPECT_EQ(load_persisted_state(good), expected);
}

// The outline accepts and refuses exactly the files the full reader does; only the records' deps
// are left out.
TEST(StateFileTest, TheOutlineReadsTheSameFilesWithoutDeps) {
  const std::pair<const char*, std::string> cases[] = {
      {"deps, flags, durations and forced forks",
       R"({"files":{"a.py":"h"},"tests":{"a.py::t":{"outcome":"passed","detail":"d","deps":["a.py","b\u00e9.py"],"pure":true,"must_fork":true,"keywords":["k"]}},"durations":{"a.py::t":7},"forced_fork":["a.py::u"]})"},
      {"durations in microseconds beside them",
       R"({"files":{},"tests":{},"durations":{"a.py::t":0},"durations_us":{"a.py::t":420}})"},
      {"record in array form", R"({"files":{},"tests":{"t":["failed","why",["a.py"],null,true]}})"},
      {"top level in array form", R"([{},{"t":["passed","",["a.py"]]},{},{"t":5},["t"]])"},
      {"a dep that is not a string",
       R"({"files":{},"tests":{"t":{"outcome":"passed","detail":"","deps":[3]}}})"},
      {"a dep with a bad escape",
       R"({"files":{},"tests":{"t":{"outcome":"passed","detail":"","deps":["a\q"]}}})"},
      {"a dep that is not UTF-8",
       "{\"files\":{},\"tests\":{\"t\":{\"outcome\":\"passed\",\"detail\":\"\",\"deps\":[\"\xff\"]}"
       "}}"},
      {"deps not a list",
       R"({"files":{},"tests":{"t":{"outcome":"passed","detail":"","deps":"a.py"}}})"},
      {"no deps", R"({"files":{},"tests":{"t":{"outcome":"passed","detail":""}}})"},
  };
  testing::TempDir dir;
  // Each file is loaded both ways. The full result with its deps cleared must equal the outline,
  // and both readers must leave the same notes. A file rejected only for its deps therefore loads
  // as the empty state from the outline too.
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto path = dir.write("state.json", text);
    std::vector<std::string> full_notes;
    std::vector<std::string> outline_notes;
    PersistedState expected = load_persisted_state(path, full_notes);
    for (auto& [node_id, record] : expected.tests) {
      record.deps.clear();
    }
    EXPECT_EQ(load_state_outline(path, outline_notes), expected);
    EXPECT_EQ(outline_notes, full_notes);
  }
}

TEST(StateFileTest, MicrosecondsFollowTheMillisecondsAndStandInForThem) {
  PersistedState state;
  // a.py::old has milliseconds only, as an older writer leaves it, while the other two durations
  // also have microseconds.
  state.durations = {{"a.py::old", 3}, {"a.py::quick", 0}, {"a.py::slow", 1234}};
  state.durations_us = {{"a.py::quick", 420}, {"a.py::slow", 1234567}};
  state.forced_fork = {"a.py::slow"};
  const std::string text = serialize_state(state);
  // "durations" reads exactly as before; a reader that does not know "durations_us" skips it.
  EXPECT_EQ(
      text,
      R"({"files":{},"tests":{},"safe_modules":{},"durations":{"a.py::old":3,"a.py::quick":0,"a.py::slow":1234},"durations_us":{"a.py::quick":420,"a.py::slow":1234567},"forced_fork":["a.py::slow"]})");
  auto parsed = parse_persisted_state(text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, state);

  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, std::uint64_t> want_us;
  };
  // recorded_durations_us takes microseconds where present and otherwise multiplies milliseconds
  // by 1000, so 7 becomes 7000. A millisecond value whose product would pass 2^64-1 stops at
  // UINT64_MAX instead of wrapping.
  const Case cases[] = {
      {"an older writer's milliseconds",
       R"({"files":{},"tests":{},"durations":{"t":7,"u":0}})",
       {{"t", 7000}, {"u", 0}}},
      {"microseconds win over their milliseconds",
       R"({"files":{},"tests":{},"durations":{"t":7,"u":0},"durations_us":{"u":420}})",
       {{"t", 7000}, {"u", 420}}},
      {"microseconds alone", R"({"files":{},"tests":{},"durations_us":{"v":1}})", {{"v", 1}}},
      {"milliseconds too large for microseconds",
       R"({"files":{},"tests":{},"durations":{"t":18446744073709551615}})",
       {{"t", UINT64_MAX}}},
      {"nothing recorded", R"({"files":{},"tests":{}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse_persisted_state(c.text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(recorded_durations_us(*read), c.want_us);
  }
  // durations_us is checked as strictly as durations: a negative or fractional value, or an array
  // where an object belongs, rejects the file.
  for (const char* bad : {R"({"files":{},"tests":{},"durations_us":{"t":-1}})",
                          R"({"files":{},"tests":{},"durations_us":{"t":1.5}})",
                          R"({"files":{},"tests":{},"durations_us":[]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_persisted_state(bad));
  }
}

TEST(StateFileTest, UnknownKeysAreGoneAfterTheNextSave) {
  testing::TempDir dir;
  auto path = dir.write(".varnoset-state.json", R"({"extra":1,"files":{},"tests":{}})");
  std::vector<std::string> notes;
  // A callback that edits nothing, with SaveWhen::Always, still rewrites the file in the writer's
  // own form, and that form has no place for "extra".
  ASSERT_TRUE(update_state_file(
      path, [](PersistedState&) { return true; }, SaveWhen::Always, notes));
  EXPECT_EQ(testing::read_file(path), R"({"files":{},"tests":{},"safe_modules":{}})");
}

TEST(StateFileTest, SaveReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  auto path = state_file_path(dir.path());
  EXPECT_EQ(path, dir.path() / ".varnoset-state.json");
  PersistedState state;
  state.durations = {{"t", 1}};
  ASSERT_TRUE(write_state_file(state, path));
  EXPECT_EQ(load_persisted_state(path), state);

  // A reader that opened the old file keeps reading the old bytes whole: the new file replaces the
  // old one by name instead of being written into it.
  std::ifstream old_reader(path, std::ios::binary);
  state.durations["u"] = 2;
  ASSERT_TRUE(write_state_file(state, path));
  std::string old_text((std::istreambuf_iterator<char>(old_reader)),
                       std::istreambuf_iterator<char>());
  EXPECT_EQ(old_text, R"({"files":{},"tests":{},"safe_modules":{},"durations":{"t":1}})");
  EXPECT_EQ(load_persisted_state(path), state);

  // Only the state file is left: the temporary file used for each write was renamed into place.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{".varnoset-state.json"});
}

TEST(StateFileTest, SaveKeepsTheModeOfAnExistingFile) {
  testing::TempDir dir;
  auto path = dir.write(".varnoset-state.json", "{}");
  // The new file that replaces the old one by rename must take the old file's mode, here 0640.
  fs::permissions(path, fs::perms(0640));
  ASSERT_TRUE(write_state_file({}, path));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0640));
}

TEST(StateFileTest, SaveNeverWritesThroughASymbolicLink) {
  testing::TempDir dir;
  auto target = dir.write(".git/config", "[core]\n");
  auto link = dir.path() / ".varnoset-state.json";
  // A relative link to another file in the same directory: a write that followed it would
  // overwrite .git/config.
  fs::create_symlink(".git/config", link);
  auto written = write_state_file({}, link);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(save_failure_note(link, written.error()),
            link.native() + " not written — it is a symbolic link");
  std::vector<std::string> notes;
  // update_state_file refuses the link with kind IsLink before making anything beside it, as the
  // last check confirms.
  auto updated = update_state_file(
      link, [](PersistedState&) { return true; }, SaveWhen::Always, notes);
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().kind, core::WriteError::Kind::IsLink);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(testing::read_file(target), "[core]\n");
  EXPECT_FALSE(fs::exists(state_lock_path(link))) << "nothing is created beside a refused file";
}

// Runs `body` where the state file cannot be read: as root, in a child that has become another
// user (root reads every file); otherwise with the file's read permission taken away. Returns the
// child's verdict (true when every check in it held).
bool as_a_user_who_cannot_read(const fs::path& state, const std::function<bool()>& body) {
  if (::getuid() != 0) {
    // Without root, clearing every permission bit is enough to make the file unreadable to this
    // process.
    fs::permissions(state, fs::perms::none);
    return body();
  }
  // The file was created by root, so 0600 keeps it from the other user. The directory is opened to
  // all so that user could still write there.
  fs::permissions(state, fs::perms(0600));
  // The child only needs to write the directory, which it may.
  fs::permissions(state.parent_path(), fs::perms::all);
  // The check runs in a forked child, because a process that drops root this way cannot take it
  // back.
  pid_t child = ::fork();
  if (child == 0) {
    // The group is dropped before the user, since a process that is no longer root cannot change
    // its group. Either failure exits with 2, which the parent counts as failure.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(2);
    }
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  // Success needs a normal exit with status 0; a failed fork, a failed wait or death by signal all
  // count as failure.
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST(StateFileTest, AStateFileThatCannotBeReadIsNeverReplaced) {
  testing::TempDir dir;
  const std::string theirs = R"({"files":{},"tests":{"t.py::theirs":["passed","",[]]}})";
  auto path = dir.write(".varnoset-state.json", theirs);
  bool held = as_a_user_who_cannot_read(path, [&] {
    std::vector<std::string> notes;
    auto updated = update_state_file(
        path,
        [](PersistedState& state) {
          // The callback adds a record, so the save has something new to write and must still be
          // refused.
          return state.tests.emplace("t.py::ours", TestRecord{}).second;
        },
        SaveWhen::Always, notes);
    // A save here would start from an empty state and overwrite the records this user could not
    // read, so the update must fail as Unreadable.
    return !updated.has_value() && updated.error().kind == core::WriteError::Kind::Unreadable &&
           save_failure_note(path, updated.error()) ==
               path.native() + " not written — it exists but cannot be read";
  });
  EXPECT_TRUE(held);
  // Read permission is given back so the test can check that the bytes are untouched.
  fs::permissions(path, fs::perms(0600));
  EXPECT_EQ(testing::read_file(path), theirs);
}

TEST(StateFileTest, ALockAnotherProcessKeepsCostsTheSaveNotTheWait) {
  testing::TempDir dir;
  auto path = dir.write(".varnoset-state.json", "{}");
  // flock locks belong to an open file: a second acquire conflicts even within one process.
  auto held = core::FileLock::acquire(state_lock_path(path));
  ASSERT_TRUE(held.has_value());
  std::vector<std::string> notes;
  // With a 50 ms wait against a lock this process already holds, the save gives up as Busy and
  // leaves the file as it was.
  auto updated = update_state_file(
      path, [](PersistedState&) { return true; }, SaveWhen::Always, notes,
      std::chrono::milliseconds(50));
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().kind, core::WriteError::Kind::Busy);
  EXPECT_EQ(save_failure_note(path, updated.error()),
            "warning: state not saved to " + path.native() +
                ": another process held .varnoset-state.json.lock for 10s — the next run repeats "
                "what this one learned");
  EXPECT_EQ(testing::read_file(path), "{}");

  // Assigning an error value destroys the held FileLock, which releases the lock.
  held = unexpected(IoError{});  // let go: the next save goes through
  ASSERT_TRUE(update_state_file(
      path, [](PersistedState&) { return true; }, SaveWhen::Always, notes,
      std::chrono::milliseconds(50)));
  EXPECT_EQ(testing::read_file(path), R"({"files":{},"tests":{},"safe_modules":{}})");
}

// A lock file that cannot be taken (not a regular file) does not cost the save, but the user is
// told that this save did not wait for other runs.
TEST(StateFileTest, ALockThatCannotBeTakenIsNotedAndTheSaveGoesAhead) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& lock)> block;
  };
  // A directory or a symbolic link at the lock path cannot be opened as a lock file, so the lock
  // cannot be taken.
  const Case cases[] = {
      {"a directory", [](const fs::path& lock) { fs::create_directories(lock / "inside"); }},
      {"a symbolic link", [](const fs::path& lock) { fs::create_symlink("elsewhere", lock); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto path = dir.write(".varnoset-state.json", "{}");
    c.block(state_lock_path(path));
    std::vector<std::string> notes;
    // Two saves share one notes vector: both must succeed, and the warning may be added only once.
    for (int save = 0; save < 2; ++save) {
      auto updated = update_state_file(
          path, [](PersistedState&) { return true; }, SaveWhen::Always, notes,
          std::chrono::milliseconds(50));
      ASSERT_TRUE(updated.has_value()) << updated.error().display();
    }
    EXPECT_EQ(testing::read_file(path), R"({"files":{},"tests":{},"safe_modules":{}})");
    ASSERT_EQ(notes.size(), 1U) << "one note however often it happens";
    EXPECT_TRUE(notes[0].starts_with("warning: " + state_lock_path(path).native() +
                                     " could not be locked: "))
        << notes[0];
    EXPECT_TRUE(notes[0].ends_with(" — the state was saved without waiting for other runs"))
        << notes[0];
  }

  // A lock taken as usual says nothing.
  testing::TempDir dir;
  auto path = dir.write(".varnoset-state.json", "{}");
  std::vector<std::string> notes;
  ASSERT_TRUE(update_state_file(
      path, [](PersistedState&) { return true; }, SaveWhen::Always, notes));
  EXPECT_TRUE(notes.empty());
}

TEST(StateFileTest, FailedSaveWarnsOnceAndKeepsTheOldFile) {
  testing::TempDir dir;
  // A directory that cannot hold the file (its parent is missing): fails even for root.
  auto unwritable = dir.path() / "missing" / ".varnoset-state.json";
  // The library prints nothing: the note goes back to the program, which prints "varnoset: {}".
  ::testing::internal::CaptureStderr();
  std::vector<std::string> notes;
  auto saved = update_state_file(
      unwritable, [](PersistedState&) { return true; }, SaveWhen::Always, notes);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  ASSERT_FALSE(saved);
  // The note joins the path, the system's error text and what the failure costs the next run.
  EXPECT_EQ(save_failure_note(unwritable, saved.error()),
            "warning: state not saved to " + unwritable.native() +
                ": No such file or directory — the next run repeats what this one learned");

  // Writing over a directory fails at the rename; the temporary file is removed again.
  auto blocked = dir.path() / "blocked";
  // blocked is a directory with something inside, so renaming a file over it fails.
  fs::create_directories(blocked / "inside");
  EXPECT_FALSE(write_state_file({}, blocked));
  EXPECT_TRUE(fs::is_directory(blocked));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) {
    ++entries;
  }
  // The one entry is the blocked directory, so the temporary file was removed after the failed
  // rename.
  EXPECT_EQ(entries, 1u);
}

// Junk that would cost many times its size to read is refused unread, with one warning, and the
// run goes on with the empty state; a large state of real records is read.
TEST(StateFileTest, AFileThatWouldCostFarMoreThanItsSizeIsRefusedUnread) {
  // Joins count copies of item between open and close, with commas between them.
  auto many = [](const std::string& open, const std::string& item, std::size_t count,
                 const std::string& close) {
    std::string text = open;
    for (std::size_t i = 0; i < count; ++i) {
      text += (i == 0 ? "" : ",") + item;
    }
    return text + close;
  };
  struct Case {
    const char* name;
    std::string text;
    bool refused;
  };
  // The two refused texts are huge counts of tiny values, 1.5 million empty strings and 2 million
  // zeros. The accepted one is 50,000 records of ordinary size, far fewer values per byte.
  const Case cases[] = {
      {"our form, a record with a million empty deps",
       R"({"files":{},"tests":{"t.py::t":{"outcome":"passed","detail":"","deps":)" +
           many("[", R"("")", 1'500'000, "]") + "}}}",
       true},
      {"another form, tiny numbers", many("[{},{},[", "0", 2'000'000, "]]"), true},
      {"our form, fifty thousand real records",
       many(R"({"files":{},"tests":{)",
            R"("tests/test_module.py::test_case":{"outcome":"passed","detail":"","deps":)"
            R"(["tests/test_module.py","src/module.py"],"pure":null,"must_fork":false})",
            50'000, "}}"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto path = dir.write(".varnoset-state.json", c.text);
    std::vector<std::string> notes;
    auto state = load_persisted_state(path, notes);
    if (c.refused) {
      EXPECT_EQ(state, PersistedState{});
      ASSERT_EQ(notes.size(), 1u);
      // The warning gives the estimated cost in MB and the factor of 10 times the file's size that
      // it exceeded.
      EXPECT_TRUE(notes[0].starts_with("warning: ignoring " + path.native() +
                                       " — reading it would take about "))
          << notes[0];
      EXPECT_TRUE(notes[0].ends_with(" MB, more than 10 times its size")) << notes[0];
    } else {
      EXPECT_TRUE(notes.empty());
      EXPECT_EQ(state.tests.size(), 1u);  // one id, given again and again: the last one kept
    }
  }
}

}  // namespace
}  // namespace varnoset::daemon

namespace varnoset::daemon {
namespace {

TEST(StateFileTest, KnownTestsRoundTripAndStayOutWhenEmpty) {
  PersistedState state;
  // Two ids in one file's list, given in an order that is not sorted.
  state.known["t/a.py"] = {"h-1", {"t/a.py::C::b", "t/a.py::C::a[1]"}};
  const std::string text = serialize_state(state);
  // known is written only because it holds an entry. Its ids keep their given order, unlike the
  // sorted map keys.
  EXPECT_EQ(
      text,
      R"({"files":{},"tests":{},"safe_modules":{},"known":{"t/a.py":{"hash":"h-1","ids":["t/a.py::C::b","t/a.py::C::a[1]"]}}})");
  auto parsed = parse_persisted_state(text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, state);
  // A list of the wrong shape rejects the file as any damaged field does.
  EXPECT_FALSE(parse_persisted_state(
      R"({"files":{},"tests":{},"known":{"t/a.py":{"hash":"h","ids":"x"}}})"));
}

}  // namespace
}  // namespace varnoset::daemon
