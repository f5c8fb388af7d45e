#include "engine/core/workers/socket_worker.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/model/node_id.h"
#include "engine/core/sys/fd.h"
#include "tests/support/socket_frames.h"

namespace varnoset::core {
namespace {

using varnoset::testing::frame;

CollectedItem item(const std::string& id) {
  CollectedItem it;
  it.node_id = id;
  it.path = std::string(node_id_file_part(id));
  return it;
}

std::vector<CollectedItem> items(std::initializer_list<const char*> ids) {
  std::vector<CollectedItem> out;
  for (const char* id : ids) {
    out.push_back(item(id));
  }
  return out;
}

std::string passed(const std::string& node_id) {
  return frame(R"({"node_id":")" + node_id + R"(","outcome":"passed"})");
}

// What the worker end of the socket does with one request: send `bytes` as they are (a frame, a
// piece of one or nothing), then go on or close its end.
struct Reply {
  std::string bytes;
  bool close_after = false;
};

// A socket pair whose one end becomes `connection` (with its reader thread, as a pool worker's
// connection has); the other end, returned, is the stand-in worker's. The connection has no
// kernel-confirmed pid, so retiring it never signals anything.
UniqueFd attach_peer(PoolConnection& connection) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd ours(fds[0]);
  UniqueFd peer(fds[1]);
  auto copy = duplicate_fd(ours.get());
  EXPECT_TRUE(copy.has_value());
  auto reader = spawn_frame_reader(
      FrameInput(std::move(copy).value(), FrameInput::Transport::Socket), kReaderThreadName);
  EXPECT_TRUE(reader.has_value());
  connection.reader = std::move(reader).value();
  connection.pid = 4242;
  connection.input = UnixStream(std::move(ours));
  return peer;
}

// A scripted stand-in for a forked pool worker on the other end of a socket pair: it reads one
// request per reply, records its body and answers as scripted; past the script, or at end of
// input, it closes. The connection it hands out has no kernel-confirmed pid, so retiring it never
// signals anything.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<Reply> script) {
    peer_ = attach_peer(connection_);
    thread_ = std::thread([this, script = std::move(script)] { serve(script); });
  }
  ~ScriptedPeer() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  PoolConnection take_connection() { return std::move(connection_); }

  // Waits until the peer has closed its end (after its script, or at end of input).
  std::vector<std::string> requests() {
    if (thread_.joinable()) {
      thread_.join();
    }
    return requests_;
  }
  bool saw_end_of_input() {
    (void)requests();
    return saw_end_;
  }

 private:
  void serve(const std::vector<Reply>& script) {
    for (std::size_t i = 0;; ++i) {
      auto body = varnoset::testing::read_frame(peer_.get());
      if (!body) {
        saw_end_ = true;
        break;
      }
      requests_.push_back(*body);
      if (i >= script.size()) {
        break;
      }
      const Reply& reply = script[i];
      if (!reply.bytes.empty()) {
        varnoset::testing::send_all(peer_.get(), reply.bytes.data(), reply.bytes.size());
      }
      if (reply.close_after) {
        break;
      }
    }
    peer_.reset();
  }

  PoolConnection connection_;
  UniqueFd peer_;
  std::thread thread_;
  std::vector<std::string> requests_;
  bool saw_end_ = false;
};

class SocketWorkerTest : public ::testing::Test {
 protected:
  // A write to a peer that closed must fail, not end the test program.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(SocketWorkerTest, AnswersBecomeResultsAndRequestsCarryTheRunsFlags) {
  ScriptedPeer peer(
      {{passed("t.py::ok")},
       {frame(R"({"node_id":"t.py::bad","outcome":"failed","detail":"assert 1 == 2"})")},
       {passed("t.py::pure")}});
  ExchangeContext context = exchange_context_new(1234);
  context.must_fork = std::make_shared<const NodeIdSet>(NodeIdSet{"t.py::bad"});
  context.trusted_pure = std::make_shared<const NodeIdSet>(NodeIdSet{"t.py::pure"});
  context.optimistic = true;
  SocketWorker worker(peer.take_connection(), context);
  EXPECT_EQ(worker.pid(), 4242U);

  auto results = worker.run_batch(items({"t.py::ok", "t.py::bad", "t.py::pure"}));
  ASSERT_TRUE(results.has_value()) << results.error().display();
  ASSERT_EQ(results->size(), 3U);
  EXPECT_EQ((*results)[0].node_id, "t.py::ok");
  EXPECT_EQ((*results)[0].outcome, Outcome::Passed);
  EXPECT_EQ((*results)[1].outcome, Outcome::Failed);
  EXPECT_EQ((*results)[1].detail, "assert 1 == 2");
  EXPECT_EQ((*results)[2].outcome, Outcome::Passed);
  EXPECT_FALSE(worker.is_lost());
  EXPECT_EQ(worker.last_cut().rest.size(), 0U);

  // Dropping the worker closes its end: the peer then reads end of input.
  { SocketWorker gone = std::move(worker); }
  ASSERT_TRUE(peer.saw_end_of_input());
  const auto sent = peer.requests();
  ASSERT_EQ(sent.size(), 3U);
  const auto ok = nlohmann::json::parse(sent[0]);
  EXPECT_EQ(ok["node_id"], "t.py::ok");
  EXPECT_EQ(ok["deadline_ms"], 1234);
  EXPECT_EQ(ok.value("force_no_fork", false), true);  // optimistic: no fork needed
  const auto bad = nlohmann::json::parse(sent[1]);
  EXPECT_EQ(bad.value("must_fork", false), true);
  EXPECT_FALSE(bad.contains("force_no_fork"));
  const auto pure = nlohmann::json::parse(sent[2]);
  EXPECT_EQ(pure.value("trusted_pure", false), true);
}

TEST_F(SocketWorkerTest, ARunKeepingNoTouchedFilesSaysSoInEveryRequestAndOnlyThen) {
  for (const bool touched : {true, false}) {
    SCOPED_TRACE(touched);
    ScriptedPeer peer({{passed("t.py::a")}, {passed("t.py::b")}});
    ExchangeContext context = exchange_context_new(60000);
    context.touched_files = touched;
    SocketWorker worker(peer.take_connection(), context);
    auto results = worker.run_batch(items({"t.py::a", "t.py::b"}));
    ASSERT_TRUE(results.has_value()) << results.error().display();
    { SocketWorker gone = std::move(worker); }
    const auto sent = peer.requests();
    ASSERT_EQ(sent.size(), 2U);
    for (const auto& body : sent) {
      const auto request = nlohmann::json::parse(body);
      EXPECT_EQ(request.contains("touched_files"), !touched) << body;
      EXPECT_EQ(request.value("touched_files", true), touched) << body;
    }
  }
}

TEST_F(SocketWorkerTest, AnEmptyBatchSendsNothingAndKeepsTheWorker) {
  ScriptedPeer peer({});
  SocketWorker worker(peer.take_connection(), exchange_context_new(60000));
  auto results = worker.run_batch({});
  ASSERT_TRUE(results.has_value());
  EXPECT_TRUE(results->empty());
  EXPECT_FALSE(worker.is_lost());
  { SocketWorker gone = std::move(worker); }
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(SocketWorkerTest, ABadAnswerCostsOneTestAndRetiresTheWorker) {
  const std::string ended_unknown = worker_ended_detail(std::nullopt);
  struct Case {
    const char* name;
    Reply bad;         // the worker's reply to the second request
    Outcome outcome;   // of the second test
    std::string text;  // a part of its detail
  };
  const Case cases[] = {
      {"the worker closes before answering", {"", true}, Outcome::Failed, ended_unknown},
      {"the worker dies inside a frame",
       {frame(R"({"node_id":"x")").substr(0, 9), true},
       Outcome::Error,
       "failed to fill whole buffer"},
      {"the answer is not JSON", {frame("this is not json")}, Outcome::Error, "syntax error"},
      {"the answer is JSON of the wrong shape",
       {frame(R"(["passed"])")},
       Outcome::Error,
       "expected struct ExecResponse with 10 elements"},
      {"the answer is empty", {frame("")}, Outcome::Error, "unexpected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer({{passed("t.py::first")}, c.bad, {passed("t.py::never")}});
    SocketWorker worker(peer.take_connection(), exchange_context_new(60000));
    auto results =
        worker.run_batch(items({"t.py::first", "t.py::bad", "t.py::later", "t.py::last"}));
    ASSERT_TRUE(results.has_value()) << results.error().display();
    ASSERT_EQ(results->size(), 4U);
    EXPECT_EQ((*results)[0].outcome, Outcome::Passed);
    const TestResult& bad = (*results)[1];
    EXPECT_EQ(bad.node_id, "t.py::bad");
    EXPECT_EQ(bad.outcome, c.outcome);
    EXPECT_FALSE(bad.detail.empty());
    EXPECT_NE(bad.detail.find(c.text), std::string::npos) << bad.detail;
    // The test that took its worker down runs in a fork of its own next time.
    EXPECT_TRUE(bad.must_fork);
    for (std::size_t i = 2; i < 4; ++i) {
      EXPECT_EQ((*results)[i].outcome, Outcome::Error);
      EXPECT_EQ((*results)[i].detail,
                "not run: the worker was lost at t.py::bad (" + bad.detail + ")");
      EXPECT_FALSE((*results)[i].must_fork);
    }
    EXPECT_TRUE(worker.is_lost());
    EXPECT_EQ(worker.last_cut().rest.size(), 2U);
    EXPECT_TRUE(worker.last_cut().lost);
    // Nothing was asked after the request that went ahead of the bad answer (a worker that
    // closed never read it), and the worker's end was closed.
    const auto asked = peer.requests();
    ASSERT_GE(asked.size(), 2U);
    ASSERT_LE(asked.size(), 3U);
    EXPECT_EQ(nlohmann::json::parse(asked[1])["node_id"], "t.py::bad");
    if (asked.size() == 3) {
      EXPECT_EQ(nlohmann::json::parse(asked[2])["node_id"], "t.py::later");
    }

    auto again = worker.run_batch(items({"t.py::first"}));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().display(),
              "execution substrate failed: this worker was lost and takes no more work");
  }
}

TEST_F(SocketWorkerTest, AWorkerThatNeverAnswersIsGivenUpAfterItsDeadlineAndGrace) {
  // The peer reads the request (and the one sent ahead of its answer) and says nothing; it sees
  // end of input once the worker gives up.
  ScriptedPeer peer({{""}, {""}});
  SocketWorker worker(peer.take_connection(), exchange_context_new(1));
  auto results = worker.run_batch(items({"t.py::hang", "t.py::after"}));
  ASSERT_TRUE(results.has_value()) << results.error().display();
  ASSERT_EQ(results->size(), 2U);
  EXPECT_EQ((*results)[0].outcome, Outcome::Error);
  EXPECT_TRUE((*results)[0].detail.starts_with("no answer from the worker within "))
      << (*results)[0].detail;
  EXPECT_TRUE((*results)[0].must_fork);
  EXPECT_EQ((*results)[1].detail,
            "not run: the worker was lost at t.py::hang (" + (*results)[0].detail + ")");
  EXPECT_TRUE(worker.is_lost());
  EXPECT_TRUE(worker.last_cut().lost);
  EXPECT_TRUE(peer.saw_end_of_input());
  EXPECT_EQ(peer.requests().size(), 2U);
}

TEST_F(SocketWorkerTest, TheStatusOfAWorkerThatEndedNamesHowItEnded) {
  struct Case {
    const char* name;
    int raw_status;
    std::string how;
  };
  const Case cases[] = {
      {"an exit", 3 << 8, "exited with status 3"},
      {"a signal", SIGKILL, "was killed by signal 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer({{"", true}});
    const int raw = c.raw_status;
    SocketWorker worker(peer.take_connection(), exchange_context_new(60000),
                        [raw]() -> std::optional<ExitStatus> { return ExitStatus(raw); });
    auto results = worker.run_batch(items({"t.py::crash", "t.py::after"}));
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), 2U);
    EXPECT_EQ((*results)[0].outcome, Outcome::Failed);
    EXPECT_NE((*results)[0].detail.find("the worker's process " + c.how + " while this test ran"),
              std::string::npos)
        << (*results)[0].detail;
  }
}

TEST_F(SocketWorkerTest, ARetiringAnswerKeepsItsResultAndLeavesTheRestUnstarted) {
  ScriptedPeer peer({{frame(R"({"node_id":"t.py::a","outcome":"passed","retire":true})")}});
  SocketWorker worker(peer.take_connection(), exchange_context_new(60000));
  auto results = worker.run_batch(items({"t.py::a", "t.py::b", "t.py::c"}));
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 3U);
  EXPECT_EQ((*results)[0].outcome, Outcome::Passed);
  EXPECT_FALSE((*results)[0].must_fork);
  EXPECT_EQ((*results)[1].detail, worker_retired_detail("t.py::a"));
  EXPECT_EQ((*results)[2].detail, worker_retired_detail("t.py::a"));
  EXPECT_TRUE(worker.is_lost());
  EXPECT_EQ(worker.last_cut().rest.size(), 2U);
  EXPECT_FALSE(worker.last_cut().lost);
  // t.py::b went ahead of the retiring answer and was never answered; t.py::c was never asked.
  const auto asked = peer.requests();
  ASSERT_EQ(asked.size(), 2U);
  EXPECT_EQ(nlohmann::json::parse(asked[1])["node_id"], "t.py::b");
}

// One step of a worker that reads ahead of what it answers: read the next request (it must already
// be waiting, or come within a bound that only a lane that never sends would miss), send bytes, or
// close its end.
struct Step {
  enum class Kind { Read, Send, Close } kind;
  std::string bytes;
};
Step read_request() { return {Step::Kind::Read, {}}; }
Step send(std::string bytes) { return {Step::Kind::Send, std::move(bytes)}; }
Step close_end() { return {Step::Kind::Close, {}}; }

// A stand-in pool worker run by steps over a socket pair; past its steps it waits for end of input.
// A read that finds no request in time records "<none>" and the peer closes.
class SteppedPeer {
 public:
  explicit SteppedPeer(std::vector<Step> steps) {
    peer_ = attach_peer(connection_);
    thread_ = std::thread([this, steps = std::move(steps)] { serve(steps); });
  }
  ~SteppedPeer() { join(); }

  PoolConnection take_connection() { return std::move(connection_); }

  // The node id of each request read, "finish" for a session end; after the peer has closed.
  std::vector<std::string> requests() {
    join();
    return requests_;
  }
  // The next_node_id of each request read ("" when it names none).
  std::vector<std::string> next_ids() {
    join();
    return next_ids_;
  }

 private:
  void join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  bool take_request(int wait_ms) {
    pollfd p{peer_.get(), POLLIN, 0};
    if (::poll(&p, 1, wait_ms) != 1) {
      requests_.push_back("<none>");
      return false;
    }
    auto body = varnoset::testing::read_frame(peer_.get());
    if (!body) {
      return false;
    }
    const auto request = nlohmann::json::parse(*body);
    requests_.push_back(request.value("finish", false) ? "finish"
                                                       : request.value("node_id", std::string()));
    next_ids_.push_back(request.value("next_node_id", std::string()));
    return true;
  }
  void serve(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      if (step.kind == Step::Kind::Close) {
        break;
      }
      if (step.kind == Step::Kind::Send) {
        varnoset::testing::send_all(peer_.get(), step.bytes.data(), step.bytes.size());
      } else if (!take_request(30000)) {
        peer_.reset();
        return;
      }
    }
    if (steps.empty() || steps.back().kind != Step::Kind::Close) {
      // Past the steps: whatever else comes is recorded until the lane's end closes the socket.
      while (take_request(-1)) {
      }
    }
    peer_.reset();
  }

  PoolConnection connection_;
  UniqueFd peer_;
  std::thread thread_;
  std::vector<std::string> requests_;
  std::vector<std::string> next_ids_;
};

std::string plan_frame(std::initializer_list<const char*> ids) {
  nlohmann::json plan = nlohmann::json::array();
  for (const char* id : ids) {
    plan.push_back(id);
  }
  return frame(nlohmann::json{{"plan", plan}}.dump());
}
std::string variant(const std::string& id) {
  return R"({"node_id":")" + id + R"(","outcome":"passed","duration_ms":1})";
}
std::string progress_frame(const std::string& id) {
  return frame(R"({"progress":)" + variant(id) + "}");
}
std::string expanded(const std::string& id, std::initializer_list<const char*> variants) {
  std::string body =
      R"({"node_id":")" + id + R"(","outcome":"passed","expanded":true,"variants":[)";
  bool first = true;
  for (const char* v : variants) {
    body += (first ? "" : ",") + variant(v);
    first = false;
  }
  return frame(body + "]}");
}

TEST_F(SocketWorkerTest, TheNextRequestWaitsInTheWorkerWhileItRunsTheCurrentOne) {
  const std::string ended = worker_ended_detail(std::nullopt);
  const std::string retired_after_a = worker_retired_detail("t.py::a");
  struct Want {
    std::string node_id;
    Outcome outcome;
    std::string detail;  // a part of it; empty: no detail
  };
  struct Case {
    const char* name;
    std::vector<const char*> items;
    std::vector<Step> steps;
    std::vector<Want> results;
    std::vector<std::string> requests;  // every request the worker got, in order
    std::vector<std::string> cut;
    bool lost;
    std::uint64_t deadline_ms = 60000;
  };
  const std::string lost_at_b = "not run: the worker was lost at t.py::b";
  const Case cases[] = {
      {"answers in order, each next request already waiting when the worker finishes",
       {"t.py::a", "t.py::b", "t.py::c"},
       {read_request(), read_request(), send(passed("t.py::a")), read_request(),
        send(passed("t.py::b")), send(passed("t.py::c"))},
       {{"t.py::a", Outcome::Passed, ""},
        {"t.py::b", Outcome::Passed, ""},
        {"t.py::c", Outcome::Passed, ""}},
       {"t.py::a", "t.py::b", "t.py::c"},
       {},
       false},
      {"the worker closes during b with c already sent: b failed, c and d never ran",
       {"t.py::a", "t.py::b", "t.py::c", "t.py::d"},
       {read_request(), read_request(), send(passed("t.py::a")), read_request(), close_end()},
       {{"t.py::a", Outcome::Passed, ""},
        {"t.py::b", Outcome::Failed, ended},
        {"t.py::c", Outcome::Error, lost_at_b},
        {"t.py::d", Outcome::Error, lost_at_b}},
       {"t.py::a", "t.py::b", "t.py::c"},
       {"t.py::c", "t.py::d"},
       true},
      {"a retiring answer with b sent ahead: the worker exits without running b",
       {"t.py::a", "t.py::b", "t.py::c"},
       {read_request(), read_request(),
        send(frame(R"({"node_id":"t.py::a","outcome":"passed","retire":true})")), close_end()},
       {{"t.py::a", Outcome::Passed, ""},
        {"t.py::b", Outcome::Error, retired_after_a},
        {"t.py::c", Outcome::Error, retired_after_a}},
       {"t.py::a", "t.py::b"},
       {"t.py::b", "t.py::c"},
       true},
      {"the deadline passes on b with c sent ahead: b timed out, c never ran",
       {"t.py::a", "t.py::b", "t.py::c"},
       {read_request(), read_request(), send(passed("t.py::a")), read_request()},
       {{"t.py::a", Outcome::Passed, ""},
        {"t.py::b", Outcome::Error, "no answer from the worker within "},
        {"t.py::c", Outcome::Error, lost_at_b}},
       {"t.py::a", "t.py::b", "t.py::c"},
       {"t.py::c"},
       true,
       1},
      {"a whole file announcing its tests, then another item whose request waited behind it",
       {"f.py", "t.py::x"},
       {read_request(), read_request(), send(plan_frame({"f.py::one", "f.py::two"})),
        send(progress_frame("f.py::one")), send(progress_frame("f.py::two")),
        send(expanded("f.py", {"f.py::one", "f.py::two"})), send(passed("t.py::x"))},
       {{"f.py::one", Outcome::Passed, ""},
        {"f.py::two", Outcome::Passed, ""},
        {"t.py::x", Outcome::Passed, ""}},
       {"f.py", "t.py::x"},
       {},
       false},
      {"a whole file whose worker dies after its first test, the next item sent ahead",
       {"f.py", "t.py::x"},
       {read_request(), read_request(), send(plan_frame({"f.py::one", "f.py::two"})),
        send(progress_frame("f.py::one")), close_end()},
       {{"f.py::one", Outcome::Passed, ""},
        {"f.py::two", Outcome::Failed, ended},
        {"t.py::x", Outcome::Error, "not run: the worker was lost at f.py::two"}},
       {"f.py", "t.py::x"},
       {"t.py::x"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SteppedPeer peer(c.steps);
    SocketWorker worker(peer.take_connection(), exchange_context_new(c.deadline_ms));
    std::vector<CollectedItem> batch;
    for (const char* id : c.items) {
      batch.push_back(item(id));
    }
    auto results = worker.run_batch(batch);
    ASSERT_TRUE(results.has_value()) << results.error().display();
    ASSERT_EQ(results->size(), c.results.size());
    for (std::size_t i = 0; i < c.results.size(); ++i) {
      SCOPED_TRACE(c.results[i].node_id);
      EXPECT_EQ((*results)[i].node_id, c.results[i].node_id);
      EXPECT_EQ((*results)[i].outcome, c.results[i].outcome);
      if (c.results[i].detail.empty()) {
        EXPECT_EQ((*results)[i].detail, "");
      } else {
        EXPECT_NE((*results)[i].detail.find(c.results[i].detail), std::string::npos)
            << (*results)[i].detail;
      }
    }
    EXPECT_EQ(worker.is_lost(), c.lost);
    std::vector<std::string> cut;
    for (const CollectedItem& it : worker.last_cut().rest) {
      cut.push_back(it.node_id);
    }
    EXPECT_EQ(cut, c.cut);
    { SocketWorker gone = std::move(worker); }
    EXPECT_EQ(peer.requests(), c.requests);
    // Each request names the item after it in the batch, also the one sent ahead.
    const auto next = peer.next_ids();
    for (std::size_t i = 0; i < next.size(); ++i) {
      EXPECT_EQ(next[i], i + 1 < c.items.size() ? c.items[i + 1] : "") << c.requests[i];
    }
  }
}

TEST_F(SocketWorkerTest, AnAnswerThatLeavesTestsOutTakesTheAnswerSentAheadBeforeTheBatchEnds) {
  // The worker stops inside f.py (past its time) and goes on: it already holds t.py::x, whose
  // answer must be taken in this batch, or the next batch would read it as its own first answer.
  SteppedPeer peer({read_request(), read_request(), send(plan_frame({"f.py::one", "f.py::two"})),
                    send(progress_frame("f.py::one")), send(expanded("f.py", {"f.py::one"})),
                    send(frame(R"({"node_id":"t.py::x","outcome":"failed","detail":"x's own"})")),
                    read_request(), send(passed("u.py::next")), read_request(),
                    send(passed("u.py::next")), read_request()});
  SocketWorker worker(peer.take_connection(), exchange_context_new(60000));
  auto results = worker.run_batch(items({"f.py", "t.py::x", "t.py::y"}));
  ASSERT_TRUE(results.has_value()) << results.error().display();
  const std::string left_out = worker_retired_detail("f.py");
  ASSERT_EQ(results->size(), 4U);
  EXPECT_EQ((*results)[0].node_id, "f.py::one");
  EXPECT_EQ((*results)[0].outcome, Outcome::Passed);
  EXPECT_EQ((*results)[1].node_id, "f.py::two");
  EXPECT_EQ((*results)[1].detail, left_out);
  EXPECT_EQ((*results)[2].node_id, "t.py::x");
  EXPECT_EQ((*results)[2].outcome, Outcome::Failed);
  EXPECT_EQ((*results)[2].detail, "x's own");
  EXPECT_EQ((*results)[3].node_id, "t.py::y");
  EXPECT_EQ((*results)[3].detail, left_out);
  std::vector<std::string> cut;
  for (const CollectedItem& it : worker.last_cut().rest) {
    cut.push_back(it.node_id);
  }
  EXPECT_EQ(cut, (std::vector<std::string>{"f.py::two", "t.py::y"}));
  EXPECT_FALSE(worker.is_lost());

  // The worker is idle: the next batch's answer is its own, and the session end follows it.
  auto again = worker.run_batch(items({"u.py::next"}));
  ASSERT_TRUE(again.has_value()) << again.error().display();
  ASSERT_EQ(again->size(), 1U);
  EXPECT_EQ((*again)[0].node_id, "u.py::next");
  EXPECT_EQ((*again)[0].outcome, Outcome::Passed);
  EXPECT_EQ(worker.end_session(), std::nullopt);
  { SocketWorker gone = std::move(worker); }
  EXPECT_EQ(peer.requests(), (std::vector<std::string>{"f.py", "t.py::x", "u.py::next", "finish"}));
}

TEST_F(SocketWorkerTest, APendingFactoryConnectsOnlyWhenCalled) {
  {
    ScriptedPeer peer({});
    {
      auto factory =
          pending_pool_worker_factory(peer.take_connection(), exchange_context_new(60000));
      EXPECT_TRUE(static_cast<bool>(factory));
    }
    // Dropped uncalled: the connection closed and the worker saw end of input.
    EXPECT_TRUE(peer.saw_end_of_input());
    EXPECT_TRUE(peer.requests().empty());
  }
  ScriptedPeer peer({{passed("t.py::a")}});
  auto factory = pending_pool_worker_factory(peer.take_connection(), exchange_context_new(60000));
  auto made = factory();
  ASSERT_TRUE(made.has_value()) << made.error().display();
  EXPECT_EQ((*made)->pid(), 4242U);
  auto results = (*made)->run_batch(items({"t.py::a"}));
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 1U);
  EXPECT_EQ((*results)[0].outcome, Outcome::Passed);
}

}  // namespace
}  // namespace varnoset::core
