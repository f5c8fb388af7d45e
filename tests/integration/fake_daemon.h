// A stand-in daemon for the client's end-to-end tests: it listens on the socket path the client
// computes for a project, reads one request per connection, records it and answers what the test
// scripted (or closes without an answer). It serves on its own thread until destroyed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/sys/fd.h"
#include "engine/daemon_lib/rpc/rpc_types.h"

namespace varnoset::testing {

// Creates <tmp>/varnoset-<uid> with exactly `mode` and returns the socket path of `root` in it.
std::filesystem::path prepare_socket(const std::filesystem::path& tmp,
                                     const std::filesystem::path& root, mode_t mode = 0700);

class FakeDaemon {
 public:
  // The answer to one request, or nothing to close the connection without one.
  using Script = std::function<std::optional<daemon::RpcResponse>(const daemon::RpcRequest&)>;

  FakeDaemon(const std::filesystem::path& socket, Script script);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  int connections() const { return connections_.load(); }
  // From the `n`th connection on (counting from 1), waits for the client's bytes and closes the
  // connection without reading them, as a daemon turning clients away does.
  void turn_away_from(int n) { turn_away_from_.store(n); }
  std::vector<daemon::RpcRequest> requests() const;

 private:
  void serve();
  void answer(int conn);

  Script script_;
  UniqueFd listener_;
  Pipe wake_;
  std::atomic<int> connections_{0};
  std::atomic<int> turn_away_from_{0};  // 0: never
  mutable std::mutex mutex_;            // guards requests_
  std::vector<daemon::RpcRequest> requests_;
  std::thread thread_;
};

// A daemon running under another user id (nobody): it answers health with healthy and anything
// else with an error, in a child process that the destructor kills and reaps.
class ForeignDaemon {
 public:
  explicit ForeignDaemon(const std::filesystem::path& socket);
  ~ForeignDaemon();
  ForeignDaemon(const ForeignDaemon&) = delete;
  ForeignDaemon& operator=(const ForeignDaemon&) = delete;

 private:
  pid_t child_ = -1;
};

}  // namespace varnoset::testing
