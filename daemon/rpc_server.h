// The daemon's end of its Unix socket: binds it in a private per-user directory, accepts clients
// one at a time on the main thread (only processes of our own user), and answers each request of a
// connection with a handler until a `shutdown` request or a connection error ends the serving.
// The listener owns the socket file it bound and removes it on shutdown only while it is still that
// file: a later daemon may have replaced it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "engine/core/base/result.h"
#include "engine/core/sys/unix_socket.h"
#include "engine/daemon_lib/rpc_types.h"

namespace varnoset::daemon {

// Answers one request; the daemon hands in handle_request over its context, tests a fake.
using RequestHandler = std::function<RpcResponse(RpcRequest)>;

struct ConnectionEnd {
  bool shutdown =
      false;  // the last request was `shutdown` (its reply was sent, or the client left)
};

struct ConnectionError {
  std::string text;
  // The client went away (it closed inside a frame, or before its reply could be sent): only this
  // connection is over and serving goes on. Otherwise (a request that cannot be read, a reply too
  // large for a frame) serving ends.
  bool client_gone = false;
};

// Reads requests from `connection` and answers each in turn until the client closes between
// requests (a clean end), a `shutdown` request has been answered, or an error. Closes the
// connection in every case.
Result<ConnectionEnd, ConnectionError> serve_connection(core::UnixStream connection,
                                                        const RequestHandler& handle);

// Creates the per-user socket directory with mode 0700 when it is missing (its missing ancestors
// with the usual mode) and refuses one that is not a directory of our own user, or that others
// may write to: they could replace our socket with theirs.
Result<void, std::string> prepare_socket_directory(const std::filesystem::path& dir);

// Serves on `socket_path` until `shutdown` (returns 0) or a serve error (prints "serve error: {}",
// returns 1). With `private_directory` the socket's directory is the per-user one and is checked
// by prepare_socket_directory; otherwise (an explicit path) its directory is only created.
int serve_on_socket(const std::filesystem::path& socket_path, bool private_directory,
                    const RequestHandler& handle);

}  // namespace varnoset::daemon
