// RequestFramer: the bytes one client connection has sent so far, cut into request frames (a u32
// little-endian length, then the body). The daemon reads each connection without blocking and
// feeds what arrived here, so a client that sends half a frame holds nothing but its own buffer.
// Each RpcServer connection owns one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnoset::daemon {

// The largest request body the daemon reads. Requests are a method and a few expressions or node
// ids; a frame announcing more is refused before its body is read, so a client cannot make the
// daemon hold gigabytes for it.
inline constexpr std::uint32_t kMaxRequestBody = 16u << 20;

class RequestFramer {
 public:
  enum class State {
    Empty,     // nothing buffered: between requests
    Partial,   // a frame has started and is not complete yet
    Whole,     // a whole frame is buffered: take_body() returns it
    TooLarge,  // the frame announces more than kMaxRequestBody
  };

  void append(std::string_view bytes) { buffer_.append(bytes); }
  State state() const;
  // The length the current frame announces, once its 4 length bytes are in.
  std::uint32_t announced() const;
  // Removes the first whole frame and returns its body; nothing unless the state is Whole.
  std::optional<std::string> take_body();

 private:
  std::string buffer_;
};

}  // namespace varnoset::daemon
