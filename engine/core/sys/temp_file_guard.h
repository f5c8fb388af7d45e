// TempFileGuard removes one transient file (a modules file, a pool socket) when it goes out of
// scope, unless released; while armed, a SIGINT, SIGTERM or SIGHUP removes it too (see
// temp_cleanup.h). system_temp_dir() is where such files live.
#pragma once

#include <filesystem>
#include <utility>

namespace varnoset::core {

// TMPDIR when set and not empty, else /tmp.
std::filesystem::path system_temp_dir();

// Makes a relative TMPDIR absolute against the working directory, in this process's environment:
// a worker changes into the project root before it connects to a pool socket under it, and every
// child must find the same directory. Only for a program's main thread before any thread starts.
void make_temp_dir_absolute();

class TempFileGuard {
 public:
  TempFileGuard() = default;
  explicit TempFileGuard(std::filesystem::path path);
  ~TempFileGuard() { remove_now(); }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  TempFileGuard(TempFileGuard&& other) noexcept
      : path_(std::move(other.path_)),
        armed_(std::exchange(other.armed_, false)),
        slot_(std::exchange(other.slot_, -1)) {}
  TempFileGuard& operator=(TempFileGuard&& other) noexcept {
    if (this != &other) {
      remove_now();
      path_ = std::move(other.path_);
      armed_ = std::exchange(other.armed_, false);
      slot_ = std::exchange(other.slot_, -1);
    }
    return *this;
  }

  const std::filesystem::path& path() const { return path_; }
  // Keeps the file: the guard no longer removes it, nor does a signal.
  std::filesystem::path release();
  // Removes the file now (an absent file is no error; other errors are ignored too, since the
  // file is only litter once its run is over).
  void remove_now();

 private:
  std::filesystem::path path_;
  bool armed_ = false;
  int slot_ = -1;  // in the signal cleanup list while armed
};

}  // namespace varnoset::core
