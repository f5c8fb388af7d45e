#include "engine/core/protocol/frame.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "engine/core/base/text.h"

namespace varnoset::core {

namespace {

// Linux thread names hold 15 bytes and a terminating zero.
constexpr std::size_t kThreadNameMax = 15;

Result<void, WorkerError> write_whole(int fd, const char* data, std::size_t size, bool socket) {
  while (size > 0) {
    ssize_t n = socket ? ::send(fd, data, size, MSG_NOSIGNAL) : ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return unexpected(WorkerError::io(IoError::from_errno(errno)));
    }
    if (n == 0) {
      return unexpected(WorkerError::io(IoError::from_text("failed to write whole buffer")));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void, WorkerError> write_frame_to(int fd, std::string_view body, bool socket) {
  if (body.size() > kMaxFrameBody) {
    return unexpected(WorkerError::protocol("frame too large"));
  }
  auto header = frame_header(static_cast<std::uint32_t>(body.size()));
  VARNOSET_TRY(write_whole(fd, header.data(), header.size(), socket));
  return write_whole(fd, body.data(), body.size(), socket);
}

// Bytes that read as lines of text rather than a frame: printable ASCII and tabs, line ends, no
// NUL and no other control byte. A frame's little-endian length is text only for a body over
// 150 MB, so text cut off inside such a "body" is a program printing where frames belong.
bool looks_like_text(std::string_view bytes) {
  return !bytes.empty() && std::all_of(bytes.begin(), bytes.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b < 0x7f) || b == '\t' || b == '\n' || b == '\r';
  });
}

// The failure for a stream that ended inside a frame's body: the plain io text, or the text that
// was printed in the frame's place (its start), which says more about who wrote it.
IoError cut_short(std::string_view header, std::string_view arrived) {
  constexpr std::size_t kShown = 120;
  std::string printed(header);
  printed.append(arrived.substr(0, kShown));
  if (!looks_like_text(printed)) {
    return IoError::from_text("failed to fill whole buffer");
  }
  std::string quoted = "\"";
  for (char c : printed.substr(0, kShown)) {
    switch (c) {
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      default:
        quoted += c;
    }
  }
  quoted += printed.size() > kShown ? "\"..." : "\"";
  return IoError::from_text(format("text where a frame belongs: {}", quoted));
}

// Reads one frame from `input`, as the event a reader thread delivers.
ReaderEvent next_event(FrameInput& input) {
  std::array<char, 4> header{};
  auto got = input.read_up_to(header.data(), header.size());
  if (!got) {
    return ReaderEvent::failed(std::move(got).error());
  }
  if (*got < header.size()) {
    return ReaderEvent::eof();  // a clean end, even inside the length bytes
  }
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) {
    length = (length << 8) | static_cast<unsigned char>(header[static_cast<std::size_t>(i)]);
  }
  // The length comes from another process: grow the body with the bytes that actually arrive
  // (doubling from one buffer's worth) instead of trusting it with one allocation up front.
  std::string body;
  try {
    std::size_t filled = 0;
    while (filled < length) {
      std::size_t step = std::min<std::size_t>(length - filled, std::max(kFrameReadBuffer, filled));
      body.resize(filled + step);
      auto n = input.read_up_to(body.data() + filled, step);
      if (!n) {
        return ReaderEvent::failed(std::move(n).error());
      }
      filled += *n;
      if (*n < step) {
        return ReaderEvent::failed(cut_short(std::string_view(header.data(), header.size()),
                                             std::string_view(body.data(), filled)));
      }
    }
  } catch (const std::bad_alloc&) {
    return ReaderEvent::failed(IoError::from_errno(ENOMEM));
  }
  return ReaderEvent::frame(std::move(body));
}

// A reader event as a read's result: the body, nothing at the end of the stream, or the failure.
Result<std::optional<std::string>, WorkerError> event_body(ReaderEvent event) {
  switch (event.kind) {
    case ReaderEvent::Kind::Frame:
      return std::optional<std::string>(std::move(event.body));
    case ReaderEvent::Kind::Eof:
      return std::optional<std::string>();
    case ReaderEvent::Kind::Failed:
      break;
  }
  return unexpected(WorkerError::io(std::move(event.error)));
}

}  // namespace

std::array<char, 4> frame_header(std::uint32_t size) {
  return {static_cast<char>(size & 0xFF), static_cast<char>((size >> 8) & 0xFF),
          static_cast<char>((size >> 16) & 0xFF), static_cast<char>((size >> 24) & 0xFF)};
}

Result<void, WorkerError> write_frame(int fd, std::string_view body) {
  return write_frame_to(fd, body, false);
}

Result<void, WorkerError> send_frame(int socket_fd, std::string_view body) {
  return write_frame_to(socket_fd, body, true);
}

namespace {

// A socket peer that closed while a request of ours still waited unread in it (one sent ahead of
// the answer it was writing) resets the connection: what it wrote before has been read by then,
// so for this stream that is its end, the same as a peer that read everything first.
bool peer_closed_unread(FrameInput::Transport transport, int error) {
  return transport == FrameInput::Transport::Socket && error == ECONNRESET;
}

}  // namespace

FrameInput::FrameInput(UniqueFd fd, Transport transport)
    : fd_(std::move(fd)), transport_(transport), buffer_(new char[kFrameReadBuffer]) {}

Result<std::size_t, IoError> FrameInput::read_some(char* dst, std::size_t size) {
  for (;;) {
    if (writer_ && !writer_ended_) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {writer_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return unexpected(IoError::from_errno(errno));
      }
      // Data first: a writer that ended after writing has its last frames read in full.
      writer_ended_ = (fds[1].revents & POLLIN) != 0 && (fds[0].revents & (POLLIN | POLLHUP)) == 0;
    }
    if (writer_ended_) {
      // Only what is already there: nothing more can come from a process that has ended.
      ssize_t n = transport_ == Transport::Socket ? ::recv(fd_.get(), dst, size, MSG_DONTWAIT) : -1;
      if (transport_ == Transport::Pipe) {
        pollfd now{fd_.get(), POLLIN, 0};
        n = ::poll(&now, 1, 0) > 0 && (now.revents & POLLIN) != 0 ? ::read(fd_.get(), dst, size)
                                                                  : 0;
      }
      if (n >= 0) {
        return static_cast<std::size_t>(n);
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || peer_closed_unread(transport_, errno)) {
        return std::size_t{0};
      }
      if (errno != EINTR) {
        return unexpected(IoError::from_errno(errno));
      }
      continue;
    }
    ssize_t n = transport_ == Transport::Socket ? ::recv(fd_.get(), dst, size, 0)
                                                : ::read(fd_.get(), dst, size);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (peer_closed_unread(transport_, errno)) {
      return std::size_t{0};
    }
    if (errno != EINTR) {
      return unexpected(IoError::from_errno(errno));
    }
  }
}

Result<std::size_t, IoError> FrameInput::read_up_to(char* dst, std::size_t size) {
  if (!fd_ || !buffer_) {
    return unexpected(IoError::from_errno(EBADF));
  }
  std::size_t got = 0;
  while (got < size) {
    if (begin_ < end_) {
      std::size_t take = std::min(size - got, end_ - begin_);
      std::memcpy(dst + got, buffer_.get() + begin_, take);
      begin_ += take;
      got += take;
      continue;
    }
    if (size - got >= kFrameReadBuffer) {
      // Large reads bypass the buffer.
      auto n = read_some(dst + got, size - got);
      if (!n) {
        return unexpected(std::move(n).error());
      }
      if (*n == 0) {
        break;
      }
      got += *n;
      continue;
    }
    auto n = read_some(buffer_.get(), kFrameReadBuffer);
    if (!n) {
      return unexpected(std::move(n).error());
    }
    if (*n == 0) {
      break;
    }
    begin_ = 0;
    end_ = *n;
  }
  return got;
}

WorkerError worker_error_from_json(const JsonError& error) {
  return WorkerError::protocol(error.text());
}

Result<std::optional<std::string>, WorkerError> read_frame_body(FrameInput& input) {
  return event_body(next_event(input));
}

Result<JsonValue, WorkerError> parse_frame_body(std::string_view body) {
  auto value = parse_json(body);
  if (!value) {
    return unexpected(worker_error_from_json(value.error()));
  }
  return std::move(*value);
}

namespace {

// A received body (or end of stream) parsed as JSON; a read failure passes through.
Result<std::optional<JsonValue>, WorkerError> parse_received_body(
    Result<std::optional<std::string>, WorkerError> body) {
  if (!body) {
    return unexpected(std::move(body).error());
  }
  if (!*body) {
    return std::optional<JsonValue>();
  }
  auto value = parse_frame_body(**body);
  if (!value) {
    return unexpected(std::move(value).error());
  }
  return std::optional<JsonValue>(std::move(*value));
}

}  // namespace

Result<std::optional<JsonValue>, WorkerError> read_frame(FrameInput& input) {
  return parse_received_body(read_frame_body(input));
}

ReaderEvent ReaderEvent::frame(std::string body) {
  ReaderEvent e;
  e.kind = Kind::Frame;
  e.body = std::move(body);
  return e;
}

ReaderEvent ReaderEvent::eof() { return ReaderEvent{}; }

ReaderEvent ReaderEvent::failed(IoError error) {
  ReaderEvent e;
  e.kind = Kind::Failed;
  e.error = std::move(error);
  return e;
}

FrameReader::~FrameReader() { reset(); }

FrameReader::FrameReader(FrameReader&& other) noexcept
    : events(std::move(other.events)), lost(other.lost) {}

FrameReader& FrameReader::operator=(FrameReader&& other) noexcept {
  if (this != &other) {
    reset();
    events = std::move(other.events);
    lost = other.lost;
  }
  return *this;
}

void FrameReader::reset() {
  if (events) {
    events->discard();
    events.reset();
  }
}

void frame_reader_loop(FrameInput input, std::shared_ptr<ReaderChannel> events) {
  for (;;) {
    ReaderEvent event = next_event(input);
    const bool last = event.kind != ReaderEvent::Kind::Frame;
    bool delivered = false;
    try {
      delivered = events->push(std::move(event));
    } catch (const std::bad_alloc&) {
      // No room to queue the event: end the stream; the receiver sees the channel closed.
    }
    if (!delivered || last) {
      break;
    }
  }
  // Close the descriptor before the receiver can see the end, then let it drain the channel.
  input = FrameInput();
  events->close();
}

void pipe_frame_reader_loop(UniqueFd stdout_fd, std::shared_ptr<ReaderChannel> events) {
  frame_reader_loop(FrameInput(std::move(stdout_fd), FrameInput::Transport::Pipe),
                    std::move(events));
}

void socket_frame_reader_loop(UniqueFd socket, std::shared_ptr<ReaderChannel> events) {
  frame_reader_loop(FrameInput(std::move(socket), FrameInput::Transport::Socket),
                    std::move(events));
}

Result<FrameReader, WorkerError> spawn_frame_reader(FrameInput input,
                                                    std::string_view thread_name) {
  auto channel = std::make_shared<ReaderChannel>();
  std::string name(thread_name.substr(0, kThreadNameMax));
  try {
    std::thread thread([input = std::move(input), channel, name]() mutable {
      // A failure to name the thread only affects diagnostics.
      (void)::pthread_setname_np(::pthread_self(), name.c_str());
      frame_reader_loop(std::move(input), std::move(channel));
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return unexpected(WorkerError::substrate(
        format("spawn the frame reader: {}", IoError::from_errno(e.code().value()).display())));
  }
  return FrameReader(std::move(channel));
}

Result<std::optional<std::string>, WorkerError> recv_frame_within_budget(
    FrameReader& reader, std::optional<std::chrono::nanoseconds> budget) {
  if (!reader.events) {
    return std::optional<std::string>();
  }
  Popped<ReaderEvent> popped;
  if (budget) {
    popped = reader.events->pop_for(*budget);
  } else {
    auto event = reader.events->pop();
    popped.status = event ? PopStatus::Value : PopStatus::Closed;
    popped.value = std::move(event);
  }
  switch (popped.status) {
    case PopStatus::TimedOut:
      reader.lost = true;
      return unexpected(WorkerError::no_answer(*budget));
    case PopStatus::Closed:
      return std::optional<std::string>();
    case PopStatus::Value:
      break;
  }
  return event_body(std::move(*popped.value));
}

Result<std::optional<std::string>, WorkerError> recv_frame_within_budget(WorkerPipe& pipe) {
  return recv_frame_within_budget(pipe.reader, pipe.budget);
}

Result<std::optional<JsonValue>, WorkerError> recv_json_frame(
    FrameReader& reader, std::optional<std::chrono::nanoseconds> budget) {
  return parse_received_body(recv_frame_within_budget(reader, budget));
}

void drop_worker_pipe(WorkerPipe& pipe) {
  pipe.input.reset();
  pipe.reader.reset();
}

}  // namespace varnoset::core
