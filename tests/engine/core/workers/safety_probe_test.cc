/*
 * Tests the safety probe, a worker started from a Python interpreter and the fake_subinterp.py
 * script, which is asked about modules one at a time. Its JSON answer for each module gives Safe,
 * Unsafe or Unknown. The fixture writes the fake's answers to verdicts.json, plus an optional
 * ready file, in a temporary directory, and reads back the starts.log and probe.log files written
 * there. is_stale compares cache entries with current file fingerprints. probe_module_safety ties
 * the two together: it probes only stale listed modules, updates the map only when the probe
 * succeeds, and returns the safe modules of the list.
 */
#include "engine/core/workers/safety_probe.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/core/collect/fingerprint.h"
#include "tests/support/temp_dir.h"

namespace varnoset::core {
namespace {

using namespace std::chrono_literals;
using varnoset::testing::read_file;
using varnoset::testing::TempDir;

// The fake worker script from the source tree, run by VARNOSET_TEST_PYTHON.
constexpr const char* kFakeScript = VARNOSET_SOURCE_DIR "/tests/support/fake_subinterp.py";

class SafetyProbeTest : public ::testing::Test {
 protected:
  // Writing to a probe that died is an error to report, not the end of the test program.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  // Each launch is given dir_, the directory where verdicts() and the ready file are written and
  // the logs are read.
  WorkerLaunch launch() const {
    return worker_launch_new(VARNOSET_TEST_PYTHON, kFakeScript, dir_.path().string());
  }
  // Answers are keyed by module. Besides booleans, the tests use words such as "null", "no_key",
  // "not_object", "die", "garbage" and "hang" to drive malformed and failing answers.
  void verdicts(const nlohmann::json& answers) const {
    dir_.write("verdicts.json", answers.dump());
  }
  // The modules the fake probe was asked about, in order.
  std::vector<std::string> asked() const { return lines("probe.log"); }
  // Counts worker starts, one line of starts.log each. Each line is a JSON object that holds the
  // start's args.
  std::size_t starts() const { return lines("starts.log").size(); }
  // The module file's fingerprint now, the value a fresh cache entry must hold.
  std::string fingerprint(const std::string& module) const {
    return hash_file_fingerprint(dir_.path(), module);
  }

  // Returns the newline-terminated lines of a file under dir_, or none if it does not exist. Text
  // after the last newline is dropped: "a\nb" gives just {"a"}.
  std::vector<std::string> lines(const char* name) const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(dir_.path() / name)) {
      return out;
    }
    std::string text = read_file(dir_.path() / name);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(text.substr(start, end - start));
    }
    return out;
  }

  TempDir dir_;
};

TEST_F(SafetyProbeTest, AnswerDecidesTheVerdict) {
  struct Case {
    const char* name;
    const char* answer;
    Verdict expected;
  };
  // Only a JSON object whose safe member is a boolean decides the verdict. Null, an absent member,
  // a string, a number and any non-object each give Unknown.
  const Case cases[] = {
      {"safe true", R"({"safe":true})", Verdict::Safe},
      {"safe false", R"({"safe":false,"why":"x"})", Verdict::Unsafe},
      {"safe null", R"({"safe":null})", Verdict::Unknown},
      {"no safe member", R"({"module":"a.py"})", Verdict::Unknown},
      {"safe as a string", R"({"safe":"true"})", Verdict::Unknown},
      {"safe as a number", R"({"safe":1})", Verdict::Unknown},
      {"not an object", R"([true])", Verdict::Unknown},
      {"bare true", R"(true)", Verdict::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = parse_json(c.answer);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(verdict_from_answer(*value), c.expected);
  }
}

TEST_F(SafetyProbeTest, StaleUnlessTheEntryMatchesTheFileNow) {
  dir_.write("a.py", "def test_a(): pass\n");
  // The first 64 characters are the hash part. The cases below add suffixes to it, and only "#2"
  // makes it match.
  const std::string hex = fingerprint("a.py").substr(0, 64);
  struct Case {
    const char* name;
    std::string module;
    std::optional<SafeModule> entry;
    bool stale;
  };
  // An entry is fresh only if it equals the file's fingerprint now, or if the file is gone and the
  // entry says "missing". Having no entry, another suffix, bare digits or an old hash all count as
  // stale.
  const Case cases[] = {
      {"no entry", "a.py", std::nullopt, true},
      {"matching fingerprint", "a.py", SafeModule{hex + "#2", true}, false},
      {"another version suffix", "a.py", SafeModule{hex + "#1", true}, true},
      {"bare digits", "a.py", SafeModule{hex, true}, true},
      {"file changed since", "a.py", SafeModule{std::string(64, '0') + "#2", false}, true},
      {"missing file, entry says missing", "gone.py", SafeModule{"missing", false}, false},
      {"missing file, entry has a hash", "gone.py", SafeModule{hex + "#2", true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SafeModuleMap map;
    if (c.entry) {
      map.emplace(c.module, *c.entry);
    }
    EXPECT_EQ(is_stale(map, dir_.path(), c.module), c.stale);
  }
}

TEST_F(SafetyProbeTest, OneWorkerAnswersEveryModuleInTurn) {
  verdicts({{"a.py", true},
            {"b.py", false},
            {"c.py", "null"},
            {"d.py", "no_key"},
            {"e.py", "not_object"}});
  // a.py is listed twice and asked twice, since asked() equals modules, yet the result map holds
  // it once.
  const std::vector<std::string> modules = {"a.py", "b.py", "c.py", "d.py", "e.py", "a.py"};
  auto result = run_safety_probe(launch(), modules);
  ASSERT_TRUE(result.has_value()) << result.error();
  const VerdictMap expected = {{"a.py", Verdict::Safe},
                               {"b.py", Verdict::Unsafe},
                               {"c.py", Verdict::Unknown},
                               {"d.py", Verdict::Unknown},
                               {"e.py", Verdict::Unknown}};
  EXPECT_EQ(*result, expected);
  EXPECT_EQ(asked(), modules);
  // One start for six questions shows the worker is kept between modules.
  EXPECT_EQ(starts(), 1U);
  // The worker's only argument is --probe.
  EXPECT_EQ(nlohmann::json::parse(lines("starts.log")[0])["args"],
            nlohmann::json::array({"--probe"}));
}

TEST_F(SafetyProbeTest, FailuresEndTheProbeWithTheirText) {
  struct Case {
    const char* name;
    const char* ready;  // nullptr: a normal start
    nlohmann::json answers;
    std::string python;
    std::string expected_prefix;
  };
  // Only the start of each error is compared, so details such as the read error or the launch
  // failure's reason may vary.
  const Case cases[] = {
      {"worker exits after the first of three",
       nullptr,
       {{"a.py", true}, {"b.py", "die"}},
       VARNOSET_TEST_PYTHON,
       "probe closed mid-run"},
      {"answer is not JSON", nullptr, {{"a.py", "garbage"}}, VARNOSET_TEST_PYTHON, "probe read: "},
      {"exits before its ready frame", "exit", nlohmann::json::object(), VARNOSET_TEST_PYTHON,
       "probe ready: the probe exited before it was ready \u2014 the Python traceback above says "
       "why"},
      {"ready frame says not ready", "bad", nlohmann::json::object(), VARNOSET_TEST_PYTHON,
       R"(probe ready: shim failed to warm: {"ready":false})"},
      {"interpreter missing", nullptr, nlohmann::json::object(), "/nonexistent/python3",
       "failed to launch the probe: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory per case, rather than dir_, keeps one case's ready file from reaching the next.
    TempDir dir;
    dir.write("verdicts.json", c.answers.dump());
    if (c.ready != nullptr) {
      dir.write("ready", c.ready);
    }
    // With b.py set to "die", the worker answers a.py and then quits before c.py.
    const std::vector<std::string> modules = {"a.py", "b.py", "c.py"};
    auto result =
        run_safety_probe(worker_launch_new(c.python, kFakeScript, dir.path().string()), modules);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().substr(0, c.expected_prefix.size()), c.expected_prefix)
        << result.error();
  }
}

TEST_F(SafetyProbeTest, AHungProbeLeavesItsModuleUndecidedAndTheRestGoOn) {
  verdicts({{"a.py", "hang"}, {"b.py", true}, {"c.py", false}});
  const std::vector<std::string> modules = {"a.py", "b.py", "c.py"};
  // 300ms is the limit for each answer, and a.py's hang exceeds it.
  auto result = run_safety_probe(launch(), modules, 300ms);
  ASSERT_TRUE(result.has_value()) << result.error();
  // a.py becomes Unknown instead of failing the run, and a second worker answers b.py and c.py.
  const VerdictMap expected = {
      {"a.py", Verdict::Unknown}, {"b.py", Verdict::Safe}, {"c.py", Verdict::Unsafe}};
  EXPECT_EQ(*result, expected);
  EXPECT_EQ(starts(), 2U) << "the stuck worker is replaced";
}

TEST_F(SafetyProbeTest, TheWaitForTheReadyFrameIsBoundedAndNamesTheInterpreter) {
  // An interpreter that never starts the worker: it sleeps.
  const auto sleeper = dir_.write("sleepy-python", "#!/bin/sh\nexec sleep 600\n");
  // owner_all makes the shell script executable, so it can be launched as the interpreter.
  std::filesystem::permissions(sleeper, std::filesystem::perms::owner_all);
  const std::string python = VARNOSET_TEST_PYTHON;
  struct Case {
    const char* name;
    std::string python;
    const char* ready;
    std::string error;  // empty: the probe answers
  };
  // The progress case must still answer. The sleeper sends no first frame. The stuck start sends
  // its first frame, then stays silent. The 300 ms bounds appear as 0s in the expected texts.
  const Case cases[] = {
      {"a start that makes progress", python, "progress", ""},
      {"an interpreter that sleeps", sleeper.string(), "normal",
       "probe ready: the probe started with " + sleeper.string() +
           " sent nothing within 0s: it does not run varnoset's worker script (is "
           "VARNOSET_PYTHON a Python interpreter?)"},
      {"a start stuck", python, "stuck",
       "probe ready: the probe (" + python +
           ") was still importing t.py after 0s without a sign of progress, so it was stopped "
           "rather than waited on indefinitely"},
  };
  verdicts({{"a.py", true}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("ready", c.ready);
    const WorkerLaunch target = worker_launch_new(c.python, kFakeScript, dir_.path().string());
    // Far below a real probe's bounds; the first frame of the fake still has time on a busy
    // machine.
    ReadyWait wait = ready_wait_for(target, /*say_progress=*/false);
    // The real interpreter gets 30 s for its first frame and the sleeper 300 ms, so only the
    // sleeper fails at this step.
    wait.first_frame = std::chrono::milliseconds(c.python == python ? 30000 : 300);
    // Only the failing cases get the 300 ms silence bound; the answering case keeps 30 s.
    wait.silence = std::chrono::milliseconds(c.error.empty() ? 30000 : 300);
    const std::vector<std::string> modules = {"a.py"};
    // Returning at all shows the silent process was killed: its teardown waits for it.
    auto result = run_safety_probe(target, modules, kProbeAnswerLimit, &wait);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, (VerdictMap{{"a.py", Verdict::Safe}}));
    } else {
      ASSERT_FALSE(result.has_value());
      // The whole text is compared, so it must name the interpreter path given to the launch.
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST_F(SafetyProbeTest, FreshEntriesNeedNoWorker) {
  dir_.write("a.py", "a");
  dir_.write("b.py", "b");
  SafeModuleMap map = {{"a.py", {fingerprint("a.py"), true}},
                       {"b.py", {fingerprint("b.py"), false}},
                       {"gone.py", {"missing", true}},
                       {"other.py", {"missing", true}}};
  const SafeModuleMap before = map;
  const std::vector<std::string> modules = {"a.py", "b.py", "gone.py"};
  // All three listed modules are fresh, so no worker starts and the map stays as it was.
  auto safe = probe_module_safety(map, launch(), modules);
  ASSERT_TRUE(safe.has_value()) << safe.error();
  // other.py is fresh and safe but not listed, so it is left out.
  EXPECT_EQ(*safe, (std::set<std::string>{"a.py", "gone.py"})) << "only modules of the list";
  EXPECT_EQ(map, before);
  EXPECT_EQ(starts(), 0U);

  // An empty list gives an empty set without starting a worker.
  auto none = probe_module_safety(map, launch(), {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(starts(), 0U);
}

TEST_F(SafetyProbeTest, StaleModulesAreProbedAndTheirEntriesReplaced) {
  dir_.write("fresh.py", "f");
  dir_.write("changed.py", "new text");
  dir_.write("new.py", "n");
  dir_.write("undecided.py", "u");
  dir_.write("old_suffix.py", "o");
  verdicts(
      {{"changed.py", false}, {"new.py", true}, {"undecided.py", "null"}, {"old_suffix.py", true}});
  // changed.py and undecided.py hold hashes that no longer match, old_suffix.py has the right hash
  // with "#1", new.py has no entry, and fresh.py matches.
  SafeModuleMap map = {
      {"fresh.py", {fingerprint("fresh.py"), true}},
      {"changed.py", {std::string(64, '0') + "#2", true}},
      {"undecided.py", {std::string(64, '1') + "#2", true}},
      {"old_suffix.py", {fingerprint("old_suffix.py").substr(0, 64) + "#1", false}},
      {"not_collected.py", {"missing", true}},
  };
  const std::vector<std::string> modules = {"changed.py", "fresh.py", "new.py", "old_suffix.py",
                                            "undecided.py"};
  auto safe = probe_module_safety(map, launch(), modules);
  ASSERT_TRUE(safe.has_value()) << safe.error();

  // fresh.py comes from its entry, while new.py and old_suffix.py come from true answers.
  // changed.py answered false and undecided.py came out Unknown.
  EXPECT_EQ(*safe, (std::set<std::string>{"fresh.py", "new.py", "old_suffix.py"}));
  // Only stale modules are asked, in list order.
  EXPECT_EQ(asked(),
            (std::vector<std::string>{"changed.py", "new.py", "old_suffix.py", "undecided.py"}));
  // Each probed module gets its current fingerprint and its answer. not_collected.py is kept even
  // though it was not listed.
  const SafeModuleMap expected = {
      {"changed.py", {fingerprint("changed.py"), false}},
      {"fresh.py", {fingerprint("fresh.py"), true}},
      {"new.py", {fingerprint("new.py"), true}},
      {"not_collected.py", {"missing", true}},
      {"old_suffix.py", {fingerprint("old_suffix.py"), true}},
  };
  EXPECT_EQ(map, expected) << "an unknown verdict removes the entry; entries of other modules stay";

  // The next call finds every decided module fresh and asks only about the undecided one again.
  dir_.write("probe.log", "");
  // With probe.log emptied above, asked() shows only this call's questions.
  ASSERT_TRUE(probe_module_safety(map, launch(), modules).has_value());
  EXPECT_EQ(asked(), (std::vector<std::string>{"undecided.py"}));
}

TEST_F(SafetyProbeTest, AFailedProbeLeavesTheMapAsItWas) {
  dir_.write("a.py", "a");
  verdicts({{"a.py", true}, {"b.py", "die"}});
  // a.py is stale. c.py has no file and a "missing" entry, so it is fresh. b.py has no entry, so
  // a.py and b.py are probed.
  SafeModuleMap map = {{"a.py", {std::string(64, '0') + "#2", false}}, {"c.py", {"missing", true}}};
  const SafeModuleMap before = map;
  const std::vector<std::string> modules = {"a.py", "b.py", "c.py"};
  auto safe = probe_module_safety(map, launch(), modules);
  ASSERT_FALSE(safe.has_value());
  // The probe's error text comes back unchanged.
  EXPECT_EQ(safe.error(), "probe closed mid-run");
  // a.py's answer before the failure is not written back, so the map changes only when the whole
  // probe succeeds.
  EXPECT_EQ(map, before);
}

}  // namespace
}  // namespace varnoset::core
