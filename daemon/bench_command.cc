/*
 * Times `iterations` Run requests for every collected test, each handed straight to handle_request
 * rather than sent over a socket, and prints one line per iteration on stdout; zero iterations
 * print nothing and return 0.
 */
#include "daemon/bench_command.h"

#include <chrono>
#include <cstdio>
#include <variant>

#include "daemon/request_handler.h"
#include "engine/core/base/text.h"

namespace varnoset::daemon {

int bench_command(DaemonContext& context, unsigned long long iterations) {
  for (unsigned long long i = 0; i < iterations; ++i) {
    auto started = std::chrono::steady_clock::now();
    // An empty list runs every collected test; the first iteration starts the run worker.
    RpcResponse reply = handle_request(context, RpcRequest{RpcRequest::Run{}});
    std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
    if (const auto* error = std::get_if<RpcResponse::Error>(&reply.value)) {
      std::fputs(format("error: {}\n", error->message).c_str(), stderr);
      return 1;
    }
    // A reply that is neither Error nor Ran is reported as 0 tests.
    std::size_t tests = 0;
    if (const auto* ran = std::get_if<RpcResponse::Ran>(&reply.value)) {
      tests = ran->results.size();
    }
    std::fputs(
        format("iter {}: {} tests in {} ms  [{}]\n", i, tests, fixed_decimal(elapsed.count(), 1),
               i == 0 ? "cold (+wellspring launch)" : "warm")
            .c_str(),
        stdout);
    // Flushed on each iteration so every timing shows as soon as it is measured, even when stdout
    // is a pipe.
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace varnoset::daemon
