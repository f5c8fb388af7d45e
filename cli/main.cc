#include <csignal>
#include <cstdio>
#include <exception>
#include <span>

#include "cli/cli_main.h"
#include "engine/core/sys/temp_cleanup.h"
#include "engine/core/sys/temp_file_guard.h"

int main(int argc, const char** argv) {
  // A worker, pool parent or daemon that goes away must be an error on the write, not the end
  // of the client.
  std::signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit (ulimit -f) must fail with EFBIG, to be reported as the
  // failed write it is, rather than end the program without a word and leave a half-written
  // temporary file behind.
  std::signal(SIGXFSZ, SIG_IGN);
  // A run ended by SIGINT, SIGTERM or SIGHUP takes its temp files with it; the ones a run killed
  // outright left behind are removed here, once their process is gone.
  varnoset::core::make_temp_dir_absolute();
  varnoset::core::TempCleanupOnSignals temp_cleanup;
  (void)varnoset::core::remove_stale_temp_files(varnoset::core::system_temp_dir());
  try {
    return varnoset::cli::cli_main(std::span<const char*>(argv, static_cast<std::size_t>(argc)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
