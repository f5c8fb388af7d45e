#include "daemon/serve_command.h"

#include <filesystem>
#include <utility>

#include "daemon/request_handler.h"
#include "daemon/rpc_server.h"
#include "engine/daemon_lib/rpc/socket_path.h"

namespace varnoset::daemon {

int serve_command(DaemonContext& context) {
  // An explicit VARNOSET_SOCKET is used as given (relative to the working directory); otherwise the
  // path is the one every client derives from the root, in the per-user directory.
  bool explicit_socket = context.socket().has_value();
  std::filesystem::path path = explicit_socket ? std::filesystem::path(*context.socket())
                                               : daemon_socket_path_of_root(context.root());
  return serve_on_socket(path, !explicit_socket, [&context](RpcRequest request) {
    return handle_request(context, std::move(request));
  });
}

}  // namespace varnoset::daemon
