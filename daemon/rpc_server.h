// The daemon's end of its Unix socket: binds it in a private per-user directory and waits on the
// listener and every open connection at once (only processes of our own user are served). Whichever
// connection has sent a whole request is answered by the handler, one request at a time on the
// main thread, so an idle or slow client delays nobody. Serving ends with a `shutdown` request; a
// client that misbehaves only loses its own connection.
// The listener owns the socket file it bound and removes it on shutdown only while it is still that
// file: a later daemon may have replaced it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/core/base/result.h"
#include "engine/daemon_lib/rpc/rpc_types.h"

namespace varnoset::daemon {

// How many connections the daemon keeps open at once; one more makes it close the connection heard
// from longest ago. One project's clients rarely hold more than a couple.
inline constexpr std::size_t kMaxConnections = 64;

// A connection whose request frame has begun but brings no byte for this long is closed, and so is
// one that takes no byte of its reply for this long. Clients send a request in one go and read
// their reply as it comes; between requests a connection may stay silent as long as it likes.
inline constexpr std::chrono::seconds kStallLimit{5};

// Answers one request; the daemon hands in handle_request over its context, tests a fake.
using RequestHandler = std::function<RpcResponse(RpcRequest)>;

// Creates the per-user socket directory with mode 0700 when it is missing (its missing ancestors
// with the usual mode) and refuses one that is not a directory of our own user, or that others
// may write to: they could replace our socket with theirs.
Result<void, std::string> prepare_socket_directory(const std::filesystem::path& dir);

// Serves on `socket_path` until `shutdown` (returns 0) or a serve error (prints "serve error: {}",
// returns 1): a socket that cannot be bound or a listener that fails. Each connection is read
// without blocking and cut into frames. A well-framed request that is not a valid one (not JSON, an
// unknown method, wrong params) is answered with an `error` and its connection closed; a frame
// announcing more than kMaxRequestBody, and one stalled for kStallLimit, are closed unanswered.
// Each such event is one "varnoset: ..." line on stderr. With `private_directory` the socket's
// directory is the per-user one and is checked by prepare_socket_directory; otherwise (an explicit
// path) its directory is only created.
int serve_on_socket(const std::filesystem::path& socket_path, bool private_directory,
                    const RequestHandler& handle);

}  // namespace varnoset::daemon
