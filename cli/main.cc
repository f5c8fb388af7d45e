#include <cstdio>
#include <exception>
#include <span>

#include "cli/cli_main.h"

int main(int argc, const char** argv) {
  try {
    return varnoset::cli::cli_main(std::span<const char*>(argv, static_cast<std::size_t>(argc)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
