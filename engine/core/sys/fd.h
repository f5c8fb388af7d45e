// UniqueFd owns one file descriptor and closes it when destroyed; Pipe is a read end and a write
// end. Every descriptor the engine creates is close-on-exec, so a worker started on another thread
// never inherits a write end that would keep some other worker from seeing end of input.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "engine/core/base/io_error.h"
#include "engine/core/base/result.h"

namespace varnoset {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A new close-on-exec pipe.
Result<Pipe, IoError> make_pipe();

// A close-on-exec duplicate of `fd`.
Result<UniqueFd, IoError> duplicate_fd(int fd);

// The whole content of the file at `path`, or nothing when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Writes all of `data`, continuing partial writes and retrying interrupted ones.
Result<void, IoError> write_all(int fd, const void* data, std::size_t size);

}  // namespace varnoset
