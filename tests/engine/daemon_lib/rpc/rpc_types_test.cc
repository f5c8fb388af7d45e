/*
 * Fixes the JSON wire format of RPC requests and replies, and the readers on both sides.
 * encode_request and encode_response are compared byte for byte with expected text, which pins
 * member order, null versus left-out optional members, duration units and string escapes;
 * fmt_rpc_response_debug has its own record-style text. decode_request, the daemon's reader, is
 * checked for every shape it accepts, for exact error messages carrying a position suffix, and for
 * refusing bodies that would cost far more than their size. decode_response is checked by round
 * trips, by further accepted shapes and by rejected bodies, each read both normally and with
 * TouchedFiles::Drop.
 */
#include "engine/daemon_lib/rpc/rpc_types.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace varnoset::daemon {
namespace {

using core::Outcome;
using core::TestResult;

// What a daemon running its sub-interpreter tier on 8 CPUs says it went by.
core::RunConfig daemon_settings() {
  core::RunConfig config;
  // Only strategy, workers and optimistic are set; the expected JSON below shows the other
  // settings at their defaults: scheduler locality, timeout_ms 60000, shared_import true,
  // shard_modules false.
  config.strategy = core::Strategy::Subinterp;
  config.workers = 8;
  config.optimistic = true;
  return config;
}

TEST(RpcTypesTest, RequestsAreWrittenCompactWithMethodFirst) {
  struct Case {
    const char* name;
    RpcRequest request;
    std::string expected;
  };
  // Unit variants write only method, with no params member; Run always writes node_ids, even when
  // empty, and RunFull writes keyword and marker as null when unset.
  const Case cases[] = {
      {"discover", {RpcRequest::Discover{}}, R"({"method":"discover"})"},
      {"recycle", {RpcRequest::Recycle{}}, R"({"method":"recycle"})"},
      {"health", {RpcRequest::Health{}}, R"({"method":"health"})"},
      {"shutdown", {RpcRequest::Shutdown{}}, R"({"method":"shutdown"})"},
      {"run with ids",
       {RpcRequest::Run{{"a.py::t", "b.py::u"}}},
       R"({"method":"run","params":{"node_ids":["a.py::t","b.py::u"]}})"},
      {"run everything", {RpcRequest::Run{}}, R"({"method":"run","params":{"node_ids":[]}})"},
      {"run_full without selection",
       {RpcRequest::RunFull{}},
       R"({"method":"run_full","params":{"keyword":null,"marker":null,"strict_markers":false}})"},
      {"run_full with selection",
       {RpcRequest::RunFull{"slow and not db", "smoke", true}},
       R"({"method":"run_full","params":{"keyword":"slow and not db","marker":"smoke","strict_markers":true}})"},
      // Only a client that shows no touched files says so; the request reads as before otherwise.
      {"run_full without touched files",
       {RpcRequest::RunFull{std::nullopt, std::nullopt, false, false}},
       R"({"method":"run_full","params":{"keyword":null,"marker":null,"strict_markers":false,"touched_files":false}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_request(c.request), c.expected);
  }
}

TEST(RpcTypesTest, StringsUseStandardJsonEscapes) {
  // The explicit length 17 keeps the trailing NUL that the literal would otherwise end at: q,
  // quote, b, backslash, s, five short-escaped controls, 0x01, 0x1f, 0x7f, slash, the two bytes of
  // é, and NUL.
  RpcRequest request{RpcRequest::Run{{std::string("q\"b\\s\b\f\n\r\t\x01\x1f\x7f/é\0", 17)}}};
  EXPECT_EQ(encode_request(request),
            "{\"method\":\"run\",\"params\":{\"node_ids\":["
            "\"q\\\"b\\\\s\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/é\\u0000\"]}}");
  // Bytes that are not UTF-8 cannot travel in JSON; they are replaced rather than sent broken.
  RpcRequest broken{
      RpcRequest::Run{{"a\xff"
                       "b"}}};
  // The literals are split after \xff because a hex escape would otherwise take in the following
  // b; the output shows the bad byte replaced by the three UTF-8 bytes of U+FFFD, with a and b
  // kept.
  EXPECT_EQ(encode_request(broken),
            "{\"method\":\"run\",\"params\":{\"node_ids\":[\"a\xef\xbf\xbd"
            "b\"]}}");
}

// 12000 microseconds is a whole number of milliseconds, so its replies carry duration_ms 12
// without duration_us.
TestResult plain_passed() {
  TestResult r;
  r.node_id = "t.py::test_a";
  r.outcome = Outcome::Passed;
  r.duration_us = 12000;
  return r;
}

// Same as plain_passed except the duration, for checking how microseconds are written.
TestResult quick_passed(std::uint64_t us) {
  TestResult r = plain_passed();
  r.duration_us = us;
  return r;
}

TEST(RpcTypesTest, RepliesAreWrittenWithStatusFirst) {
  // full sets every optional member so the expected text shows each one; the minimal case shows
  // which members become null and which are left out.
  TestResult full = plain_passed();
  full.outcome = Outcome::Skipped;
  full.detail = "no db";
  full.touched_files = {"a.py", "b.py"};
  full.pure = false;
  full.must_fork = true;
  full.skip_origin = "t.py:3";
  full.expanded = true;
  full.keywords = {"slow"};
  full.worker = 2;
  full.unit = 5;
  full.unit_started_ms = 100;
  full.unit_ended_ms = 180;
  full.worker_peak_rss_mb = 64;
  struct Case {
    const char* name;
    RpcResponse response;
    std::string expected;
  };
  // From these cases: in RanFull, detail is always written and worker, unit, unit_started_ms and
  // unit_ended_ms become null when empty, while touched_files, pure, must_fork, skip_origin,
  // expanded, keywords and worker_peak_rss_mb are left out. duration_ms follows duration_us: 12000
  // gives 12 alone, 12345 gives 12 plus duration_us 12345, 420 gives 0 plus duration_us 420.
  // learned, config and notes appear only when present.
  const Case cases[] = {
      {"discovered",
       {RpcResponse::Discovered{{"a.py::t"}}},
       R"({"status":"discovered","data":{"node_ids":["a.py::t"]}})"},
      {"ran",
       {RpcResponse::Ran{{{"a.py::t", Outcome::XFail, 3}, {"a.py::u", Outcome::Error, 0}}}},
       R"({"status":"ran","data":{"results":[{"node_id":"a.py::t","outcome":"xfail","duration_ms":3},{"node_id":"a.py::u","outcome":"error","duration_ms":0}]}})"},
      {"ran_full, minimal result",
       {RpcResponse::RanFull{{plain_passed()}}},
       R"({"status":"ran_full","data":{"results":[{"node_id":"t.py::test_a","outcome":"passed","duration_ms":12,"detail":"","worker":null,"unit":null,"unit_started_ms":null,"unit_ended_ms":null}]}})"},
      {"ran_full, every member",
       {RpcResponse::RanFull{{full}}},
       R"({"status":"ran_full","data":{"results":[{"node_id":"t.py::test_a","outcome":"skipped","duration_ms":12,"detail":"no db","touched_files":["a.py","b.py"],"pure":false,"must_fork":true,"skip_origin":"t.py:3","expanded":true,"keywords":["slow"],"worker":2,"unit":5,"unit_started_ms":100,"unit_ended_ms":180,"worker_peak_rss_mb":64}]}})"},
      {"ran_full, microseconds where milliseconds fall short",
       {RpcResponse::RanFull{{quick_passed(420), quick_passed(12345)}}},
       R"({"status":"ran_full","data":{"results":[{"node_id":"t.py::test_a","outcome":"passed","duration_ms":0,"duration_us":420,"detail":"","worker":null,"unit":null,"unit_started_ms":null,"unit_ended_ms":null},{"node_id":"t.py::test_a","outcome":"passed","duration_ms":12,"duration_us":12345,"detail":"","worker":null,"unit":null,"unit_started_ms":null,"unit_ended_ms":null}]}})"},
      {"ran, microseconds where milliseconds fall short",
       {RpcResponse::Ran{{{"a.py::t", Outcome::Passed, 0, 420}}}},
       R"({"status":"ran","data":{"results":[{"node_id":"a.py::t","outcome":"passed","duration_ms":0,"duration_us":420}]}})"},
      {"ran_full, empty",
       {RpcResponse::RanFull{}},
       R"({"status":"ran_full","data":{"results":[]}})"},
      {"ran_full with the state's counts",
       {RpcResponse::RanFull{{}, LearnedCounts{2, 6765}}},
       R"({"status":"ran_full","data":{"results":[],"learned":{"must_fork":2,"durations":6765}}})"},
      {"ran_full with the settings the daemon's run went by",
       {RpcResponse::RanFull{{}, LearnedCounts{0, 1}, daemon_settings()}},
       R"({"status":"ran_full","data":{"results":[],"learned":{"must_fork":0,"durations":1},)"
       R"("config":{"strategy":"subinterp","scheduler":"locality","workers":8,"timeout_ms":60000,)"
       R"("optimistic":true,"shared_import":true,"shard_modules":false}}})"},
      {"ran_full with the run's notes",
       {RpcResponse::RanFull{
           {}, LearnedCounts{1, 2}, std::nullopt, {"stopped after 1 failure", "b\"c"}}},
       R"({"status":"ran_full","data":{"results":[],"learned":{"must_fork":1,"durations":2},"notes":["stopped after 1 failure","b\"c"]}})"},
      {"healthy",
       {RpcResponse::Healthy{4242, false}},
       R"({"status":"healthy","data":{"pid":4242,"warm":false}})"},
      {"healthy with the environment's fingerprint",
       {RpcResponse::Healthy{7, true,
                             std::map<std::string, std::string>{{"APP_MODE", "00ff"}, {"B", ""}}}},
       R"({"status":"healthy","data":{"pid":7,"warm":true,"env":{"APP_MODE":"00ff","B":""}}})"},
      {"shutting_down", {RpcResponse::ShuttingDown{}}, R"({"status":"shutting_down"})"},
      {"error",
       {RpcResponse::Error{"boom \"x\""}},
       R"({"status":"error","data":{"message":"boom \"x\""}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_response(c.response), c.expected);
  }
}

TEST(RpcTypesTest, DebugRenderingIsRecordStyle) {
  TestResult r = plain_passed();
  r.detail = "line\n\"q\"\t\\\x1b";
  r.pure = true;
  r.skip_origin = "s";
  r.keywords = {"k1", "k2"};
  r.worker = 1;
  struct Case {
    const char* name;
    RpcResponse response;
    std::string expected;
  };
  // The rendering shows variant and outcome names bare, strings quoted, unset optional members as
  // None and set ones as Some(...), a RanFull node id wrapped as NodeId(...), Ran results as
  // RpcResult records, and NUL in a message as \0.
  const Case cases[] = {
      {"healthy", {RpcResponse::Healthy{4242, true}}, "Healthy { pid: 4242, warm: true }"},
      {"shutting down", {RpcResponse::ShuttingDown{}}, "ShuttingDown"},
      {"discovered",
       {RpcResponse::Discovered{{"a", "b\\"}}},
       R"(Discovered { node_ids: ["a", "b\\"] })"},
      {"discovered, empty", {RpcResponse::Discovered{}}, "Discovered { node_ids: [] }"},
      {"ran",
       {RpcResponse::Ran{{{"a", Outcome::XPass, 7}}}},
       R"(Ran { results: [RpcResult { node_id: "a", outcome: XPass, duration_ms: 7 }] })"},
      {"error with NUL",
       {RpcResponse::Error{std::string("a\0b", 3)}},
       R"(Error { message: "a\0b" })"},
      {"ran_full",
       {RpcResponse::RanFull{{r}}},
       R"(RanFull { results: [TestResult { node_id: NodeId("t.py::test_a"), outcome: Passed, duration_ms: 12, detail: "line\n\"q\"\t\\\u{1b}", touched_files: [], pure: Some(true), must_fork: false, skip_origin: Some("s"), expanded: false, keywords: ["k1", "k2"], worker: Some(1), unit: None, unit_started_ms: None, unit_ended_ms: None, worker_peak_rss_mb: None }] })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fmt_rpc_response_debug(c.response), c.expected);
  }
}

// The daemon reads a request as a whole tree: one of many tiny values (16 MB of them would cost it
// gigabytes) is refused before the tree is built; a long list of real node ids is read.
TEST(RpcTypesTest, ARequestThatWouldCostFarMoreThanItsSizeIsRefused) {
  // Builds a Run request body that lists id count times, comma separated.
  auto run_of = [](const std::string& id, std::size_t count) {
    std::string body = R"({"method":"run","params":{"node_ids":[)";
    for (std::size_t i = 0; i < count; ++i) {
      body += (i == 0 ? "\"" : ",\"") + id + "\"";
    }
    return body + "]}}";
  };
  // 2,000,000 empty ids make about 6 MB of body but two million values; the refusal message gives
  // an estimate of the cost.
  auto junk = decode_request(run_of("", 2'000'000));
  ASSERT_FALSE(junk.has_value());
  EXPECT_TRUE(junk.error().starts_with("request refused: reading it would take about "))
      << junk.error();
  // 100,000 ids of 42 characters each, about 4.5 MB, are read in full.
  auto real = decode_request(run_of("tests/test_module.py::TestThing::test_case", 100'000));
  ASSERT_TRUE(real.has_value()) << real.error();
  EXPECT_EQ(std::get<RpcRequest::Run>(real->value).node_ids.size(), 100'000u);
}

TEST(RpcTypesTest, DaemonReadsEveryRequestForm) {
  const RpcRequest run_all{RpcRequest::Run{}};
  const RpcRequest health{RpcRequest::Health{}};
  struct Case {
    std::string body;
    RpcRequest expected;
  };
  // Accepted shapes: a map with method and params in either order; a two-element array of method
  // and params; unknown members skipped at any depth; params null or absent for unit variants;
  // method as a one-key map with a null value; whitespace around the value; run_full members all
  // optional, with touched_files true the same as leaving it out.
  const Case cases[] = {
      {R"({"method":"run","params":{"node_ids":[]}})", run_all},
      {R"({"params":{"node_ids":[]},"method":"run"})", run_all},
      {R"(["run",{"node_ids":[]}])", run_all},
      {R"({"method":"run","params":{"node_ids":["a","b"],"other":{"x":[1]}}})",
       {RpcRequest::Run{{"a", "b"}}}},
      {R"({"method":"health","params":null})", health},
      {R"({"method":"health"})", health},
      {R"({"method":{"health":null}})", health},
      {R"(["health",null])", health},
      {" \n\t{\"method\":\"health\"}\r\n ", health},
      {R"({"x":[1,{"method":2}],"method":"shutdown","y":null})", {RpcRequest::Shutdown{}}},
      {R"({"method":"discover"})", {RpcRequest::Discover{}}},
      {R"({"method":"recycle","params":null})", {RpcRequest::Recycle{}}},
      {R"({"method":"run_full","params":{}})", {RpcRequest::RunFull{}}},
      {R"({"method":"run_full","params":{"strict_markers":true,"x":1,"marker":"m","keyword":null}})",
       {RpcRequest::RunFull{std::nullopt, "m", true}}},
      {R"({"method":"run_full","params":{"touched_files":false}})",
       {RpcRequest::RunFull{std::nullopt, std::nullopt, false, false}}},
      {R"({"method":"run_full","params":{"touched_files":true}})", {RpcRequest::RunFull{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto decoded = decode_request(c.body);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, c.expected);
  }
}

TEST(RpcTypesTest, DaemonNamesWhatIsWrongWithARequest) {
  const std::string variants =
      "one of `discover`, `run`, `run_full`, `recycle`, `health`, `shutdown`";
  struct Case {
    std::string body;
    std::string message;  // without the position suffix
  };
  // The messages show that method names are case-sensitive, that run and run_full need params and
  // run needs node_ids inside, that each known field may appear only once, that the top value must
  // be a map or a two-element array, that unit variants take only null params, and that a method
  // given as a map must hold null.
  const Case cases[] = {
      {R"({"method":"Health"})", "unknown variant `Health`, expected " + variants},
      {R"(["stop",null])", "unknown variant `stop`, expected " + variants},
      {R"({"method":{"nap":null}})", "unknown variant `nap`, expected " + variants},
      {R"({"params":null})", "missing field `method`"},
      {R"({"method":"run"})", "missing field `params`"},
      {R"({"method":"run_full"})", "missing field `params`"},
      {R"({"method":"run","params":{}})", "missing field `node_ids`"},
      {R"({"method":"health","method":"health"})", "duplicate field `method`"},
      {R"({"params":null,"method":"health","params":null})", "duplicate field `params`"},
      {R"({"method":"run","params":{"node_ids":[],"node_ids":[]}})", "duplicate field `node_ids`"},
      {R"({"method":"run_full","params":{"keyword":"a","keyword":"b"}})",
       "duplicate field `keyword`"},
      {R"({"method":"run_full","params":{"marker":null,"marker":null}})",
       "duplicate field `marker`"},
      {R"({"method":"run_full","params":{"strict_markers":true,"strict_markers":true}})",
       "duplicate field `strict_markers`"},
      {R"("health")",
       "invalid type: string \"health\", expected adjacently tagged enum RpcRequest"},
      {"7", "invalid type: integer `7`, expected adjacently tagged enum RpcRequest"},
      {"[]", "invalid length 0, expected adjacently tagged enum RpcRequest"},
      {R"(["health"])", "invalid length 1, expected adjacently tagged enum RpcRequest"},
      {R"({"method":"run","params":null})",
       "invalid type: null, expected struct variant RpcRequest::Run"},
      {R"({"method":"run","params":[[]]})",
       "invalid type: sequence, expected struct variant RpcRequest::Run"},
      {R"({"method":"run_full","params":"x"})",
       "invalid type: string \"x\", expected struct variant RpcRequest::RunFull"},
      {R"({"method":"run_full","params":true})",
       "invalid type: boolean `true`, expected struct variant RpcRequest::RunFull"},
      {R"({"method":"health","params":{}})",
       "invalid type: map, expected unit variant RpcRequest::Health"},
      {R"(["shutdown",0])",
       "invalid type: integer `0`, expected unit variant RpcRequest::Shutdown"},
      {R"({"method":"run","params":{"node_ids":[1]}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"method":"run_full","params":{"strict_markers":null}})",
       "invalid type: null, expected a boolean"},
      {R"({"method":5})", "expected value"},
      {R"({"method":["health"]})", "expected value"},
      {R"({"method":{"health":1}})", "invalid type: integer `1`, expected unit"},
  };
  // Every message carries a position suffix; it is checked, then stripped before the text is
  // compared.
  const std::regex suffix(" at line [0-9]+ column [0-9]+$");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto decoded = decode_request(c.body);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(std::regex_search(decoded.error(), suffix)) << decoded.error();
    EXPECT_EQ(std::regex_replace(decoded.error(), suffix, ""), c.message);
  }
}

TEST(RpcTypesTest, DaemonRejectsBodiesThatAreNotOneJsonValue) {
  // Empty input, an unfinished object, trailing text, two objects in a row and a cut-off literal
  // are all refused; no message is checked here.
  const std::string bodies[] = {"", "{", R"({"method":"health"} x)", R"({"method":"health"}{})",
                                "nul"};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(decode_request(body));
  }
}

TEST(RpcTypesTest, ClientReadsWhatTheDaemonWrites) {
  // every sets each optional member; worker 0 checks that zero comes back as set rather than as
  // null.
  TestResult every = plain_passed();
  every.detail = "d";
  every.touched_files = {"a.py"};
  every.pure = true;
  every.must_fork = true;
  every.skip_origin = "o";
  every.expanded = true;
  every.keywords = {"k"};
  every.worker = 0;
  every.unit = 1;
  every.unit_started_ms = 2;
  every.unit_ended_ms = 3;
  every.worker_peak_rss_mb = 4;
  // The limits also round-trip: duration_ms 18446744073709551615 and pid 4294967295, as do
  // microsecond durations of 1, 999 and 1001, and an empty environment map that must come back as
  // a map, not as none.
  const RpcResponse responses[] = {
      {RpcResponse::Discovered{{"a", "b"}}},
      {RpcResponse::Ran{{{"a", Outcome::XPass, 18446744073709551615ULL}}}},
      {RpcResponse::RanFull{{plain_passed(), every}}},
      {RpcResponse::RanFull{{quick_passed(1), quick_passed(999), quick_passed(1001)}}},
      {RpcResponse::RanFull{{plain_passed()}, LearnedCounts{0, 18446744073709551615ULL}}},
      {RpcResponse::RanFull{{plain_passed()}, std::nullopt, daemon_settings()}},
      {RpcResponse::RanFull{{plain_passed()}, std::nullopt, std::nullopt, {"a note"}}},
      {RpcResponse::Ran{{{"a", Outcome::Passed, 0, 420}, {"b", Outcome::Failed, 1, 1999}}}},
      {RpcResponse::Healthy{4294967295U, true}},
      {RpcResponse::Healthy{1, false, std::map<std::string, std::string>{}}},
      {RpcResponse::Healthy{1, false,
                            std::map<std::string, std::string>{{"A\"b", "0123456789abcdef"}}}},
      {RpcResponse::ShuttingDown{}},
      {RpcResponse::Error{"no \"shim\"\n"}},
  };
  for (const auto& response : responses) {
    // The debug rendering names the failing response in the trace.
    SCOPED_TRACE(fmt_rpc_response_debug(response));
    auto decoded = decode_response(encode_response(response));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, response);
  }
}

TEST(RpcTypesTest, ClientAcceptsFurtherReplyForms) {
  const RpcResponse healthy{RpcResponse::Healthy{7, true}};
  TestResult xpass;
  xpass.node_id = "t";
  xpass.outcome = Outcome::XPass;
  TestResult unknown = xpass;
  unknown.outcome = Outcome::Error;
  TestResult touched = xpass;
  touched.touched_files = {"a", "b"};
  touched.keywords = {"k"};
  struct Case {
    std::string body;
    RpcResponse expected;
  };
  // Further shapes that are read: members in any order, unknown members skipped, status as a
  // one-key map, the array form, shutting_down with data null or absent, results as arrays of 3
  // values for Ran or 4 to 15 for RanFull, outcome as x_pass, xpass or a one-key map, an unknown
  // outcome such as PASSED read as Error, null for pure, worker and worker_peak_rss_mb, and an
  // empty skip_origin read like none given.
  const Case cases[] = {
      {R"({"data":{"warm":true,"pid":7},"status":"healthy"})", healthy},
      {R"({"status":"healthy","extra":[1],"data":{"pid":7,"warm":true,"more":null}})", healthy},
      {R"({"status":{"healthy":null},"data":{"pid":7,"warm":true}})", healthy},
      {R"(["healthy",{"pid":7,"warm":true}])", healthy},
      {R"({"status":"shutting_down"})", {RpcResponse::ShuttingDown{}}},
      {R"({"status":"shutting_down","data":null})", {RpcResponse::ShuttingDown{}}},
      {R"(["shutting_down",null])", {RpcResponse::ShuttingDown{}}},
      {R"({"status":"ran","data":{"results":[["a","failed",3],{"duration_ms":4,"outcome":{"skipped":null},"node_id":"b"}]}})",
       {RpcResponse::Ran{{{"a", Outcome::Failed, 3}, {"b", Outcome::Skipped, 4}}}}},
      {R"({"status":"ran_full","data":{"results":[{"node_id":"t","outcome":"x_pass","duration_ms":0,"detail":"","skip_origin":""}]}})",
       {RpcResponse::RanFull{{xpass}}}},
      {R"({"status":"ran_full","data":{"results":[{"node_id":"t","outcome":"PASSED","duration_ms":0,"detail":"","pure":null,"worker":null,"worker_peak_rss_mb":null}]}})",
       {RpcResponse::RanFull{{unknown}}}},
      {" { \"status\" : \"ran_full\" ,\n \"data\" : { \"results\" : [ {\"node_id\":\"t\", "
       "\"outcome\":\"xpass\",\"duration_ms\":0,\"detail\":\"\",\"keywords\":[\"k\"],"
       "\"touched_files\":[\"a\",\"b\"]} ] } }\n",
       {RpcResponse::RanFull{{touched}}}},
      {R"({"data":{"results":[{"node_id":"t","outcome":"xpass","duration_ms":0,"detail":""}]},"status":"ran_full"})",
       {RpcResponse::RanFull{{xpass}}}},
      {R"({"status":"ran_full","data":{"results":[["t","xpass",0,""]]}})",
       {RpcResponse::RanFull{{xpass}}}},
      {R"({"status":"ran_full","data":{"results":[["t","xpass",0,"",[],null,false,null,false,[],null,null,null,null,null]]}})",
       {RpcResponse::RanFull{{xpass}}}},
      {R"({"status":"error","data":{"message":"m"}})", {RpcResponse::Error{"m"}}},
      {R"({"status":"ran_full","data":{"results":[{"node_id":"t.py::test_a","outcome":"passed","duration_ms":12,"detail":""}]}})",
       {RpcResponse::RanFull{{plain_passed()}}}},
      {R"({"status":"ran_full","data":{"results":[{"duration_us":420,"node_id":"t.py::test_a","outcome":"passed","duration_ms":0,"detail":""}]}})",
       {RpcResponse::RanFull{{quick_passed(420)}}}},
      // The counts in another order, with a member this reader does not know.
      {R"({"status":"ran_full","data":{"learned":{"durations":3,"later":[],"must_fork":1},"results":[["t","xpass",0,""]]}})",
       {RpcResponse::RanFull{{xpass}, LearnedCounts{1, 3}}}},
      // The settings before the counts, their members in another order.
      {R"({"status":"ran_full","data":{"results":[],"config":{"workers":8,"scheduler":"locality",)"
       R"("strategy":"subinterp","timeout_ms":60000,"shard_modules":false,"optimistic":true,)"
       R"("shared_import":true},"learned":{"must_fork":0,"durations":1}}})",
       {RpcResponse::RanFull{{}, LearnedCounts{0, 1}, daemon_settings()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto decoded = decode_response(c.body);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, c.expected);
    // The run command's reading: the same reply with no touched files.
    RpcResponse without = c.expected;
    if (auto* full = std::get_if<RpcResponse::RanFull>(&without.value)) {
      for (auto& result : full->results) {
        result.touched_files.clear();
      }
    }
    auto dropped = decode_response(c.body, TouchedFiles::Drop);
    ASSERT_TRUE(dropped) << dropped.error();
    EXPECT_EQ(*dropped, without);
  }
}

TEST(RpcTypesTest, ClientRejectsMalformedReplies) {
  // Each body is refused for one reason: wrong array length, data of the wrong type or missing, a
  // duplicate status or field, a pid above 4294967295 or negative or fractional, warm missing,
  // non-null shutting_down data, status in the wrong case, detail missing, null in must_fork,
  // touched_files, message or learned, too few or too many positional values, a non-string
  // outcome, negative or string durations, learned without durations, discovered without node_ids,
  // or touched_files holding a number or non-UTF-8 bytes.
  const std::string bodies[] = {
      "",
      R"(["shutting_down"])",
      R"(["healthy",{"pid":1,"warm":true},null])",
      R"({"status":"healthy","data":[1,true]})",
      R"({"status":"healthy"})",
      R"({"data":{"pid":1,"warm":true}})",
      R"({"status":"healthy","status":"healthy","data":{"pid":1,"warm":true}})",
      R"({"status":"healthy","data":{"pid":1,"warm":true,"pid":2}})",
      R"({"status":"healthy","data":{"pid":4294967296,"warm":true}})",
      R"({"status":"healthy","data":{"pid":-1,"warm":true}})",
      R"({"status":"healthy","data":{"pid":1.0,"warm":true}})",
      R"({"status":"healthy","data":{"pid":1}})",
      R"({"status":"shutting_down","data":{}})",
      R"({"status":"Healthy","data":{"pid":1,"warm":true}})",
      R"({"status":"ran_full","data":{"results":[{"node_id":"t","outcome":"passed","duration_ms":0}]}})",
      R"({"status":"ran_full","data":{"results":[{"node_id":"t","outcome":"passed","duration_ms":0,"detail":"","must_fork":null}]}})",
      R"({"status":"ran_full","data":{"results":[{"node_id":"t","outcome":"passed","duration_ms":0,"detail":"","touched_files":null}]}})",
      R"({"status":"ran_full","data":{"results":[["t","passed",0]]}})",
      R"({"status":"ran_full","data":{"results":[["t","passed",0,"",[],null,false,null,false,[],null,null,null,null,null,1]]}})",
      R"({"status":"ran","data":{"results":[["a","failed"]]}})",
      R"({"status":"ran","data":{"results":[["a","failed",1,2]]}})",
      R"({"status":"ran","data":{"results":[{"node_id":"a","outcome":1,"duration_ms":1}]}})",
      R"({"status":"ran","data":{"results":[{"node_id":"a","outcome":"failed","duration_ms":-1}]}})",
      R"({"status":"ran","data":{"results":[{"node_id":"a","outcome":"failed","duration_ms":0,"duration_us":-1}]}})",
      R"({"status":"ran_full","data":{"results":[{"node_id":"t","outcome":"passed","duration_ms":0,"duration_us":"7","detail":""}]}})",
      R"({"status":"error","data":{"message":null}})",
      R"({"status":"ran_full","data":{"results":[],"learned":{"must_fork":1}}})",
      R"({"status":"ran_full","data":{"results":[],"learned":{"must_fork":1,"durations":-1}}})",
      R"({"status":"ran_full","data":{"results":[],"learned":null}})",
      R"({"status":"discovered","data":{}})",
      R"({"status":"ran_full","data":{"results":[{"node_id":"t","outcome":"passed","duration_ms":0,"detail":"","touched_files":[1]}]}})",
      "{\"status\":\"ran_full\",\"data\":{\"results\":[{\"node_id\":\"t\",\"outcome\":\"passed\","
      "\"duration_ms\":0,\"detail\":\"\",\"touched_files\":[\"\xff\"]}]}}",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(decode_response(body));
    // Touched files the run command leaves unread are still checked.
    EXPECT_FALSE(decode_response(body, TouchedFiles::Drop));
  }
}

}  // namespace
}  // namespace varnoset::daemon
