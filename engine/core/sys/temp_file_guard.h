// TempFileGuard removes one transient file (a modules file, a pool socket) when it goes out of
// scope, unless released. system_temp_dir() is where such files live.
#pragma once

#include <filesystem>
#include <utility>

namespace varnoset::core {

// TMPDIR when set and not empty, else /tmp.
std::filesystem::path system_temp_dir();

class TempFileGuard {
 public:
  TempFileGuard() = default;
  explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)), armed_(true) {}
  ~TempFileGuard() { remove_now(); }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  TempFileGuard(TempFileGuard&& other) noexcept
      : path_(std::move(other.path_)), armed_(std::exchange(other.armed_, false)) {}
  TempFileGuard& operator=(TempFileGuard&& other) noexcept {
    if (this != &other) {
      remove_now();
      path_ = std::move(other.path_);
      armed_ = std::exchange(other.armed_, false);
    }
    return *this;
  }

  const std::filesystem::path& path() const { return path_; }
  // Keeps the file: the guard no longer removes it.
  std::filesystem::path release() {
    armed_ = false;
    return path_;
  }
  // Removes the file now (an absent file is no error; other errors are ignored too, since the
  // file is only litter once its run is over).
  void remove_now();

 private:
  std::filesystem::path path_;
  bool armed_ = false;
};

}  // namespace varnoset::core
