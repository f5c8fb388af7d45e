#include "engine/core/sys/temp_file_guard.h"

#include <unistd.h>

#include <cstdlib>

#include "engine/core/base/check.h"
#include "engine/core/sys/temp_cleanup.h"

namespace varnoset::core {

std::filesystem::path system_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') {
    return tmp;
  }
  return "/tmp";
}

void make_temp_dir_absolute() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp == nullptr || *tmp == '\0' || *tmp == '/') {
    return;
  }
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(tmp, ec);
  if (ec) {
    return;  // no working directory to resolve it against: it stays as given
  }
  VARNOSET_CHECK(::setenv("TMPDIR", absolute.c_str(), 1) == 0,
                 "an environment variable can be set");
}

TempFileGuard::TempFileGuard(std::filesystem::path path)
    : path_(std::move(path)), armed_(true), slot_(list_for_signal_cleanup(path_)) {}

std::filesystem::path TempFileGuard::release() {
  armed_ = false;
  unlist_for_signal_cleanup(std::exchange(slot_, -1));
  return path_;
}

void TempFileGuard::remove_now() {
  if (armed_) {
    armed_ = false;
    // unlink, not remove: never follows a link, and never removes a directory planted at the name.
    (void)::unlink(path_.c_str());
  }
  unlist_for_signal_cleanup(std::exchange(slot_, -1));
}

}  // namespace varnoset::core
