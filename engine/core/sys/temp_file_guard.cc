#include "engine/core/sys/temp_file_guard.h"

#include <unistd.h>

#include <cstdlib>

namespace varnoset::core {

std::filesystem::path system_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') {
    return tmp;
  }
  return "/tmp";
}

void TempFileGuard::remove_now() {
  if (armed_) {
    armed_ = false;
    // unlink, not remove: never follows a link, and never removes a directory planted at the name.
    (void)::unlink(path_.c_str());
  }
}

}  // namespace varnoset::core
