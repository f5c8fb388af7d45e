/*
 * Tests the on-disk outcome cache, which keeps a test's outcome under a fingerprint. The
 * fingerprint is built from the node id, the contents of the files it depended on, a version
 * string and the environment. store_cached_outcomes writes one entry per qualifying result, keyed
 * by the files it touched. lookup_cached_outcome rebuilds the fingerprint from a record's deps to
 * find that entry again. Entries are JSON, written by serialize_cached_outcome and read strictly
 * by parse_cached_outcome. A fingerprint exists only when the deps are all plain files that can be
 * read, so a test that used anything else is never cached.
 */
#include "engine/daemon_lib/state/outcome_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace varnoset::daemon {
namespace {

namespace fs = std::filesystem;
using varnoset::testing::TempDir;

// Lists the file names in a cache directory; the tests count them to learn how many entries were
// stored.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

TEST(OutcomeCacheTest, FingerprintIgnoresOrderRepeatsAndSpellings) {
  TempDir dir;
  dir.write("tests/a.py", "a\n");
  dir.write("pkg/b.py", "b\n");
  // The base fingerprint, for two deps given in one order and spelling.
  auto base = test_fingerprint(dir.path(), "tests/a.py::t",
                               std::vector<std::string>{"tests/a.py", "pkg/b.py"}, "3.11.2");
  ASSERT_TRUE(base.has_value());
  // Reordered deps, a repeated dep and non-normal spellings (a doubled slash, a ./ segment) of the
  // same two files must all give the base fingerprint.
  const std::vector<std::string> same[] = {
      {"pkg/b.py", "tests/a.py"},
      {"tests/a.py", "pkg/b.py", "tests/a.py"},
      {"tests/a.py", "pkg/b.py", "tests//a.py", "pkg/./b.py"},
  };
  for (const auto& deps : same) {
    EXPECT_EQ(test_fingerprint(dir.path(), "tests/a.py::t", deps, "3.11.2"), base);
  }
  // Changing the node id, the version string or the content of one dep each gives a different
  // fingerprint.
  EXPECT_NE(test_fingerprint(dir.path(), "tests/a.py::u",
                             std::vector<std::string>{"tests/a.py", "pkg/b.py"}, "3.11.2"),
            base);
  EXPECT_NE(test_fingerprint(dir.path(), "tests/a.py::t",
                             std::vector<std::string>{"tests/a.py", "pkg/b.py"}, "3.12.0"),
            base);
  dir.write("pkg/b.py", "c\n");
  EXPECT_NE(test_fingerprint(dir.path(), "tests/a.py::t",
                             std::vector<std::string>{"tests/a.py", "pkg/b.py"}, "3.11.2"),
            base);
  // An empty dep list and a dep that does not exist both give no fingerprint at all.
  EXPECT_FALSE(test_fingerprint(dir.path(), "tests/a.py::t", std::vector<std::string>{}, "3.11.2")
                   .has_value());
  EXPECT_FALSE(
      test_fingerprint(dir.path(), "tests/a.py::t", std::vector<std::string>{"gone.py"}, "3.11.2")
          .has_value());
}

// An outcome taken under one value of a variable that reaches the tests is not found under another,
// and a test that used what no file holds (a listed folder, a checked path, an input nobody can
// see) is never remembered.
TEST(OutcomeCacheTest, FingerprintTakesTheEnvironmentAndOnlyFiles) {
  TempDir dir;
  dir.write("tests/a.py", "a\n");
  const std::vector<std::string> deps = {"tests/a.py"};
  ::setenv("OUTCOME_CACHE_TEST_MODE", "one", 1);
  // The same test and files under two values of an ordinary environment variable must fingerprint
  // apart.
  auto one = test_fingerprint(dir.path(), "tests/a.py::t", deps, "3.11.2");
  ::setenv("OUTCOME_CACHE_TEST_MODE", "two", 1);
  auto two = test_fingerprint(dir.path(), "tests/a.py::t", deps, "3.11.2");
  ::setenv("VARNOSET_OUTCOME_CACHE_TEST", "x", 1);  // varnoset's own settings are no input
  EXPECT_EQ(test_fingerprint(dir.path(), "tests/a.py::t", deps, "3.11.2"), two);
  ::unsetenv("VARNOSET_OUTCOME_CACHE_TEST");
  ::unsetenv("OUTCOME_CACHE_TEST_MODE");
  ASSERT_TRUE(one.has_value());
  EXPECT_NE(one, two);
  // These three forms mark deps that are not plain files. Each one is enough to drop the
  // fingerprint, even beside a real file.
  for (const char* other : {"tests/", "?tests/a.py", "!process"}) {
    EXPECT_FALSE(test_fingerprint(dir.path(), "tests/a.py::t",
                                  std::vector<std::string>{"tests/a.py", other}, "3.11.2")
                     .has_value())
        << other;
  }
}

TEST(OutcomeCacheTest, EntriesAreReadStrictly) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<CachedOutcome> expected;
  };
  // Both the object form and the array form are read, and an unknown outcome name becomes Error
  // instead of failing. A missing detail, text after the value or a repeated key rejects the whole
  // entry.
  const Case cases[] = {
      {"written form", R"({"outcome":"failed","detail":"boom"})",
       CachedOutcome{core::Outcome::Failed, "boom"}},
      {"array form", R"(["xfail","why"])", CachedOutcome{core::Outcome::XFail, "why"}},
      {"unknown outcome reads as error", R"({"outcome":"weird","detail":""})",
       CachedOutcome{core::Outcome::Error, ""}},
      {"extra keys are skipped", R"({"detail":"d","extra":[1],"outcome":"passed"})",
       CachedOutcome{core::Outcome::Passed, "d"}},
      {"missing detail", R"({"outcome":"passed"})", std::nullopt},
      {"trailing text", R"({"outcome":"passed","detail":""}x)", std::nullopt},
      {"duplicate key", R"({"outcome":"passed","outcome":"failed","detail":""})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_cached_outcome(c.text);
    EXPECT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed && c.expected) {
      EXPECT_EQ(*parsed, *c.expected);
    }
  }
  // Output uses the object form with outcome before detail, and a quote inside detail is escaped.
  EXPECT_EQ(serialize_cached_outcome({core::Outcome::Passed, "a\"b"}),
            R"({"outcome":"passed","detail":"a\"b"})");
}

TEST(OutcomeCacheTest, StoresOnlyPureResultsWithTouchedFiles) {
  TempDir dir;
  TempDir cache;
  dir.write("t.py", "x\n");
  auto make = [](std::string id, std::optional<bool> pure, std::vector<std::string> touched) {
    core::TestResult r;
    r.node_id = std::move(id);
    r.outcome = core::Outcome::Passed;
    r.pure = pure;
    r.touched_files = std::move(touched);
    return r;
  };
  // Of the five results, only t.py::pure has pure set to true and at least one touched file, all
  // of them present. That is why exactly one entry is written.
  std::vector<core::TestResult> fresh = {
      make("t.py::pure", true, {"t.py"}), make("t.py::impure", false, {"t.py"}),
      make("t.py::unknown", std::nullopt, {"t.py"}), make("t.py::no_files", true, {}),
      make("t.py::gone", true, {"gone.py"})};
  store_cached_outcomes(dir.path(), cache.path(), "3.11.2", fresh, nullptr);
  EXPECT_EQ(entries(cache.path()).size(), 1u);

  TestRecord rec;
  rec.outcome = RecordedOutcome::Passed;
  rec.deps = {"t.py"};
  std::vector<std::string> notes;
  // Lookup rebuilds the fingerprint from the record's deps and the current file contents, and
  // finds the entry that the store keyed by touched_files.
  auto hit = lookup_cached_outcome(dir.path(), cache.path(), "3.11.2", "t.py::pure", rec, notes);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->outcome, core::Outcome::Passed);
  // The impure result was never stored, so its lookup misses even with the same deps.
  EXPECT_FALSE(lookup_cached_outcome(dir.path(), cache.path(), "3.11.2", "t.py::impure", rec, notes)
                   .has_value());
  // A configuration file appearing changes every key of the tests below it.
  dir.write("conftest.py", "X = 1\n");
  EXPECT_FALSE(lookup_cached_outcome(dir.path(), cache.path(), "3.11.2", "t.py::pure", rec, notes)
                   .has_value());
  // None of these lookups, hit or miss, leaves a note.
  EXPECT_TRUE(notes.empty());
}

TEST(OutcomeCacheTest, NothingIsStoredForAFileEditedSinceThePlan) {
  TempDir dir;
  TempDir cache;
  dir.write("t.py", "x\n");
  dir.write("new.py", "n\n");
  // The snapshot gives t.py a hash its current content does not have, so t.py counts as edited
  // since the plan. new.py is not listed in the snapshot.
  FileSnapshot snapshot = take_file_snapshot(dir.path(), {{"t.py", "hash-of-what-ran"}});
  core::TestResult r;
  r.node_id = "t.py::a";
  r.outcome = core::Outcome::Passed;
  r.pure = true;
  r.touched_files = {"t.py"};
  core::TestResult fresh_file = r;
  fresh_file.node_id = "new.py::b";
  fresh_file.touched_files = {"new.py"};
  std::vector<core::TestResult> fresh = {r, fresh_file};
  store_cached_outcomes(dir.path(), cache.path(), "3.11.2", fresh, &snapshot);
  // t.py's content is not what the plan hashed; new.py was not touched since the snapshot.
  EXPECT_EQ(entries(cache.path()).size(), 1u);
  // Editing new.py after the snapshot makes its result unstorable too. The count stays at one,
  // though a stored entry for the new content would have made two.
  dir.write("new.py", "edited later\n");
  store_cached_outcomes(dir.path(), cache.path(), "3.11.2", fresh, &snapshot);
  EXPECT_EQ(entries(cache.path()).size(), 1u);
}

}  // namespace
}  // namespace varnoset::daemon
