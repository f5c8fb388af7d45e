// The bodies of the per-test conversation with a worker: the ready frame every worker sends
// first, the ExecRequest the engine sends for one test, and the ExecResponse (with its
// VariantResults) the worker answers with; also the warm pool parent's spawn command. Requests are
// written compactly in a fixed key order; answers are read in object or array form with the strict
// JSON record reader. This is the protocol's codec: the JSON library stays behind it.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/base/result.h"
#include "engine/core/json/json_record.h"
#include "engine/core/model/collection_order.h"
#include "engine/core/model/node_id.h"
#include "engine/core/model/outcome.h"
#include "engine/core/model/run_config.h"
#include "engine/core/model/test_result.h"
#include "engine/core/model/worker_error.h"
#include "engine/core/protocol/frame.h"

namespace varnoset::core {

// The first frame of every worker: {"ready": true, "pid": n, "version": digest}. Returns the
// worker's process id when "pid" is a non-negative integer below 2^32 (a bad "pid" is never an
// error), or Warm with the frame written back as compact JSON when "ready" is not exactly true, or
// Warm naming both digests when "version" is not this engine's kWorkerVersion (no "version" is
// accepted: test doubles send none).
Result<std::optional<std::uint32_t>, WorkerError> parse_ready_frame(const JsonValue& frame);

// A frame a worker sends before its ready frame, {"progress": text}, to say that it runs and what
// it is doing while it gets ready (importing the project): the text, or nothing for any other
// frame.
std::optional<std::string> parse_progress_frame(const JsonValue& frame);

// A file a worker's image came from: a project file it read while it imported and collected the
// project, or a file one of its modules was loaded from that the walk of the project does not
// stamp (outside the root, or a compiled extension). As the worker saw it then: its modification
// time in nanoseconds and its size, or absent when it did not exist.
struct ImageInput {
  std::string path;  // relative to the project root ("/"-separated), or absolute
  bool present = false;
  std::int64_t mtime_ns = 0;
  std::uint64_t size = 0;

  bool operator==(const ImageInput&) const = default;
};

// The ready frame's optional "inputs": {"path": [mtime_ns, size] | null, ...}. An older worker
// sends none; an entry of another shape is left out.
std::vector<ImageInput> parse_ready_inputs(const JsonValue& frame);

// A worker that collected its test files ahead (a warm pool parent, a worker given a modules file)
// may add "collection": {"order": [node id, ...], "clean": [file, ...], "foreign": [file, ...]},
// pytest's collection of them (PytestCollection, indexed by file). Nothing when the key is absent
// or "order" is not a list of strings; a "clean" or "foreign" of the wrong shape counts as empty.
std::optional<PytestCollection> parse_pytest_collection(const JsonValue& frame);

// Serialises `value` compactly and writes it as one frame; a value that cannot be serialised
// (invalid UTF-8 in a string) is Protocol and nothing is written.
Result<void, WorkerError> write_json_frame(int fd, const nlohmann::json& value);

// The warm pool parent's spawn command: {"connect":..,"selection":null|{..},"spawn":n}, compact.
// The text form writes ill-formed UTF-8 as U+FFFD; the frame writer refuses it (Protocol) and
// writes nothing, so a pool is never told to connect to a path other than the one it was given.
std::string spawn_request_text(const std::string& connect,
                               const std::optional<PoolSelection>& selection, unsigned spawn);
Result<void, WorkerError> write_spawn_request(int fd, const std::string& connect,
                                              const std::optional<PoolSelection>& selection,
                                              unsigned spawn);

// One test to run. The node id is borrowed from the collected item.
struct ExecRequest {
  std::string_view node_id;
  Style style = Style::Function;
  std::uint64_t deadline_ms = 0;
  bool force_no_fork = false;
  bool must_fork = false;
  bool trusted_pure = false;
  // Asks the worker to say, for a test that expands into several (parameter sets, the tests of a
  // whole file), which tests it is about to run and each one's result as soon as it ends, so that a
  // worker dying in the middle takes only the test it was running.
  bool progress = false;
  // The test this worker runs after this one, borrowed like node_id; empty when none follows. The
  // worker keeps the fixtures the two share set up (a module's, a class's) between them.
  std::string_view next_node_id;
  // False when the run keeps no test records (the client's own run keeps only durations): the
  // worker then neither works out nor sends the files each test touched, most of every answer.
  bool touched_files = true;
};

// The request's body: {"node_id":..,"style":..,"deadline_ms":..} followed by each set flag as
// true, in the order force_no_fork, must_fork, trusted_pure, progress, then "next_node_id" when
// there is one, and last "touched_files":false when the run keeps none. False flags (a true
// touched_files) are left out; a worker that does not know a key skips it.
std::string write_exec_request(const ExecRequest& request);

// One expanded variant of the requested item (such as one parameter set).
struct VariantResult {
  std::string node_id;
  Outcome outcome = Outcome::Error;
  std::string detail;
  std::uint64_t duration_ms = 0;
  // Sent beside duration_ms by workers that time in microseconds; an older worker's answer has
  // none. Read from the object form only, so the array form keeps its eight elements.
  std::optional<std::uint64_t> duration_us;
  CoverageMap coverage;
  std::optional<bool> pure;
  std::vector<std::string> keywords;
  bool must_fork = false;
  // The text of the test's teardown when it failed after the test itself had its outcome: pytest
  // reports and counts that as an error of its own, beside the outcome. Read from the object form
  // only ("teardown_error"), like duration_us.
  std::optional<std::string> teardown_error;

  // duration_us, or duration_ms in microseconds when the worker sent only that.
  std::uint64_t microseconds() const;

  bool operator==(const VariantResult&) const = default;
};

// A teardown that failed, while a request ran, for a test the worker ran before it (its package's,
// left now): pytest reports it as an error at that test's teardown.
struct EarlierTeardown {
  std::string node_id;
  std::string detail;

  bool operator==(const EarlierTeardown&) const = default;
};

// A worker's answer to one ExecRequest.
struct ExecResponse {
  std::string node_id;
  Outcome outcome = Outcome::Error;
  std::string detail;
  CoverageMap coverage;
  std::optional<bool> pure;
  std::vector<VariantResult> variants;
  bool must_fork = false;
  std::optional<std::string> skip_origin;  // never empty
  std::vector<std::string> keywords;
  bool expanded = false;
  // "retire": true: the worker now holds a thread a fork would not copy, so it takes no further
  // test and exits after this answer. Read from the object form only, outside the record's fields,
  // so the array form keeps its ten elements.
  bool retire = false;
  // The worker's own time for a plain answer, read like "retire". The engine times a plain answer
  // itself where it waits for it alone; where it cannot (a batch's answers arrive together), these
  // are the test's time.
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> duration_us;
  // As VariantResult's, for a plain answer.
  std::optional<std::string> teardown_error;
  // "earlier_teardown_errors": [{"node_id":..,"detail":..}], read like "retire"; an entry that is
  // not such an object, or names no test, is skipped.
  std::vector<EarlierTeardown> earlier_teardowns;

  bool operator==(const ExecResponse&) const = default;
};

// Asks a worker to end its test session once the engine has no more tests for it: it tears down
// what is still set up, the session's fixtures included, and answers like an ExecResponse: "error"
// on the id of the last test it ran with the teardown's text when that failed, "passed" otherwise.
// A worker hears it only while it serves a lane; older workers never got it.
inline constexpr std::string_view kEndSessionRequest = R"({"finish":true})";

// What the answer to kEndSessionRequest says, as a SessionEnd; nothing when the teardown was clean.
std::optional<SessionEnd> session_end_from(ExecResponse&& response);

// What a worker said about a request before its answer, when progress was asked for: the tests it
// is about to run in its own order ({"plan": [ids]}, sent once before the first starts), the
// result of each one that ended ({"progress": variant}) and the teardowns of what earlier tests
// left set up ({"teardown_of": id}). Only tests run in the worker's own process are announced: a
// test it runs in a fork cannot take it down.
struct ItemProgress {
  std::vector<std::string> plan;
  std::vector<VariantResult> done;
  // While the worker tears down what an earlier test left set up ({"teardown_of": id} until
  // {"teardown_of": null}): that test's id. It has answered; a worker that ends now ended in its
  // teardown, not in the test this request runs.
  std::optional<std::string> tearing_down;
  // When the answer's own frame was taken from the reader, before it was decoded: the worker was
  // free for its next request from about then on.
  std::optional<std::chrono::steady_clock::time_point> answered;
};

// Receives one frame within the pipe's budget and decodes it as an ExecResponse. Nothing when the
// stream ended before a frame; NoAnswer on time-out (the reader is then lost), Io on a read
// failure, Protocol when the body is not an ExecResponse.
Result<std::optional<ExecResponse>, WorkerError> read_exec_response(WorkerPipe& pipe);
// The same for a reader and budget of any owner (pool connections have the same parts).
Result<std::optional<ExecResponse>, WorkerError> read_exec_response(
    FrameReader& reader, std::optional<std::chrono::nanoseconds> budget);
// The same, taking the plan and progress frames before the answer into `progress`. The budget
// holds for each frame: a test that ends in time starts the next one's count.
Result<std::optional<ExecResponse>, WorkerError> read_exec_response(
    FrameReader& reader, std::optional<std::chrono::nanoseconds> budget, ItemProgress& progress);

// Decodes an ExecResponse from a parsed value (such as one element of a batch answer); Protocol
// on failure.
Result<ExecResponse, WorkerError> exec_response_from_value(const JsonValue& value);
// The same from a value the caller is done with: its texts are moved into the answer, not copied.
Result<ExecResponse, WorkerError> exec_response_from_value(JsonValue&& value);

// The decoders themselves, for codecs that embed these records in their own envelopes.
Result<ExecResponse, JsonError> decode_exec_response(const JsonValue& value);
Result<VariantResult, JsonError> decode_variant_result(const JsonValue& value);
// An outcome: a string naming it, or an object with exactly one member whose value is null and
// whose key names it. Unknown names are Error, never a failure.
Result<Outcome, JsonError> decode_outcome(const JsonValue& value);

// The results one answer gives for the requested item: one record carrying the requested node id
// and the measured duration (the answer's own when nothing was measured) when the answer has no
// variants and is not expanded; otherwise one record per variant (its own id and duration,
// expanded), possibly none. A record whose answer carries a teardown_error is followed by a second
// one for the same test: Error, with that text, as pytest reports a test whose teardown failed
// after its outcome. The answer's earlier teardowns come first, an Error record each.
std::vector<TestResult> exec_response_to_results(ExecResponse&& response,
                                                 std::string_view requested,
                                                 std::chrono::nanoseconds measured);

}  // namespace varnoset::core
