#include <csignal>
#include <cstdio>
#include <exception>
#include <span>

#include "daemon/daemon_main.h"

int main(int argc, const char** argv) {
  // A worker or client that goes away must be an error on the write, not the end of the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return varnoset::daemon::daemon_main(
        std::span<const char*>(argv, static_cast<std::size_t>(argc)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
