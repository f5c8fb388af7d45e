/*
 * Sets up the watch and runs it. It announces the root on stderr, makes the root absolute, starts
 * the notifier, and works out which paths are the daemon's own writes, with TMPDIR when it is set.
 * It then hands the change channel to run_watch_cycles with handle_request over the context. A
 * setup failure prints "watch error: ..." and returns 1.
 */
#include "daemon/watch_command.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "daemon/request_handler.h"
#include "daemon/watch_loop.h"
#include "engine/core/base/text.h"
#include "engine/daemon_lib/rpc/socket_path.h"

namespace varnoset::daemon {

int watch_command(DaemonContext& context) {
  std::fputs(format("watching {} (Ctrl-C to stop)…\n", context.root()).c_str(), stderr);
  std::fflush(stderr);
  auto fail = [](const std::string& text) {
    std::fputs(format("watch error: {}\n", text).c_str(), stderr);
    return 1;
  };
  auto root = absolute_watch_root(context.root());
  if (!root) {
    return fail(root.error());
  }
  auto watcher = start_watcher(*root);
  if (!watcher) {
    return fail(watcher.error());
  }
  // An unset TMPDIR becomes nullopt instead of a null pointer wrapped in a string_view.
  const char* tmpdir = std::getenv("TMPDIR");
  OwnWrites own = own_writes_of(
      *root, context.cache_dir(),
      temp_dir_from(tmpdir != nullptr ? std::optional<std::string_view>(tmpdir) : std::nullopt));
  int code = run_watch_cycles(
      *watcher->changes, *root, own,
      [&context](RpcRequest request) { return handle_request(context, std::move(request)); },
      stdout);
  // Destroys the notifier once the loop has returned, so watching stops before the exit code is
  // handed back.
  watcher->notifier.reset();
  return code;
}

}  // namespace varnoset::daemon
