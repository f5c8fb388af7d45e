// Frames: the only wire unit on every pipe and socket, a u32 little-endian body length and then
// the body (one compact JSON value). This file holds the frame writer, a synchronous reader, the
// detached reader threads that turn a worker's output into a channel of events, the receive with
// an optional time budget, and WorkerPipe, the engine's end of one pipe worker.
// A reader thread owns its read descriptor and buffer; the FrameReader owns the receiving side.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/base/channel.h"
#include "engine/core/base/io_error.h"
#include "engine/core/base/result.h"
#include "engine/core/json/json_record.h"
#include "engine/core/model/worker_error.h"
#include "engine/core/sys/fd.h"

namespace varnoset::core {

// The largest body a frame can announce (2^32 - 1 bytes).
inline constexpr std::uint64_t kMaxFrameBody = 0xFFFFFFFFull;
// Size of the buffer every frame input reads through.
inline constexpr std::size_t kFrameReadBuffer = 8192;
// Thread names: Linux keeps 15 bytes of a thread's name, so longer names are cut to that.
inline constexpr const char* kReaderThreadName = "varnoset-reader";
inline constexpr const char* kSubinterpReaderThreadName = "varnoset-subinterp-reader";

// The 4 length bytes of a body of `size` bytes.
std::array<char, 4> frame_header(std::uint32_t size);

// A JSON reading or writing failure as Protocol: the reader's description, followed by
// " at line {} column {}" when the position is known.
WorkerError worker_error_from_json(const JsonError& error);

// ---- Writing ----

// Writes one frame carrying `body`: the length, then (as a second write) the body, each completed
// in full. A body of 2^32 bytes or more is refused with Protocol "frame too large" before anything
// is written; write failures are Io ("failed to write whole buffer" when a write accepts nothing).
Result<void, WorkerError> write_frame(int fd, std::string_view body);
// The same over a connected socket, sending with MSG_NOSIGNAL so a vanished peer is an error
// rather than a signal.
Result<void, WorkerError> send_frame(int socket_fd, std::string_view body);

// ---- Reading ----

// A buffered reader over a pipe's read end or a stream socket (recv(2) with no flags), owning the
// descriptor. Move it from a synchronous read_frame to spawn_frame_reader: bytes it has already
// buffered go with it.
class FrameInput {
 public:
  enum class Transport { Pipe, Socket };

  FrameInput() = default;
  explicit FrameInput(UniqueFd fd, Transport transport = Transport::Pipe);
  FrameInput(FrameInput&&) noexcept = default;
  FrameInput& operator=(FrameInput&&) noexcept = default;
  FrameInput(const FrameInput&) = delete;
  FrameInput& operator=(const FrameInput&) = delete;

  int fd() const { return fd_.get(); }
  explicit operator bool() const { return static_cast<bool>(fd_); }

  // Watches the process that writes the stream through its process descriptor: once that process
  // has ended, whatever it wrote is still read, and then the stream counts as ended even when a
  // process it started holds the other end open (a test's own child, living on).
  void watch_writer(UniqueFd process) { writer_ = std::move(process); }

  // Whether bytes already read from the descriptor wait in the buffer (a poll would not see them).
  bool has_buffered() const { return begin_ < end_; }

  // Reads until `size` bytes are in `dst` or the stream ends; returns how many arrived.
  Result<std::size_t, IoError> read_up_to(char* dst, std::size_t size);

 private:
  Result<std::size_t, IoError> read_some(char* dst, std::size_t size);

  UniqueFd fd_;
  UniqueFd writer_;  // the writer's process descriptor, when watched
  bool writer_ended_ = false;
  Transport transport_ = Transport::Pipe;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
};

// The next frame's body from `input`: nothing when the stream ended cleanly (before or inside
// the 4 length bytes), Io when it failed or ended inside a body ("failed to fill whole buffer").
// The body grows as bytes arrive, so an absurd announced length costs nothing until it is sent.
Result<std::optional<std::string>, WorkerError> read_frame_body(FrameInput& input);

// read_frame_body, then the body parsed as exactly one JSON value (Protocol on failure).
Result<std::optional<JsonValue>, WorkerError> read_frame(FrameInput& input);

// Parses a frame body as exactly one JSON value; Protocol with the reader's text on failure.
Result<JsonValue, WorkerError> parse_frame_body(std::string_view body);

// What a reader thread delivers.
struct ReaderEvent {
  enum class Kind { Frame, Eof, Failed };
  Kind kind = Kind::Eof;
  std::string body;  // Frame: one complete body, unparsed
  IoError error;     // Failed

  static ReaderEvent frame(std::string body);
  static ReaderEvent eof();
  static ReaderEvent failed(IoError error);
};

using ReaderChannel = Channel<ReaderEvent>;

// The receiving side of a reader thread. Destroying it discards the channel, so the thread stops
// at its next delivery instead of queueing frames nobody reads.
struct FrameReader {
  std::shared_ptr<ReaderChannel> events;
  // Set when a budgeted receive ran out of time; never cleared. Touched only by the owner.
  bool lost = false;

  FrameReader() = default;
  explicit FrameReader(std::shared_ptr<ReaderChannel> channel) : events(std::move(channel)) {}
  ~FrameReader();
  FrameReader(FrameReader&& other) noexcept;
  FrameReader& operator=(FrameReader&& other) noexcept;
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Discards the channel now (what the destructor does).
  void reset();
};

// The reader thread's body: frames until end of stream or a failure, each delivered as an event;
// then the descriptor is closed and the channel closed behind the last event.
// The transport of `input` (pipe read(2) or socket recv(2)) is the only difference between the
// two kinds of reader; spawn_frame_reader runs this on its thread.
void frame_reader_loop(FrameInput input, std::shared_ptr<ReaderChannel> events);
// The loop over a worker's stdout pipe and over a connected Unix-domain socket.
void pipe_frame_reader_loop(UniqueFd stdout_fd, std::shared_ptr<ReaderChannel> events);
void socket_frame_reader_loop(UniqueFd socket, std::shared_ptr<ReaderChannel> events);

// Starts a detached reader thread named `thread_name` (cut to 15 bytes) over `input`. If the
// system cannot start a thread, the result is Substrate "spawn the frame reader: {os error}".
Result<FrameReader, WorkerError> spawn_frame_reader(FrameInput input, std::string_view thread_name);

// The next event as a receive result: the body, nothing at end of stream (also once the channel
// is closed and drained), or Io. With a budget, waits at most that long; on time-out sets `lost`
// and fails with NoAnswer carrying the budget (a frame arriving later stays queued). A budget too
// large for the clock waits without limit.
Result<std::optional<std::string>, WorkerError> recv_frame_within_budget(
    FrameReader& reader, std::optional<std::chrono::nanoseconds> budget);

// recv_frame_within_budget, then the body parsed as one JSON value (Protocol on failure).
Result<std::optional<JsonValue>, WorkerError> recv_json_frame(
    FrameReader& reader, std::optional<std::chrono::nanoseconds> budget);

// The engine's end of one pipe worker.
struct WorkerPipe {
  FrameReader reader;
  std::optional<std::uint32_t> pid;  // from the ready frame; absent until the handshake
  std::optional<std::chrono::nanoseconds> budget;  // per receive; absent waits without limit
  UniqueFd input;                                  // the worker's stdin (write side), or closed
};

// recv_frame_within_budget with the pipe's own budget.
Result<std::optional<std::string>, WorkerError> recv_frame_within_budget(WorkerPipe& pipe);

// Ends the engine's side: closes `input` (the worker sees end of input), then drops the channel.
void drop_worker_pipe(WorkerPipe& pipe);

}  // namespace varnoset::core
