/*
 * Pins the JSON wire form of daemon requests and replies, and the debug text of replies.
 * encode_request writes compact JSON with "method" first and adds "params" only for run and
 * run_full. encode_response writes "status" first and adds "data" only for replies that carry any.
 * Strings get standard JSON escapes and invalid UTF-8 is replaced, while fmt_rpc_response_debug
 * renders replies in a record style with Some/None for optional members.
 */
#include "engine/daemon_lib/rpc_types.h"

#include <gtest/gtest.h>

#include <string>

namespace varnoset::daemon {
namespace {

using core::Outcome;
using core::TestResult;

// Argument-free requests carry no params at all. Run always writes node_ids, even when the list is
// empty. RunFull writes null for an unset keyword or marker and always writes strict_markers.
TEST(RpcTypesTest, RequestsAreWrittenCompactWithMethodFirst) {
  struct Case {
    const char* name;
    RpcRequest request;
    std::string expected;
  };
  const Case cases[] = {
      {"discover", {RpcRequest::Discover{}}, R"({"method":"discover"})"},
      {"recycle", {RpcRequest::Recycle{}}, R"({"method":"recycle"})"},
      {"health", {RpcRequest::Health{}}, R"({"method":"health"})"},
      {"shutdown", {RpcRequest::Shutdown{}}, R"({"method":"shutdown"})"},
      {"run with ids", {RpcRequest::Run{{"a.py::t", "b.py::u"}}}, R"({"method":"run","params":{"node_ids":["a.py::t","b.py::u"]}})"},
      {"run everything", {RpcRequest::Run{}}, R"({"method":"run","params":{"node_ids":[]}})"},
      {"run_full without selection", {RpcRequest::RunFull{}},
       R"({"method":"run_full","params":{"keyword":null,"marker":null,"strict_markers":false}})"},
      {"run_full with selection", {RpcRequest::RunFull{"slow and not db", "smoke", true}},
       R"({"method":"run_full","params":{"keyword":"slow and not db","marker":"smoke","strict_markers":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_request(c.request), c.expected);
  }
}

TEST(RpcTypesTest, StringsUseStandardJsonEscapes) {
  RpcRequest request{RpcRequest::Run{{std::string("q\"b\\s\b\f\n\r\t\x01\x1f\x7f/é\0", 17)}}};
  EXPECT_EQ(encode_request(request),
            "{\"method\":\"run\",\"params\":{\"node_ids\":[\"q\\\"b\\\\s\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/é\\u0000\"]}}");
  // Bytes that are not UTF-8 cannot travel in JSON; they are replaced rather than sent broken.
  RpcRequest broken{RpcRequest::Run{{"a\xff" "b"}}};
  // The stray 0xff byte becomes the three-byte UTF-8 form of U+FFFD, while the valid bytes on each
  // side are kept.
  EXPECT_EQ(encode_request(broken), "{\"method\":\"run\",\"params\":{\"node_ids\":[\"a\xef\xbf\xbd" "b\"]}}");
}

// A passed result with only node_id, outcome and duration set; the reply cases below start from
// it.
TestResult plain_passed() {
  TestResult r;
  r.node_id = "t.py::test_a";
  r.outcome = Outcome::Passed;
  r.duration_ms = 12;
  return r;
}

// Ran results carry just node_id, outcome and duration_ms. A minimal RanFull result still writes
// detail and the four worker/unit fields, as "" and null. touched_files, pure, must_fork,
// skip_origin, expanded, keywords and worker_peak_rss_mb appear only in the fully set result,
// which pins their order.
TEST(RpcTypesTest, RepliesAreWrittenWithStatusFirst) {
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
  const Case cases[] = {
      {"discovered", {RpcResponse::Discovered{{"a.py::t"}}}, R"({"status":"discovered","data":{"node_ids":["a.py::t"]}})"},
      {"ran", {RpcResponse::Ran{{{"a.py::t", Outcome::XFail, 3}, {"a.py::u", Outcome::Error, 0}}}},
       R"({"status":"ran","data":{"results":[{"node_id":"a.py::t","outcome":"xfail","duration_ms":3},{"node_id":"a.py::u","outcome":"error","duration_ms":0}]}})"},
      {"ran_full, minimal result", {RpcResponse::RanFull{{plain_passed()}}},
       R"({"status":"ran_full","data":{"results":[{"node_id":"t.py::test_a","outcome":"passed","duration_ms":12,"detail":"","worker":null,"unit":null,"unit_started_ms":null,"unit_ended_ms":null}]}})"},
      {"ran_full, every member", {RpcResponse::RanFull{{full}}},
       R"({"status":"ran_full","data":{"results":[{"node_id":"t.py::test_a","outcome":"skipped","duration_ms":12,"detail":"no db","touched_files":["a.py","b.py"],"pure":false,"must_fork":true,"skip_origin":"t.py:3","expanded":true,"keywords":["slow"],"worker":2,"unit":5,"unit_started_ms":100,"unit_ended_ms":180,"worker_peak_rss_mb":64}]}})"},
      {"ran_full, empty", {RpcResponse::RanFull{}}, R"({"status":"ran_full","data":{"results":[]}})"},
      {"healthy", {RpcResponse::Healthy{4242, false}}, R"({"status":"healthy","data":{"pid":4242,"warm":false}})"},
      {"shutting_down", {RpcResponse::ShuttingDown{}}, R"({"status":"shutting_down"})"},
      {"error", {RpcResponse::Error{"boom \"x\""}}, R"({"status":"error","data":{"message":"boom \"x\""}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_response(c.response), c.expected);
  }
}

TEST(RpcTypesTest, DebugRenderingIsRecordStyle) {
  TestResult r = plain_passed();
  // The detail mixes a newline, quotes, a tab, a backslash and ESC, so one string exercises each
  // escape rule of the debug form.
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
  const Case cases[] = {
      {"healthy", {RpcResponse::Healthy{4242, true}}, "Healthy { pid: 4242, warm: true }"},
      {"shutting down", {RpcResponse::ShuttingDown{}}, "ShuttingDown"},
      {"discovered", {RpcResponse::Discovered{{"a", "b\\"}}}, R"(Discovered { node_ids: ["a", "b\\"] })"},
      {"discovered, empty", {RpcResponse::Discovered{}}, "Discovered { node_ids: [] }"},
      {"ran", {RpcResponse::Ran{{{"a", Outcome::XPass, 7}}}},
       R"(Ran { results: [RpcResult { node_id: "a", outcome: XPass, duration_ms: 7 }] })"},
      {"error with NUL", {RpcResponse::Error{std::string("a\0b", 3)}}, R"(Error { message: "a\0b" })"},
      {"ran_full", {RpcResponse::RanFull{{r}}},
       R"(RanFull { results: [TestResult { node_id: NodeId("t.py::test_a"), outcome: Passed, duration_ms: 12, detail: "line\n\"q\"\t\\\u{1b}", touched_files: [], pure: Some(true), must_fork: false, skip_origin: Some("s"), expanded: false, keywords: ["k1", "k2"], worker: Some(1), unit: None, unit_started_ms: None, unit_ended_ms: None, worker_peak_rss_mb: None }] })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fmt_rpc_response_debug(c.response), c.expected);
  }
}

}  // namespace
}  // namespace varnoset::daemon
