// The client side of the daemon protocol: one request and one answer per connection over the
// daemon's Unix socket. Every failure is "no answer": the caller decides whether that means "run in
// process" or "the daemon went away". A socket whose directory or peer belongs to someone else is
// treated as no daemon at all, so another user cannot answer for ours. A daemon that does not take
// the connection, or does not answer `health`, within a few seconds counts as not answering; the
// answer to any other request may take as long as the work it asks for (a whole run).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "engine/daemon_lib/rpc/rpc_types.h"

namespace varnoset::daemon {

// How long a call waits for the daemon to take its connection (the daemon's listen queue is full
// only when it has stopped accepting).
inline constexpr std::chrono::milliseconds kConnectLimit{3000};
// How long a `health` request waits for its answer, sending included. A daemon answers it at once
// unless it is busy with another client's request.
inline constexpr std::chrono::milliseconds kHealthAnswerLimit{3000};

// The answer limit of `request`: kHealthAnswerLimit for `health`, none for the rest.
std::optional<std::chrono::milliseconds> answer_limit_for(const RpcRequest& request);

// Why rpc_call_checked gave no answer. Callers of rpc_call never see it; tests do.
enum class RpcFailure {
  ForeignDirectory,  // socket directory missing, not ours, or writable by group or others
  Connect,           // no socket, nothing listening, or an unusable address
  ForeignPeer,       // the listening process runs under another user id
  Send,              // the daemon closed the connection before it took the request
  Reset,             // the daemon closed the connection with the request unread: it never started
  Receive,           // the peer closed early or a read failed
  Decode,
  TimedOut,  // the connection was not taken within kConnectLimit, or the answer came too late
};

// Whether a call that failed this way certainly did not start its request in the daemon: it was
// never connected, never sent, or closed unread. A reply that stops after the daemon read the
// request (Receive, Decode) may have run it.
bool never_started(RpcFailure failure);

Result<RpcResponse, RpcFailure> rpc_call_checked(const std::filesystem::path& socket_path,
                                                 const RpcRequest& request,
                                                 TouchedFiles touched = TouchedFiles::Keep);

// Blocking within the limits above: a daemon that takes a `run_full` and never answers blocks the
// caller.
std::optional<RpcResponse> rpc_call(const std::filesystem::path& socket_path,
                                    const RpcRequest& request);

}  // namespace varnoset::daemon
