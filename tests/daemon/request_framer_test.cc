/*
 * Checks RequestFramer, which cuts a byte stream into frames: a four-byte little-endian length
 * followed by that many body bytes. Each case appends its chunks as reads would bring them and,
 * after each chunk, drains every whole body with take_body until it returns nullopt. The test then
 * compares the bodies taken and the state left. Empty means between frames, Partial means inside a
 * length or a body, and TooLarge means an announced length exceeded kMaxRequestBody.
 */
#include "daemon/request_framer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace varnoset::daemon {
namespace {

using State = RequestFramer::State;

// The length is written low byte first, so a 7-byte body is preceded by the bytes 07 00 00 00.
std::string frame(const std::string& body) {
  auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                  static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  return out + body;
}

// Only the length prefix, announcing a body that never follows, so the limit check can be tested
// without sending that many bytes.
std::string length_only(std::uint32_t n) {
  return std::string{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                     static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
}

struct Case {
  const char* name;
  std::vector<std::string> chunks;  // as the reads bring them
  std::vector<std::string> bodies;  // every whole body taken, in order
  State left;                       // the state after the last body was taken
};

// The limit is judged from the announced length alone: exactly kMaxRequestBody waits in Partial,
// and one byte more is TooLarge at once. A body taken before the oversized length stays taken.
TEST(RequestFramer, CutsFramesAsTheBytesArriveAndRefusesAnAnnouncedBodyPastTheLimit) {
  const std::string two = frame("{\"a\":1}") + frame("[]");
  const Case cases[] = {
      {"nothing", {}, {}, State::Empty},
      {"one frame in one read", {frame("{}")}, {"{}"}, State::Empty},
      {"one frame byte by byte",
       {std::string(1, '\x02'), std::string(1, '\0'), std::string(2, '\0'), "{", "}"},
       {"{}"},
       State::Empty},
      {"two frames in one read", {two}, {"{\"a\":1}", "[]"}, State::Empty},
      {"a frame and the start of the next",
       {frame("{}") + length_only(9) + "{"},
       {"{}"},
       State::Partial},
      {"inside the length", {std::string(3, '\x01')}, {}, State::Partial},
      {"an empty body", {frame("")}, {""}, State::Empty},
      {"exactly the limit is read", {length_only(kMaxRequestBody)}, {}, State::Partial},
      {"one byte past the limit", {length_only(kMaxRequestBody + 1)}, {}, State::TooLarge},
      {"the largest length", {length_only(0xFFFFFFFFu) + "{"}, {}, State::TooLarge},
      {"past the limit after a good frame",
       {frame("{}") + length_only(0x7FFFFFFFu)},
       {"{}"},
       State::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFramer framer;
    std::vector<std::string> bodies;
    for (const auto& chunk : c.chunks) {
      framer.append(chunk);
      while (auto body = framer.take_body()) {
        bodies.push_back(*body);
      }
    }
    EXPECT_EQ(bodies, c.bodies);
    EXPECT_EQ(framer.state(), c.left);
    // Draining once more must still give nothing, so no body is handed out twice, and none comes
    // after TooLarge.
    EXPECT_EQ(framer.take_body(), std::nullopt);
  }
}

}  // namespace
}  // namespace varnoset::daemon
