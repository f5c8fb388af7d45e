/*
 * Tests the worker protocol's message codecs. parse_ready_frame and its helpers read the worker's
 * first JSON frame: readiness, pid, version digest, image inputs and collection.
 * write_exec_request writes a request with a fixed key order. exec_response_from_value and
 * decode_outcome decode answers in object or array form and report errors with positions, and
 * exec_response_to_results expands a decoded answer into ordered TestResult records, adding
 * teardown errors. The pipe tests push frames through a real pipe read by a spawned frame reader,
 * so read_exec_response is exercised end to end, including a bad frame, end of stream and an
 * exhausted time budget.
 */
#include "engine/core/protocol/messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "engine/core/protocol/worker_version.h"
#include "tests/support/json_test_helpers.h"

namespace varnoset::core {
namespace {

using namespace std::chrono_literals;

using testing::parse_ok;

// A frame with ready set to true is always accepted. The pid is kept only when it is a
// non-negative integer that fits 32 bits, so 4294967295 is kept. 4294967296, -1, 12.5, 12.0, a
// string or null each give no pid rather than an error, and unknown keys such as other are
// ignored.
TEST(ReadyFrameTest, AcceptsReadyAndReadsThePid) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {"{\"ready\":true}", std::nullopt},
      {"{\"ready\":true,\"pid\":1234}", 1234},
      {"{\"pid\":0,\"ready\":true,\"other\":[1]}", 0},
      {"{\"ready\":true,\"pid\":4294967295}", 4294967295u},
      {"{\"ready\":true,\"pid\":4294967296}", std::nullopt},
      {"{\"ready\":true,\"pid\":-1}", std::nullopt},
      {"{\"ready\":true,\"pid\":12.5}", std::nullopt},
      {"{\"ready\":true,\"pid\":12.0}", std::nullopt},
      {"{\"ready\":true,\"pid\":\"12\"}", std::nullopt},
      {"{\"ready\":true,\"pid\":null}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto pid = parse_ready_frame(parse_ok(c.text));
    // On failure the streamed text shows the error's display form, so an unexpected refusal is
    // readable in the test log.
    ASSERT_TRUE(pid.has_value()) << pid.error().display();
    EXPECT_EQ(*pid, c.pid);
  }
}

// Any frame whose ready is not the boolean true, including arrays and bare strings, is a Warm
// error. Its display echoes the frame re-serialized with whitespace dropped and keys sorted at
// every depth. For example {"z":{"b":1,"a":2},"ready":[]} comes back with ready before z, and a
// before b inside z.
TEST(ReadyFrameTest, AnythingElseFailsToWarm) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"{\"ready\": \"true\", \"pid\": 7}", "shim failed to warm: {\"pid\":7,\"ready\":\"true\"}"},
      {"{\"ready\":false}", "shim failed to warm: {\"ready\":false}"},
      {"{\"ready\":1}", "shim failed to warm: {\"ready\":1}"},
      {"{\"ready\":null}", "shim failed to warm: {\"ready\":null}"},
      {"{\"pid\":3}", "shim failed to warm: {\"pid\":3}"},
      {"[true]", "shim failed to warm: [true]"},
      {"\"ready\"", "shim failed to warm: \"ready\""},
      {"{\"z\":{\"b\":1,\"a\":2},\"ready\":[]}",
       "shim failed to warm: {\"ready\":[],\"z\":{\"a\":2,\"b\":1}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto pid = parse_ready_frame(parse_ok(c.text));
    ASSERT_FALSE(pid.has_value());
    EXPECT_EQ(pid.error().kind(), WorkerError::Kind::Warm);
    EXPECT_EQ(pid.error().display(), c.want);
  }
}

TEST(ReadyFrameTest, AWorkerOfAnotherTreeIsRefusedByItsVersion) {
  // Copied into a std::string so it can be concatenated into frame text and searched for in the
  // refusal message.
  const std::string own = kWorkerVersion;
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // The version is compared only when it is a string. A matching digest or no version key is
  // accepted, and a non-string version is ignored. Any other string, even an empty one, is
  // refused.
  const Case cases[] = {
      {"this engine's digest", "{\"ready\":true,\"pid\":5,\"version\":\"" + own + "\"}", true},
      {"no version (an older reader's frame)", "{\"ready\":true,\"pid\":5}", true},
      {"a non-text version is not a digest", "{\"ready\":true,\"version\":3}", true},
      {"another digest", "{\"ready\":true,\"pid\":5,\"version\":\"0000000000000000\"}", false},
      {"an empty digest", "{\"ready\":true,\"version\":\"\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pid = parse_ready_frame(parse_ok(c.text));
    ASSERT_EQ(pid.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(pid.error().kind(), WorkerError::Kind::Warm);
      // A refusal is a Warm error whose text carries the install command and this engine's own
      // digest.
      EXPECT_NE(pid.error().display().find("install ./py-shim"), std::string::npos);
      EXPECT_NE(pid.error().display().find(own), std::string::npos);
    }
  }
}

// parse_ready_inputs reads the inputs object. A two-integer array becomes a present file with both
// numbers kept as sent, including a negative first value, and null becomes an absent file with
// zeros. Any other shape is dropped while the other entries survive: one element, a negative
// second value, a string or a fractional first value. The expected order, tests/cases.json before
// gone.txt, follows the frame rather than sorting. A missing inputs key, an empty object or an
// array all give an empty list.
TEST(ReadyFrameTest, ReadsTheFilesTheImageRead) {
  struct Case {
    const char* text;
    std::vector<ImageInput> want;
  };
  const Case cases[] = {
      // An older worker names none.
      {"{\"ready\":true,\"pid\":3}", {}},
      {"{\"ready\":true,\"inputs\":{}}", {}},
      {"{\"ready\":true,\"inputs\":{\"tests/cases.json\":[1700000000123456789,12],"
       "\"gone.txt\":null}}",
       {{"tests/cases.json", true, 1700000000123456789, 12}, {"gone.txt", false, 0, 0}}},
      // Before the epoch.
      {"{\"ready\":true,\"inputs\":{\"old.txt\":[-5,0]}}", {{"old.txt", true, -5, 0}}},
      // Shapes the worker never sends are left out, the rest kept.
      {"{\"ready\":true,\"inputs\":{\"a\":[1],\"b\":[1,-2],\"c\":\"x\",\"d\":[1.5,2],"
       "\"e\":[7,8]}}",
       {{"e", true, 7, 8}}},
      {"{\"ready\":true,\"inputs\":[\"a\"]}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_ready_inputs(parse_ok(c.text)), c.want);
  }
}

// ExecRequest is built positionally: node_id, style, deadline_ms, force_no_fork, must_fork,
// trusted_pure, progress, next_node_id, then touched_files. node_id, style and deadline_ms are
// always written first, the last even at the largest unsigned 64-bit value. Only true flags
// follow, in that order, then next_node_id when non-empty. touched_files is written last, and only
// as false. Leaving it out of the initializer writes the same body as passing true.
TEST(ExecRequestTest, KeysInFixedOrderAndOnlySetFlags) {
  struct Case {
    const char* name;
    ExecRequest request;
    std::string want;
  };
  const Case cases[] = {
      {"no flags",
       {"t.py::test_a", Style::Function, 60000, false, false, false, false, ""},
       R"({"node_id":"t.py::test_a","style":"function","deadline_ms":60000})"},
      {"must_fork only",
       {"t.py::test_a", Style::Function, 5, false, true, false, false, ""},
       R"({"node_id":"t.py::test_a","style":"function","deadline_ms":5,"must_fork":true})"},
      {"all flags",
       {"t.py::C::m", Style::UnittestMethod, 18446744073709551615ull, true, true, true, false, ""},
       R"({"node_id":"t.py::C::m","style":"unittest_method","deadline_ms":18446744073709551615,)"
       R"("force_no_fork":true,"must_fork":true,"trusted_pure":true})"},
      {"escaped id",
       {"t.py::test_[a\"b\\c]", Style::ClassMethod, 0, true, false, true, false, ""},
       R"({"node_id":"t.py::test_[a\"b\\c]","style":"class_method","deadline_ms":0,)"
       R"("force_no_fork":true,"trusted_pure":true})"},
      {"inherited",
       {"t.py::C", Style::InheritedMethods, 1, false, false, false, false, ""},
       R"({"node_id":"t.py::C","style":"inherited_methods","deadline_ms":1})"},
      {"unresolved",
       {"t.py::C", Style::UnresolvedClass, 1, false, false, false, false, ""},
       R"({"node_id":"t.py::C","style":"unresolved_class","deadline_ms":1})"},
      {"next test after the flags",
       {"t.py::C::m", Style::ClassMethod, 7, false, true, false, false, "t.py::C::n"},
       R"({"node_id":"t.py::C::m","style":"class_method","deadline_ms":7,"must_fork":true,)"
       R"("next_node_id":"t.py::C::n"})"},
      {"progress after the flags, before the next test",
       {"t.py::C::m", Style::ClassMethod, 7, false, false, true, true, "t.py::C::n"},
       R"({"node_id":"t.py::C::m","style":"class_method","deadline_ms":7,"trusted_pure":true,)"
       R"("progress":true,"next_node_id":"t.py::C::n"})"},
      {"next test escaped, a whole file",
       {"t.py::test_a", Style::Function, 0, false, false, false, false, "d/\"q\".py"},
       R"({"node_id":"t.py::test_a","style":"function","deadline_ms":0,"next_node_id":"d/\"q\".py"})"},
      // A run that keeps no touched files says so last; keeping them is the default and sends
      // nothing, so every request above is as an older engine wrote it.
      {"no touched files, nothing else",
       {"t.py::test_a", Style::Function, 60000, false, false, false, false, "", false},
       R"({"node_id":"t.py::test_a","style":"function","deadline_ms":60000,)"
       R"("touched_files":false})"},
      {"no touched files after every flag and the next test",
       {"t.py::C::m", Style::ClassMethod, 7, true, true, true, true, "t.py::C::n", false},
       R"({"node_id":"t.py::C::m","style":"class_method","deadline_ms":7,"force_no_fork":true,)"
       R"("must_fork":true,"trusted_pure":true,"progress":true,"next_node_id":"t.py::C::n",)"
       R"("touched_files":false})"},
      {"touched files kept, said explicitly",
       {"t.py::C::m", Style::ClassMethod, 7, false, false, false, true, "t.py::C::n", true},
       R"({"node_id":"t.py::C::m","style":"class_method","deadline_ms":7,"progress":true,)"
       R"("next_node_id":"t.py::C::n"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = write_exec_request(c.request);
    EXPECT_EQ(body, c.want);
    // Reparsing each body confirms that escaped quotes and backslashes in node ids still yield
    // valid JSON.
    EXPECT_TRUE(parse_json(body).has_value());
  }
}

// decode_outcome accepts a string, or a single-key map whose value is null. Known names, including
// the xfail alias, map to their outcome. Unknown names, the differently cased Skipped and the
// empty string become Outcome::Error rather than failing. Only shape errors fail: a non-null map
// value, zero or two keys, or a number, null or array, each with its position.
TEST(OutcomeTest, DecodesStringsAndSingleKeyMaps) {
  struct Case {
    const char* text;
    std::optional<Outcome> want;  // none: fails
    std::string error;
  };
  const Case cases[] = {
      {"\"passed\"", Outcome::Passed, ""},
      {"\"x_fail\"", Outcome::XFail, ""},
      {"\"x_pass\"", Outcome::XPass, ""},
      {"{\"xfail\":null}", Outcome::XFail, ""},
      {"{\"Skipped\":null}", Outcome::Error, ""},
      {"\"no such outcome\"", Outcome::Error, ""},
      {"\"\"", Outcome::Error, ""},
      {"{\"xfail\":1}", std::nullopt,
       "invalid type: integer `1`, expected unit variant at line 1 column 10"},
      {"{}", std::nullopt, "invalid value: map, expected map with a single key at line 1 column 1"},
      {"{\"passed\":null,\"failed\":null}", std::nullopt,
       "invalid value: map, expected map with a single key at line 1 column 1"},
      {"3", std::nullopt, "invalid type: integer `3`, expected string or map at line 1 column 1"},
      {"null", std::nullopt, "invalid type: null, expected string or map at line 1 column 4"},
      {"[\"passed\"]", std::nullopt,
       "invalid type: sequence, expected string or map at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto o = decode_outcome(parse_ok(c.text));
    if (c.want) {
      ASSERT_TRUE(o.has_value()) << o.error().text();
      EXPECT_EQ(*o, *c.want);
    } else {
      ASSERT_FALSE(o.has_value());
      EXPECT_EQ(o.error().text(), c.error);
    }
  }
}

// Every text here decodes to just node_id and outcome, with all else at defaults. The object form
// ignores unknown keys and accepts null pure and skip_origin and an empty detail or skip_origin.
// The array form is positional with up to ten elements, whose default values read as absence.
// Surrounding whitespace and the map form of outcome are also accepted.
TEST(ExecResponseTest, MinimalFormsDecodeWithDefaults) {
  const char* texts[] = {
      R"({"node_id":"t.py::a","outcome":"passed"})",
      R"(["t.py::a","passed"])",
      R"({"outcome":"passed","extra":{"any":[1,{"x":null}]},"node_id":"t.py::a"})",
      R"({"node_id":"t.py::a","outcome":"passed","pure":null,"skip_origin":null,"detail":""})",
      R"({"node_id":"t.py::a","outcome":"passed","skip_origin":""})",
      R"(["t.py::a","passed","",{},null,[],false,null,[],false])",
      " \n{\"node_id\" : \"t.py::a\", \"outcome\" : {\"passed\" : null}}\n ",
  };
  // A default ExecResponse with only the two required fields set, so the equality check also
  // proves every other field stayed at its default.
  ExecResponse want;
  want.node_id = "t.py::a";
  want.outcome = Outcome::Passed;
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto r = exec_response_from_value(parse_ok(text));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, want);
  }
}

// One answer sets every field in object form and holds one variant in each of the two forms.
// coverage iterates in key order, so a.py comes first although b.py appears first in the text.
// Line numbers span the full unsigned 32-bit range.
TEST(ExecResponseTest, DecodesEveryField) {
  auto r = exec_response_from_value(parse_ok(R"({
    "node_id": "t.py::p", "outcome": "x_pass", "detail": "d",
    "coverage": {"b.py": [3, 4294967295], "a.py": []},
    "pure": false, "must_fork": true, "skip_origin": "t.py:3", "keywords": ["k1", "k2"], "expanded": true,
    "variants": [
      {"node_id": "t.py::p[1]", "outcome": "failed", "detail": "v", "duration_ms": 12,
       "coverage": {"c.py": [1]}, "pure": true, "keywords": ["k"], "must_fork": true},
      ["t.py::p[2]", {"skipped": null}]
    ]})"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->outcome, Outcome::XPass);
  EXPECT_EQ(r->detail, "d");
  ASSERT_EQ(r->coverage.size(), 2u);
  EXPECT_EQ(r->coverage.begin()->first, "a.py");
  EXPECT_EQ(r->coverage.at("b.py"), (std::vector<std::uint32_t>{3, 4294967295u}));
  EXPECT_EQ(r->pure, false);
  EXPECT_TRUE(r->must_fork);
  EXPECT_EQ(r->skip_origin, "t.py:3");
  EXPECT_EQ(r->keywords, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_TRUE(r->expanded);
  ASSERT_EQ(r->variants.size(), 2u);
  const VariantResult& v = r->variants[0];
  EXPECT_EQ(v.node_id, "t.py::p[1]");
  EXPECT_EQ(v.outcome, Outcome::Failed);
  EXPECT_EQ(v.detail, "v");
  EXPECT_EQ(v.duration_ms, 12u);
  EXPECT_EQ(v.coverage.at("c.py"), std::vector<std::uint32_t>{1});
  EXPECT_EQ(v.pure, true);
  EXPECT_EQ(v.keywords, std::vector<std::string>{"k"});
  EXPECT_TRUE(v.must_fork);
  // The second variant is in array form with only two elements and a map outcome.
  EXPECT_EQ(r->variants[1].outcome, Outcome::Skipped);
  EXPECT_EQ(r->variants[1].duration_ms, 0u);  // absent
}

// retire is set only by the boolean true. false, a non-boolean such as 1, absence, and the array
// form, which has no slot for it, all leave it false without failing the decode.
TEST(ExecResponseTest, RetireIsReadOnlyWhenTrue) {
  struct Case {
    const char* text;
    bool retire;
  };
  const Case cases[] = {
      {R"({"node_id":"a","outcome":"passed","retire":true})", true},
      {R"({"node_id":"a","outcome":"passed","retire":false})", false},
      {R"({"node_id":"a","outcome":"passed","retire":1})", false},
      {R"({"node_id":"a","outcome":"passed"})", false},
      {R"(["a","passed"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = exec_response_from_value(parse_ok(c.text));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->retire, c.retire);
    EXPECT_EQ(r->outcome, Outcome::Passed);
  }
}

// A teardown that failed after the test had failed is a second result for the same test, right
// after the first: Error with the teardown's text, as pytest reports and counts it.
TEST(ExecResponseTest, ATeardownErrorFollowsTheTestsOwnResult) {
  struct Case {
    const char* label;
    const char* text;
    std::vector<std::pair<std::string, Outcome>> results;  // node id and outcome, in order
  };
  const Case cases[] = {
      {"plain answer",
       R"({"node_id":"t.py::a","outcome":"failed","detail":"assert",)"
       R"("teardown_error":"teardown broke","keywords":["a"]})",
       {{"t.py::a", Outcome::Failed}, {"t.py::a", Outcome::Error}}},
      {"variants",
       R"({"node_id":"t.py::a","outcome":"failed","expanded":true,"variants":[)"
       R"({"node_id":"t.py::a[1]","outcome":"failed","detail":"assert",)"
       R"("teardown_error":"teardown broke","keywords":["a"]},)"
       R"({"node_id":"t.py::a[2]","outcome":"passed"}]})",
       {{"t.py::a[1]", Outcome::Failed},
        {"t.py::a[1]", Outcome::Error},
        {"t.py::a[2]", Outcome::Passed}}},
      {"empty text",
       R"({"node_id":"t.py::a","outcome":"failed","teardown_error":""})",
       {{"t.py::a", Outcome::Failed}}},
      {"not a text",
       R"({"node_id":"t.py::a","outcome":"failed","teardown_error":1})",
       {{"t.py::a", Outcome::Failed}}},
      {"array form", R"(["t.py::a","failed","assert"])", {{"t.py::a", Outcome::Failed}}},
      {"a passed test's teardown",
       R"({"node_id":"t.py::a","outcome":"passed","detail":"assert",)"
       R"("teardown_error":"teardown broke","keywords":["a"]})",
       {{"t.py::a", Outcome::Passed}, {"t.py::a", Outcome::Error}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto answer = exec_response_from_value(parse_ok(c.text));
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    // The node id and duration passed here belong to the request. A non-empty string
    // teardown_error adds an Error record with the same node id right after its test's record.
    // This holds whether the test failed or passed, and in a plain answer or inside a variant. An
    // empty or non-string teardown_error adds nothing.
    auto results = exec_response_to_results(std::move(*answer), "t.py::a", 2ms);
    ASSERT_EQ(results.size(), c.results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i].node_id, c.results[i].first) << i;
      EXPECT_EQ(results[i].outcome, c.results[i].second) << i;
    }
    // A teardown record copies duration, expanded and keywords from its test's record, but has its
    // own detail, no purity and no touched files.
    if (results.size() > 1 && results[1].outcome == Outcome::Error) {
      EXPECT_EQ(results[0].detail, "assert");
      EXPECT_EQ(results[1].detail, "teardown broke");
      EXPECT_EQ(results[1].duration_us, results[0].duration_us);
      EXPECT_EQ(results[1].expanded, results[0].expanded);
      EXPECT_EQ(results[1].keywords, std::vector<std::string>{"a"});
      EXPECT_FALSE(results[1].pure.has_value());
      EXPECT_TRUE(results[1].touched_files.empty());
    }
  }
}

// Every failure is a Protocol error naming what was expected and where decoding stopped. Duplicate
// keys are refused. The array form needs at least the two required elements and at most ten;
// variants need at least two of eight. Null is refused for must_fork, detail, keywords and
// coverage, though pure and skip_origin accept it. Coverage lines must fit u32, and durations must
// be non-negative integers.
TEST(ExecResponseTest, DecodingFailures) {
  struct Case {
    const char* name;
    const char* text;
    std::string want;
  };
  const Case cases[] = {
      {"not a record", "12",
       "invalid type: integer `12`, expected struct ExecResponse at line 1 column 2"},
      {"null", "null", "invalid type: null, expected struct ExecResponse at line 1 column 4"},
      {"missing node_id", R"({"outcome":"passed"})", "missing field `node_id` at line 1 column 20"},
      {"missing outcome", R"({"node_id":"a"})", "missing field `outcome` at line 1 column 15"},
      {"duplicate", R"({"node_id":"a","outcome":"passed","node_id":"b"})",
       "duplicate field `node_id` at line 1 column 43"},
      {"one element", R"(["a"])",
       "invalid length 1, expected struct ExecResponse with 10 elements at line 1 column 5"},
      {"eleven elements", R"(["a","passed","",{},null,[],false,null,[],false,0])",
       "invalid length 11, expected fewer elements in array at line 1 column 50"},
      {"must_fork null", R"({"node_id":"a","outcome":"passed","must_fork":null})",
       "invalid type: null, expected a boolean at line 1 column 50"},
      {"detail null", R"({"node_id":"a","outcome":"passed","detail":null})",
       "invalid type: null, expected a string at line 1 column 47"},
      {"keywords null", R"({"node_id":"a","outcome":"passed","keywords":null})",
       "invalid type: null, expected a sequence at line 1 column 49"},
      {"coverage null", R"({"node_id":"a","outcome":"passed","coverage":null})",
       "invalid type: null, expected a map at line 1 column 49"},
      {"coverage line too big",
       R"({"node_id":"a","outcome":"passed","coverage":{"f":[4294967296]}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 61"},
      {"coverage line negative", R"({"node_id":"a","outcome":"passed","coverage":{"f":[-1]}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 53"},
      {"pure string", R"({"node_id":"a","outcome":"passed","pure":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 46"},
      {"node_id number", R"({"node_id":1,"outcome":"passed"})",
       "invalid type: integer `1`, expected a string at line 1 column 12"},
      {"variant not a record", R"({"node_id":"a","outcome":"passed","variants":[true]})",
       "invalid type: boolean `true`, expected struct VariantResult at line 1 column 50"},
      {"variant too short", R"({"node_id":"a","outcome":"passed","variants":[["a"]]})",
       "invalid length 1, expected struct VariantResult with 8 elements at line 1 column 51"},
      {"variant negative duration",
       R"({"node_id":"a","outcome":"passed","variants":[{"node_id":"a","outcome":"failed","duration_ms":-5}]})",
       "invalid value: integer `-5`, expected u64 at line 1 column 96"},
      {"variant fractional duration",
       R"({"node_id":"a","outcome":"passed","variants":[{"node_id":"a","outcome":"failed","duration_ms":1.5}]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 97"},
      {"variant missing outcome",
       R"({"node_id":"a","outcome":"passed","variants":[{"node_id":"a"}]})",
       "missing field `outcome` at line 1 column 61"},
      {"outcome number", R"({"node_id":"a","outcome":1})",
       "invalid type: integer `1`, expected string or map at line 1 column 26"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = exec_response_from_value(parse_ok(c.text));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), WorkerError::Kind::Protocol);
    EXPECT_EQ(r.error().display(), c.want);
  }
}

// A lane decodes the answer it owns, moving its texts out instead of copying them; that must
// decode and fail exactly as reading a value that stays intact does.
TEST(ExecResponseTest, TakingTheValueDecodesAsReadingItDoes) {
  const char* texts[] = {
      R"({"node_id":"t.py::a","outcome":"passed","detail":"d","skip_origin":"t.py:1",
          "coverage":{"z.py":[],"a.py":[2,1],"m.py":[],"a.py":[7]},"keywords":["k1","k2"]})",
      R"(["t.py::a","failed","d",{"b.py":[],"b.py":[]},true,[],false,"o",["k"],false])",
      R"({"node_id":"t.py::p","outcome":"passed","expanded":true,"variants":[
          {"node_id":"t.py::p[1]","outcome":"failed","detail":"v","coverage":{"c.py":[1],"a.py":[]},
           "keywords":["k"]},
          ["t.py::p[2]","skipped","w",3,{"d.py":[]},null,["j"],true]]})",
      R"({"node_id":"a","outcome":"passed","node_id":"b"})",
      R"({"node_id":"a","outcome":"passed","coverage":{"f":[],"g":[1],"f":[-1]}})",
      R"({"node_id":"a","outcome":"passed","keywords":["k",1]})",
      R"({"node_id":"a","outcome":"passed","variants":[{"node_id":"v","outcome":"passed",
          "coverage":{"x.py":[]}},{"node_id":"w","node_id":"w"}]})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // kept is const and cannot be moved from, while the temporary from parse_ok can. The two
    // decodes must agree on success, on the decoded answer, on the expanded results and on the
    // error text. The inputs include duplicate keys at both levels and bad entries placed after
    // good ones.
    const JsonValue kept = parse_ok(text);
    auto read = exec_response_from_value(kept);
    auto taken = exec_response_from_value(parse_ok(text));
    ASSERT_EQ(read.has_value(), taken.has_value());
    if (read.has_value()) {
      EXPECT_EQ(*read, *taken);
      // A copy is passed so that read itself is not consumed, while taken is moved as a lane
      // would.
      auto read_results = exec_response_to_results(ExecResponse(*read), "t.py::a", 1ms);
      auto taken_results = exec_response_to_results(std::move(*taken), "t.py::a", 1ms);
      EXPECT_EQ(read_results, taken_results);
    } else {
      EXPECT_EQ(read.error().display(), taken.error().display());
    }
  }
}

// duration_us is optional beside duration_ms on both answers and variants. The plain answer keeps
// both as sent, 1 and 1999, with no check between them. For variants, microseconds() yields 3000
// for duration_ms 3 alone, 420 for duration_ms 0 beside duration_us 420, and 7 for duration_us 7
// alone. It yields 0 when neither is sent, and 5000 for the array form's fourth element 5.
TEST(ExecResponseTest, MicrosecondsAreOptionalBesideMilliseconds) {
  using Us = std::optional<std::uint64_t>;
  struct Case {
    const char* name;
    const char* text;
    Us answer_ms;
    Us answer_us;
    Us variant_us;
    std::uint64_t variant_microseconds;
  };
  const Case cases[] = {
      {"an older worker sends milliseconds only",
       R"({"node_id":"a","outcome":"passed","variants":[{"node_id":"a[1]","outcome":"passed","duration_ms":3}]})",
       std::nullopt, std::nullopt, std::nullopt, 3000},
      {"microseconds beside milliseconds",
       R"({"node_id":"a","outcome":"passed","variants":[{"node_id":"a[1]","outcome":"passed","duration_ms":0,"duration_us":420}]})",
       std::nullopt, std::nullopt, 420, 420},
      {"microseconds alone",
       R"({"node_id":"a","outcome":"passed","variants":[{"node_id":"a[1]","outcome":"passed","duration_us":7}]})",
       std::nullopt, std::nullopt, 7, 7},
      {"a plain answer's own time",
       R"({"node_id":"a","outcome":"passed","duration_ms":1,"duration_us":1999,"variants":[["a[1]","passed"]]})",
       1, 1999, std::nullopt, 0},
      {"the array form has no place for them",
       R"(["a","passed","",{},null,[["a[1]","passed","",5]]])", std::nullopt, std::nullopt,
       std::nullopt, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = exec_response_from_value(parse_ok(c.text));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->duration_ms, c.answer_ms);
    EXPECT_EQ(r->duration_us, c.answer_us);
    ASSERT_EQ(r->variants.size(), 1u);
    EXPECT_EQ(r->variants[0].duration_us, c.variant_us);
    EXPECT_EQ(r->variants[0].microseconds(), c.variant_microseconds);
  }
  // A negative, string or fractional duration, on the answer or on a variant, is refused with a
  // u64 message.
  const char* const refused[] = {
      R"({"node_id":"a","outcome":"passed","duration_us":-1})",
      R"({"node_id":"a","outcome":"passed","duration_ms":"1"})",
      R"({"node_id":"a","outcome":"passed","variants":[{"node_id":"a","outcome":"failed","duration_us":1.5}]})",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    auto r = exec_response_from_value(parse_ok(text));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), WorkerError::Kind::Protocol);
    EXPECT_NE(r.error().display().find("expected u64"), std::string::npos) << r.error().display();
  }
}

// A JsonValue built in code has no source position, so the message ends after the expected type
// with no line and column.
TEST(ExecResponseTest, ValuesBuiltInMemoryFailWithoutAPosition) {
  auto r = exec_response_from_value(JsonValue::from_unsigned(3));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid type: integer `3`, expected struct ExecResponse");
}

// A pipe worker whose stdout the test writes.
struct FakePipe {
  // Holds both pipe ends. The constructor moves the read end into the frame reader, so write is
  // left for send and for closing the stream.
  Pipe out;
  WorkerPipe pipe;

  // The reader thread starts at construction, and the generous 30 s budget leaves only the timeout
  // test to shorten it.
  FakePipe() {
    auto p = make_pipe();
    EXPECT_TRUE(p.has_value());
    out = std::move(*p);
    auto reader = spawn_frame_reader(FrameInput(std::move(out.read)), kReaderThreadName);
    EXPECT_TRUE(reader.has_value());
    pipe.reader = std::move(*reader);
    pipe.budget = 30s;
  }
  // Writes one framed body to the write end, so each call gives the reader exactly one frame.
  void send(std::string_view body) { EXPECT_TRUE(write_frame(out.write.get(), body)); }
};

// Three frames are queued before any read: a good answer, a body with text after the JSON, and an
// answer missing outcome. Each read returns the next frame, and errors carry positions within that
// frame's body. A bad frame does not stop later reads.
TEST(ReadExecResponseTest, OverAPipe) {
  FakePipe w;
  w.send(R"({"node_id":"t.py::a","outcome":"failed","detail":"boom"})");
  w.send("{\"node_id\":\"t.py::a\",\"outcome\":\"passed\"} x");
  w.send(R"({"node_id":"t.py::a"})");
  auto first = read_exec_response(w.pipe);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->outcome, Outcome::Failed);
  EXPECT_EQ((*first)->detail, "boom");
  auto trailing = read_exec_response(w.pipe);
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().kind(), WorkerError::Kind::Protocol);
  EXPECT_EQ(trailing.error().display(),
            "syntax error while parsing value - invalid literal; expected end of input at line 1 "
            "column 42");
  auto missing = read_exec_response(w.pipe);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "missing field `outcome` at line 1 column 21");
  // Closing the only write end gives the reader end of file, so the next read succeeds with an
  // empty optional.
  w.out.write.reset();
  auto end = read_exec_response(w.pipe);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

// Nothing is sent, so the read waits out the shortened 10 ms budget. It fails with NoAnswer
// carrying that budget, and the reader is flagged lost.
TEST(ReadExecResponseTest, NoAnswerWithinTheBudget) {
  FakePipe w;
  w.pipe.budget = 10ms;
  auto r = read_exec_response(w.pipe);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), WorkerError::Kind::NoAnswer);
  EXPECT_EQ(r.error().duration(), 10ms);
  EXPECT_TRUE(w.pipe.reader.lost);
}

// parse_pytest_collection returns nothing when collection is absent, not an object, or has an
// order that is not a list of strings. Otherwise order is kept as sent, and clean or foreign of
// the wrong shape become empty.
TEST(ReadyFrameTest, PytestsCollectionIsReadWhereWellFormedAndOtherwiseLeftOut) {
  struct Case {
    const char* name;
    const char* frame;
    bool present;
    std::vector<std::string> order;
    std::vector<std::string> clean;  // sorted
    std::vector<std::string> foreign;
  };
  const Case cases[] = {
      {"absent (an older worker)", R"({"ready":true,"pid":1})", false, {}, {}, {}},
      {"order, clean and foreign files",
       R"({"ready":true,"collection":{"order":["b.py::t[2]","a.yaml::x","b.py::t[1]"],)"
       R"("clean":["b.py","a.yaml"],"foreign":["a.yaml"]}})",
       true,
       {"b.py::t[2]", "a.yaml::x", "b.py::t[1]"},
       {"a.yaml", "b.py"},
       {"a.yaml"}},
      {"an order that is not a list of strings",
       R"({"ready":true,"collection":{"order":[1]}})",
       false,
       {},
       {},
       {}},
      {"not an object", R"({"ready":true,"collection":["a.py::t"]})", false, {}, {}, {}},
      {"clean and foreign of the wrong shape count as empty",
       R"({"ready":true,"collection":{"order":["a.py::t"],"clean":"a.py","foreign":[2]}})",
       true,
       {"a.py::t"},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_pytest_collection(parse_ok(c.frame));
    ASSERT_EQ(got.has_value(), c.present);
    if (!got) {
      continue;
    }
    EXPECT_EQ(got->order, c.order);
    // clean is sorted before comparing, so the check does not depend on the order the parser keeps
    // it in.
    std::vector<std::string> clean(got->clean.begin(), got->clean.end());
    std::sort(clean.begin(), clean.end());
    EXPECT_EQ(clean, c.clean);
    EXPECT_EQ(got->foreign, c.foreign);
    // Indexed by file for the arrangement: every position under its file part.
    std::size_t indexed = 0;
    for (const auto& [file, positions] : got->by_file) {
      for (std::size_t p : positions) {
        EXPECT_EQ(node_id_file_part(got->order[p]), file);
        ++indexed;
      }
    }
    // Together with the loop, this proves by_file indexes as many positions as order holds, each
    // under its node id's file part.
    EXPECT_EQ(indexed, got->order.size());
  }
}

// A teardown that failed while a request ran, for a test the worker ran before it (its package,
// left now), is an Error result of that test before the request's own results; entries that are
// not such a record are skipped.
TEST(ExecResponseTest, EarlierTeardownsComeFirstAsErrorsOfTheirTests) {
  struct Case {
    const char* label;
    const char* text;
    std::vector<std::pair<std::string, std::string>> results;  // node id and detail, in order
  };
  const Case cases[] = {
      {"plain answer",
       R"({"node_id":"t.py::b","outcome":"passed",)"
       R"("earlier_teardown_errors":[{"node_id":"p/t.py::a","detail":"pkg broke"}]})",
       {{"p/t.py::a", "pkg broke"}, {"t.py::b", ""}}},
      {"variants",
       R"({"node_id":"t.py::b","outcome":"passed","expanded":true,)"
       R"("variants":[{"node_id":"t.py::b[1]","outcome":"passed"}],)"
       R"("earlier_teardown_errors":[{"node_id":"p/t.py::a","detail":"pkg broke"},)"
       R"({"node_id":"q/t.py::c","detail":""}]})",
       {{"p/t.py::a", "pkg broke"}, {"q/t.py::c", "error"}, {"t.py::b[1]", ""}}},
      {"what is no such record",
       R"({"node_id":"t.py::b","outcome":"passed","earlier_teardown_errors":[1,{"node_id":""},)"
       R"({"node_id":"x","detail":2},{"detail":"d"}]})",
       {{"t.py::b", ""}}},
      {"not a list",
       R"({"node_id":"t.py::b","outcome":"passed","earlier_teardown_errors":{"node_id":"x"}})",
       {{"t.py::b", ""}}},
  };
  // Only records with a non-empty string node_id and a string detail are kept. An empty detail
  // becomes the text error, and a non-list earlier_teardown_errors adds nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto answer = exec_response_from_value(parse_ok(c.text));
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    auto results = exec_response_to_results(std::move(*answer), "t.py::b", 2ms);
    ASSERT_EQ(results.size(), c.results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i].node_id, c.results[i].first) << i;
      EXPECT_EQ(results[i].detail, c.results[i].second) << i;
      // Only the last record is the request's own passed result; every earlier one is an Error.
      EXPECT_EQ(results[i].outcome, i + 1 == results.size() ? Outcome::Passed : Outcome::Error);
    }
  }
}

}  // namespace
}  // namespace varnoset::core
