// The daemon protocol: one RpcRequest per frame from client to daemon, one RpcResponse per frame
// back. Both are adjacently tagged JSON records ("method"/"params", "status"/"data"). This file
// holds the records, their writers, the daemon's request reader (whose messages name the offending
// field) and the client's reply reader, plus the debug rendering used in error messages.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/core/base/result.h"
#include "engine/core/model/outcome.h"
#include "engine/core/model/run_config.h"
#include "engine/core/model/test_result.h"
#include "engine/daemon_lib/state/state_file.h"

namespace varnoset::daemon {

struct RpcRequest {
  struct Discover {
    bool operator==(const Discover&) const = default;
  };
  struct Run {
    std::vector<std::string> node_ids;  // empty: every collected test
    bool operator==(const Run&) const = default;
  };
  struct RunFull {
    std::optional<std::string> keyword;  // -k
    std::optional<std::string> marker;   // -m
    bool strict_markers = false;
    // False: the reply leaves out each result's touched files. They are most of a learned
    // project's reply and the client shows none; a daemon that does not know the key sends them.
    bool touched_files = true;
    bool operator==(const RunFull&) const = default;
  };
  struct Recycle {
    bool operator==(const Recycle&) const = default;
  };
  struct Health {
    bool operator==(const Health&) const = default;
  };
  struct Shutdown {
    bool operator==(const Shutdown&) const = default;
  };
  // In declared order; the index is the variant's position in the wire-name list.
  using Variant = std::variant<Discover, Run, RunFull, Recycle, Health, Shutdown>;

  Variant value;

  bool operator==(const RpcRequest&) const = default;
};

// The short per-test summary of a `ran` reply.
struct RpcResult {
  std::string node_id;
  core::Outcome outcome = core::Outcome::Error;
  std::uint64_t duration_ms = 0;
  // Present when the microseconds say more than duration_ms (see reply_duration_us); an older
  // daemon sends none.
  std::optional<std::uint64_t> duration_us = std::nullopt;

  // duration_us, or duration_ms in microseconds.
  std::uint64_t microseconds() const;

  bool operator==(const RpcResult&) const = default;
};

// The "duration_us" a reply carries for a test of `us` microseconds: none when its whole
// milliseconds say it all, so that a reply reads exactly as before wherever the microseconds add
// nothing. A reader without it takes duration_ms * 1000.
std::optional<std::uint64_t> reply_duration_us(std::uint64_t us);

struct RpcResponse {
  struct Discovered {
    std::vector<std::string> node_ids;
    bool operator==(const Discovered&) const = default;
  };
  struct Ran {
    std::vector<RpcResult> results;
    bool operator==(const Ran&) const = default;
  };
  struct RanFull {
    std::vector<core::TestResult> results;
    // What the state file held once the run's results were saved, for the client's run header,
    // which would otherwise read the whole file again. Absent when the daemon is not sure the file
    // says the same (its save failed, or reading it gave a warning the client should show), and
    // from an older daemon: the client then reads the file itself.
    std::optional<LearnedCounts> learned = std::nullopt;
    // The settings the daemon's run went by (strategy, scheduler, workers, timeout_ms, optimistic,
    // shared_import, shard_modules), for the client's run header; absent from an older daemon.
    std::optional<core::RunConfig> config = std::nullopt;
    // What the run has to tell the person who asked for it (a run stopped after the project's
    // failure limit, say); left out when empty, and absent from an older daemon.
    std::vector<std::string> notes = {};
    bool operator==(const RanFull&) const = default;
  };
  struct Healthy {
    Healthy() = default;
    // Written by hand so that {pid, warm} still reads as a daemon that sends no fingerprint.
    Healthy(std::uint32_t process, bool is_warm,
            std::optional<std::map<std::string, std::string>> fingerprint = std::nullopt)
        : pid(process), warm(is_warm), env(std::move(fingerprint)) {}

    std::uint32_t pid = 0;
    bool warm = false;
    // The fingerprint of the environment the daemon's tests run in (name -> digest of the value);
    // absent from a daemon that does not send it.
    std::optional<std::map<std::string, std::string>> env;
    bool operator==(const Healthy&) const = default;
  };
  struct ShuttingDown {
    bool operator==(const ShuttingDown&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  using Variant = std::variant<Discovered, Ran, RanFull, Healthy, ShuttingDown, Error>;

  Variant value;

  bool operator==(const RpcResponse&) const = default;
};

// "discover", "run", "run_full", "recycle", "health", "shutdown".
std::string_view request_wire_name(const RpcRequest& request);
// "discovered", "ran", "ran_full", "healthy", "shutting_down", "error".
std::string_view response_wire_name(const RpcResponse& response);

// Compact JSON, "method" first, no "params" for a variant without fields, all three RunFull
// members.
std::string encode_request(const RpcRequest& request);
// Compact JSON, "status" first, no "data" for shutting_down.
std::string encode_response(const RpcResponse& response);
// One TestResult as a ran_full reply carries it: worker, unit, unit_started_ms and unit_ended_ms
// always (null when unknown), the optional members only when set.
void append_test_result(std::string& out, const core::TestResult& result);

// The daemon's reader: one request per frame body. The error is the text printed after
// "serve error: ", ending " at line {} column {}".
Result<RpcRequest, std::string> decode_request(std::string_view body);

// Whether a reader keeps the touched files of a ran_full reply's results. The run command shows
// none of them (its output and report leave them out), and in a learned project they are most of
// the reply: dropping them spares building millions of texts. Dropped, each list comes back empty.
enum class TouchedFiles { Keep, Drop };

// The client's reader, accepting everything the daemon writes and the further forms of the
// protocol (object or array form, status as a one-entry object, members in any order).
Result<RpcResponse, std::string> decode_response(std::string_view body,
                                                 TouchedFiles touched = TouchedFiles::Keep);

// Record-style one-line rendering, e.g. "Healthy { pid: 4242, warm: true }".
std::string fmt_rpc_response_debug(const RpcResponse& response);

}  // namespace varnoset::daemon
