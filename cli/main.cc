#include <csignal>
#include <cstdio>
#include <exception>
#include <span>

#include "cli/cli_main.h"

int main(int argc, const char** argv) {
  // A worker, pool parent or daemon that goes away must be an error on the write, not the end
  // of the client.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return varnoset::cli::cli_main(std::span<const char*>(argv, static_cast<std::size_t>(argc)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
