// The client side of the daemon protocol: one request and one answer per connection over the
// daemon's Unix socket. Every failure is "no answer": the caller decides whether that means "run in
// process" or "the daemon went away". A socket whose directory or peer belongs to someone else is
// treated as no daemon at all, so another user cannot answer for ours.
#pragma once

#include "engine/daemon_lib/rpc_types.h"

#include <filesystem>
#include <optional>

namespace varnoset::daemon {

// Why rpc_call_checked gave no answer. Callers of rpc_call never see it; tests do.
enum class RpcFailure {
  ForeignDirectory,  // socket directory missing, not ours, or writable by group or others
  Connect,           // no socket, nothing listening, or an unusable address
  ForeignPeer,       // the listening process runs under another user id
  Send,
  Receive,  // the peer closed early or a read failed
  Decode,
};

Result<RpcResponse, RpcFailure> rpc_call_checked(const std::filesystem::path& socket_path,
                                                 const RpcRequest& request);

// Blocking, without a time limit: a daemon that accepts and never answers blocks the caller.
std::optional<RpcResponse> rpc_call(const std::filesystem::path& socket_path,
                                    const RpcRequest& request);

}  // namespace varnoset::daemon
