#include <cstdio>
#include <exception>
#include <span>

#include "daemon/daemon_main.h"

int main(int argc, const char** argv) {
  try {
    return varnoset::daemon::daemon_main(std::span<const char*>(argv, static_cast<std::size_t>(argc)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
