/*
 * Parses the buffered bytes from the front only: state() reads the little-endian length,
 * take_body() removes one whole frame, and any bytes after that frame stay buffered for the next
 * one.
 */
#include "daemon/request_framer.h"

namespace varnoset::daemon {
namespace {

constexpr std::size_t kLengthBytes = 4;

}  // namespace

std::uint32_t RequestFramer::announced() const {
  if (buffer_.size() < kLengthBytes) {
    return 0;
  }
  std::uint32_t length = 0;
  // Counts down from byte 3 so that byte 0 ends up lowest: bytes 05 01 00 00 announce 0x105 = 261.
  for (std::size_t i = kLengthBytes; i-- > 0;) {
    length = (length << 8) | static_cast<unsigned char>(buffer_[i]);
  }
  return length;
}

RequestFramer::State RequestFramer::state() const {
  if (buffer_.empty()) {
    return State::Empty;
  }
  if (buffer_.size() < kLengthBytes) {
    return State::Partial;
  }
  std::uint32_t length = announced();
  if (length > kMaxRequestBody) {
    return State::TooLarge;
  }
  return buffer_.size() - kLengthBytes >= length ? State::Whole : State::Partial;
}

std::optional<std::string> RequestFramer::take_body() {
  if (state() != State::Whole) {
    return std::nullopt;
  }
  std::size_t length = announced();
  std::string body = buffer_.substr(kLengthBytes, length);
  buffer_.erase(0, kLengthBytes + length);
  return body;
}

}  // namespace varnoset::daemon
