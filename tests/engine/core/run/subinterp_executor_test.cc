/*
 * Tests a tier that sorts collected items by module: it probes unknown modules once, runs the
 * items of modules judged safe in a sub-interpreter pool, and hands every other item back in its
 * original order. Module verdicts are saved with each file's fingerprint in
 * .varnoset-subinterp.json, and a later run reuses them without probing again. The fixture writes
 * the answers to verdicts.json and reads the argument lists the script at kFakeScript logs to
 * starts.log. spawn_workers and claim_worker are passed to an inner executor, which a
 * RecordingExecutor plays and logs into the fixture's shared InnerLog.
 */
#include "engine/core/run/subinterp_executor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/core/collect/fingerprint.h"
#include "engine/core/workers/safe_set_cache.h"
#include "tests/support/temp_dir.h"

namespace varnoset::core {
namespace {

namespace fs = std::filesystem;
using varnoset::testing::read_file;
using varnoset::testing::TempDir;

// The path is built from VARNOSET_SOURCE_DIR, so the script is found whatever directory the test
// runs in.
constexpr const char* kFakeScript = VARNOSET_SOURCE_DIR "/tests/support/fake_subinterp.py";

// Builds a Function-style item whose file part comes from node_id_file_part; the tests treat
// "a.py::test_ok" as belonging to module "a.py".
CollectedItem item(const std::string& node_id) {
  return CollectedItem{node_id, std::string(node_id_file_part(node_id)), std::nullopt,
                       Style::Function};
}

// Keeps the input order, so comparing these lists also checks the order in which items were left.
std::vector<std::string> ids(const std::vector<CollectedItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    out.push_back(i.node_id);
  }
  return out;
}

// The fork executor's stand-in: records what reaches it.
struct InnerLog {
  // One entry per spawn_workers call, holding its count and modules path, so the test can check
  // that arguments arrive unchanged.
  std::vector<std::pair<unsigned, fs::path>> spawns;
  std::vector<std::pair<unsigned, fs::path>> claims;
  // Set only by the destructor, which shows that destroying the tier also destroys the executor it
  // owns.
  bool released = false;
};

class RecordingExecutor final : public Executor {
 public:
  explicit RecordingExecutor(InnerLog& log) : log_(log) {}
  ~RecordingExecutor() override { log_.released = true; }

  Result<TierOutcome, EngineError> run_in_tier(std::vector<CollectedItem> items,
                                               std::vector<std::string>&) override {
    // The tier must answer run_in_tier itself, so any forwarding to the inner executor fails the
    // test.
    ADD_FAILURE() << "the inner executor's tier is never asked";
    return TierOutcome{{}, std::move(items)};
  }
  Result<unsigned, EngineError> spawn_workers(unsigned count, const fs::path& modules,
                                              std::vector<std::string>& notes) override {
    log_.spawns.emplace_back(count, modules);
    notes.push_back("inner note");
    // Returning count - 1 lets the test tell a forwarded answer from one the tier made up: 5 comes
    // back as 4.
    return count - 1;
  }
  Result<WorkerFactory, EngineError> claim_worker(unsigned lane, const fs::path& modules) override {
    log_.claims.emplace_back(lane, modules);
    // Always fails with the lane in the text, so the test can see that the inner error reaches the
    // caller unchanged.
    return unexpected(EngineError::message("inner claim " + std::to_string(lane)));
  }

 private:
  InnerLog& log_;
};

class SubinterpExecutorTest : public ::testing::Test {
 protected:
  // Ignored for the whole suite, because a write to a pipe whose reader has exited, such as the
  // pool in APoolFailureEndsTheTier, would otherwise kill the test process.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  // Only a.py and b.py exist on disk, so c.py has no fingerprint and gets the value "missing" in
  // the cache.
  void SetUp() override {
    dir_.write("a.py", "def test_ok(): pass\n");
    dir_.write("b.py", "def test_b(): pass\n");
  }

  // Each call makes a new tier with a new RecordingExecutor, but all of them log into the same
  // inner_, so calls add up across tiers in one test.
  SubinterpExecutor executor(unsigned workers = 8) {
    return SubinterpExecutor(
        worker_launch_new(VARNOSET_TEST_PYTHON, kFakeScript, dir_.path().string()), workers, 60000,
        std::make_unique<RecordingExecutor>(inner_));
  }
  void verdicts(const nlohmann::json& answers) const {
    // Maps module to answer: true or false is a verdict, and the tests use the strings "null" for
    // an undecided module and "die" for a probe that closes.
    dir_.write("verdicts.json", answers.dump());
  }
  // The argument lists of every process the fake script was started as.
  std::vector<nlohmann::json> started() const {
    std::vector<nlohmann::json> out;
    if (!fs::exists(dir_.path() / "starts.log")) {
      return out;
    }
    // Each line is a JSON object; only its "args" array is kept.
    std::string text = read_file(dir_.path() / "starts.log");
    std::size_t start = 0;
    // Only lines ending in a newline are parsed, so an unfinished last line is skipped.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(nlohmann::json::parse(text.substr(start, end - start))["args"]);
    }
    return out;
  }

  TempDir dir_;
  InnerLog inner_;
};

TEST_F(SubinterpExecutorTest, SafeItemsRunInThePoolAndTheRestIsLeftInOrder) {
  // Trace: of b, a, c, a, b only the two a.py items are safe, so they run in the pool in input
  // order, and b, c, b are left in their original order.
  verdicts({{"a.py", true}, {"b.py", false}});
  auto tier = executor(8);
  std::vector<std::string> notes;
  auto outcome =
      tier.run_in_tier({item("b.py::test_b"), item("a.py::test_ok"), item("c.py::test_c"),
                        item("a.py::test_fail"), item("b.py::test_b2")},
                       notes);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();

  ASSERT_EQ(outcome->results.size(), 2U);
  EXPECT_EQ(outcome->results[0].node_id, "a.py::test_ok");
  EXPECT_EQ(outcome->results[0].outcome, Outcome::Passed);
  EXPECT_EQ(outcome->results[1].node_id, "a.py::test_fail");
  EXPECT_EQ(outcome->results[1].outcome, Outcome::Failed);
  EXPECT_EQ(ids(outcome->left),
            (std::vector<std::string>{"b.py::test_b", "c.py::test_c", "b.py::test_b2"}));
  EXPECT_TRUE(notes.empty());

  // One probe, then a pool no larger than the two safe items.
  const auto args = started();
  ASSERT_EQ(args.size(), 2U);
  EXPECT_EQ(args[0], nlohmann::json::array({"--probe"}));
  // The pool size is the smaller of the worker count and the number of safe items: min(8, 2) = 2.
  EXPECT_EQ(args[1], nlohmann::json::array({"--subinterp", "--pool-size", "2"}));

  // b.py is saved with its fingerprint and false, and c.py, which has no file, with "missing" and
  // false.
  const SafeSetCache expected{{{"a.py", {hash_file_fingerprint(dir_.path(), "a.py"), true}},
                               {"b.py", {hash_file_fingerprint(dir_.path(), "b.py"), false}},
                               {"c.py", {"missing", false}}}};
  EXPECT_EQ(read_file(dir_.path() / ".varnoset-subinterp.json"),
            serialize_safe_set_cache(expected));

  // The verdicts are reused: the next run starts only the pool.
  auto reuse = executor(1).run_in_tier({item("a.py::test_ok"), item("b.py::test_b")}, notes);
  ASSERT_TRUE(reuse.has_value()) << reuse.error().display();
  EXPECT_EQ(reuse->results.size(), 1U);
  const auto more = started();
  ASSERT_EQ(more.size(), 3U);
  // min(1, 1) = 1, and no "--probe" comes before it because both modules match their cached
  // fingerprints.
  EXPECT_EQ(more[2], nlohmann::json::array({"--subinterp", "--pool-size", "1"}));
}

// The same id twice counts as one safe item, so the pool size is 1 and only one result comes back,
// with no extra result for the copy that never ran.
TEST_F(SubinterpExecutorTest, AnIdCollectedTwiceRunsOnceWithoutAFalseMissingResult) {
  verdicts({{"a.py", true}});
  std::vector<std::string> notes;
  auto outcome = executor(8).run_in_tier({item("a.py::test_ok"), item("a.py::test_ok")}, notes);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  ASSERT_EQ(outcome->results.size(), 1U);
  EXPECT_EQ(outcome->results[0].outcome, Outcome::Passed);
  EXPECT_EQ(started().back(), nlohmann::json::array({"--subinterp", "--pool-size", "1"}));
}

TEST_F(SubinterpExecutorTest, NoSafeModuleStartsNoPoolButStillWritesTheCache) {
  // "null" leaves b.py undecided: its items are left, and it gets no cache entry, so a later run
  // will probe it again.
  verdicts({{"a.py", false}, {"b.py", "null"}});
  std::vector<std::string> notes;
  auto outcome = executor().run_in_tier({item("a.py::test_ok"), item("b.py::test_b")}, notes);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_TRUE(outcome->results.empty());
  EXPECT_EQ(ids(outcome->left), (std::vector<std::string>{"a.py::test_ok", "b.py::test_b"}));
  EXPECT_EQ(started().size(), 1U) << "only the probe";
  const SafeSetCache cache = load_safe_set_cache(dir_.path());
  EXPECT_EQ(cache.entries.size(), 1U) << "the undecided module has no entry";
  EXPECT_FALSE(cache.entries.at("a.py").safe);
}

TEST_F(SubinterpExecutorTest, AFailedProbeIsASubstrateErrorAndWritesNoCache) {
  // a.py already has a verdict, yet the probe dying on b.py fails the whole tier with a Substrate
  // error, and nothing is saved.
  verdicts({{"a.py", true}, {"b.py", "die"}});
  std::vector<std::string> notes;
  auto outcome = executor().run_in_tier({item("a.py::test_ok"), item("b.py::test_b")}, notes);
  ASSERT_FALSE(outcome.has_value());
  ASSERT_NE(outcome.error().worker(), nullptr);
  EXPECT_EQ(outcome.error().worker()->kind(), WorkerError::Kind::Substrate);
  EXPECT_EQ(outcome.error().display(), "execution substrate failed: probe closed mid-run");
  EXPECT_FALSE(fs::exists(dir_.path() / ".varnoset-subinterp.json"));
}

TEST_F(SubinterpExecutorTest, APoolFailureEndsTheTier) {
  verdicts({{"a.py", true}});
  // A pool_mode file containing "exit" makes the pool process quit, which ends the tier with
  // ClosedMidRun; the error's tag is that kind as an int.
  dir_.write("pool_mode", "exit");
  std::vector<std::string> notes;
  auto outcome = executor().run_in_tier({item("a.py::test_ok")}, notes);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().display(), "subinterp closed mid-run");
  EXPECT_EQ(outcome.error().tag(), static_cast<int>(WorkerError::Kind::ClosedMidRun));
}

TEST_F(SubinterpExecutorTest, ACacheThatCannotBeSavedIsOnlyANote) {
  verdicts({{"a.py", true}});
  // A directory in the file's place: the save fails whoever runs the test.
  fs::create_directories(dir_.path() / ".varnoset-subinterp.json" / "occupied");
  std::vector<std::string> notes;
  // The run still succeeds: neither reading nor saving the cache may fail the tier.
  auto outcome = executor().run_in_tier({item("a.py::test_ok")}, notes);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(outcome->results.size(), 1U);
  // The directory reads as no cache, with a warning naming it; then the save fails with its note.
  ASSERT_EQ(notes.size(), 2U);
  EXPECT_EQ(notes[0], "warning: ignoring " + (dir_.path() / ".varnoset-subinterp.json").native() +
                          " — not a regular file");
  // The note names the file, as a failed state save does.
  const std::string said = "warning: sub-interpreter verdicts not saved to " +
                           (dir_.path() / ".varnoset-subinterp.json").native() + ": ";
  EXPECT_TRUE(notes[1].starts_with(said)) << notes[1];
  // Something must follow the colon, namely the reason the save failed.
  EXPECT_GT(notes[1].size(), said.size());
}

TEST_F(SubinterpExecutorTest, SpawnAndClaimGoToTheInnerForkExecutor) {
  {
    auto tier = executor();
    std::vector<std::string> notes;
    auto spawned = tier.spawn_workers(5, "/m/file.txt", notes);
    ASSERT_TRUE(spawned.has_value());
    EXPECT_EQ(*spawned, 4U);
    EXPECT_EQ(notes, (std::vector<std::string>{"inner note"}));
    auto claimed = tier.claim_worker(3, "/m/file.txt");
    ASSERT_FALSE(claimed.has_value());
    EXPECT_EQ(claimed.error().display(), "inner claim 3");
    EXPECT_FALSE(inner_.released);
  }
  EXPECT_EQ(inner_.spawns, (std::vector<std::pair<unsigned, fs::path>>{{5, "/m/file.txt"}}));
  EXPECT_EQ(inner_.claims, (std::vector<std::pair<unsigned, fs::path>>{{3, "/m/file.txt"}}));
  EXPECT_TRUE(inner_.released) << "releasing the tier releases its inner executor";
}

TEST_F(SubinterpExecutorTest, SelectExecutorBuildsTheTier) {
  RunConfig config;
  config.strategy = Strategy::Subinterp;
  // With Strategy::Subinterp, select_executor must return a SubinterpExecutor.
  auto built = select_executor(Strategy::Subinterp,
                               worker_launch_new("python3", "shim.py", dir_.path().string()),
                               config, exchange_context_new(1000), nullptr);
  ASSERT_TRUE(built.has_value()) << built.error().display();
  EXPECT_NE(dynamic_cast<SubinterpExecutor*>(built->get()), nullptr);
  // item_modules gives each module once, sorted, and an id with no "::" such as "plain" counts as
  // its own module.
  EXPECT_EQ(item_modules({item("b.py::x"), item("a.py::y"), item("b.py::z"), item("plain")}),
            (std::vector<std::string>{"a.py", "b.py", "plain"}));
}

}  // namespace
}  // namespace varnoset::core
