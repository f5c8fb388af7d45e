/*
 * Checks the framing between the engine and its workers: each frame is a four-byte little-endian
 * length followed by a body. write_frame, write_json_frame and send_frame write frames. read_frame
 * reads and parses one synchronously from a FrameInput, or spawn_frame_reader starts a thread that
 * pushes ReaderEvents onto a channel. recv_frame_within_budget and recv_json_frame drain that
 * channel, with an optional deadline. The cases cover clean and broken stream ends, bodies that
 * must hold exactly one JSON value, and buffered bytes passing from a synchronous read to the
 * thread. They also cover deadlines that mark a reader lost, pipe and socket transports, and
 * shutting a worker pipe down.
 */
#include "engine/core/protocol/frame.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "engine/core/protocol/messages.h"

namespace varnoset::core {
namespace {

using namespace std::chrono_literals;

// Makes a pipe, recording a test failure if make_pipe returns none.
Pipe pipe_or_die() {
  auto p = make_pipe();
  EXPECT_TRUE(p.has_value());
  return std::move(*p);
}

// Writes every byte or fails the calling test, so cases can send broken or partial frames
// directly.
void write_raw(int fd, std::string_view bytes) {
  ASSERT_TRUE(write_all(fd, bytes.data(), bytes.size()));
}

// Builds a frame by hand, header from frame_header and then the body, so several frames can go out
// in one write or next to raw bytes.
std::string framed(std::string_view body) {
  auto h = frame_header(static_cast<std::uint32_t>(body.size()));
  return std::string(h.data(), h.size()) + std::string(body);
}

// Asks the kernel how many unread bytes wait on the descriptor, which proves that a refused write
// sent nothing, not even a header.
int bytes_waiting(int fd) {
  int n = -1;
  EXPECT_EQ(::ioctl(fd, FIONREAD, &n), 0);
  return n;
}

TEST(FrameTest, HeaderIsLittleEndianLength) {
  struct Case {
    std::uint32_t size;
    std::string want;
  };
  // Least significant byte first: 0x01020304 is written as 04 03 02 01.
  const Case cases[] = {
      {0, std::string("\0\0\0\0", 4)},
      {1, std::string("\x01\0\0\0", 4)},
      {0x01020304, std::string("\x04\x03\x02\x01", 4)},
      {0xFFFFFFFF, std::string("\xFF\xFF\xFF\xFF", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto h = frame_header(c.size);
    EXPECT_EQ(std::string(h.data(), h.size()), c.want);
  }
}

TEST(FrameTest, RoundTripOverAPipe) {
  Pipe p = pipe_or_die();
  // read_frame_body does not parse the body, so an empty body, raw bytes 0 and 0xFF, and a
  // 20000-byte body must all come back unchanged.
  const std::string bodies[] = {"{\"ready\":true}", "", std::string(20000, 'x'),
                                std::string("\0\xff", 2), "[1]"};
  std::thread writer([&p, &bodies] {
    for (const auto& b : bodies) {
      EXPECT_TRUE(write_frame(p.write.get(), b));
    }
    // Closing the write end after the last frame is what lets the final read report a clean end.
    p.write.reset();
  });
  FrameInput in(std::move(p.read));
  for (const auto& b : bodies) {
    auto got = read_frame_body(in);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, b);
  }
  writer.join();
  // At end of stream the result holds an empty optional rather than an error.
  auto end = read_frame_body(in);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST(FrameTest, WriteJsonFrameIsCompact) {
  Pipe p = pipe_or_die();
  nlohmann::json v = {{"node_id", "t.py::a"}, {"n", 1}};
  ASSERT_TRUE(write_json_frame(p.write.get(), v));
  p.write.reset();
  FrameInput in(std::move(p.read));
  auto got = read_frame_body(in);
  ASSERT_TRUE(got.has_value() && got->has_value());
  // The output has no spaces, and keys come in nlohmann::json's sorted object order, so "n"
  // precedes "node_id".
  EXPECT_EQ(**got, "{\"n\":1,\"node_id\":\"t.py::a\"}");
}

TEST(FrameTest, UnserialisableValueWritesNothing) {
  Pipe p = pipe_or_die();
  // A string the serialiser refuses to dump must give a Protocol error with nothing written to the
  // pipe.
  nlohmann::json v = std::string("\xff\xfe");
  auto r = write_json_frame(p.write.get(), v);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), WorkerError::Kind::Protocol);
  EXPECT_EQ(bytes_waiting(p.read.get()), 0);
}

TEST(FrameTest, BodyOf4GiBIsRefusedBeforeWriting) {
  // Address space for the body without committing memory: the writer must refuse it unread.
  const std::size_t size = std::size_t{1} << 32;
  void* area = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  Pipe p = pipe_or_die();
  auto r = write_frame(p.write.get(), std::string_view(static_cast<const char*>(area), size));
  ::munmap(area, size);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), WorkerError::Kind::Protocol);
  EXPECT_EQ(r.error().display(), "frame too large");
  EXPECT_EQ(bytes_waiting(p.read.get()), 0);
}

TEST(FrameTest, StreamEndsInsideTheLengthOrTheBody) {
  struct Case {
    const char* name;
    std::string bytes;
    bool clean_end;
  };
  // A stream that ends before a whole header has arrived counts as a clean end, just like an empty
  // one. Ending inside a body is an Io error, including a body whose announced length far exceeds
  // what was sent.
  const Case cases[] = {
      {"nothing", "", true},
      {"one length byte", std::string("\x05", 1), true},
      {"two length bytes", std::string("\x05\0", 2), true},
      {"three length bytes", std::string("\x05\0\0", 3), true},
      {"inside the body", std::string("\x05\0\0\0ab", 6), false},
      {"huge announced length", std::string("\xff\xff\xff\xff", 4) + "short", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Synchronous reader.
    {
      Pipe p = pipe_or_die();
      write_raw(p.write.get(), c.bytes);
      p.write.reset();
      FrameInput in(std::move(p.read));
      auto got = read_frame(in);
      if (c.clean_end) {
        ASSERT_TRUE(got.has_value());
        EXPECT_FALSE(got->has_value());
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), WorkerError::Kind::Io);
        EXPECT_EQ(got.error().display(), "failed to fill whole buffer");
      }
    }
    // Reader thread.
    {
      Pipe p = pipe_or_die();
      write_raw(p.write.get(), c.bytes);
      p.write.reset();
      // The thread reports the same outcome as a single Eof or Failed event and then closes its
      // channel.
      auto reader = spawn_frame_reader(FrameInput(std::move(p.read)), kReaderThreadName);
      ASSERT_TRUE(reader.has_value());
      auto first = reader->events->pop();
      ASSERT_TRUE(first.has_value());
      EXPECT_EQ(first->kind, c.clean_end ? ReaderEvent::Kind::Eof : ReaderEvent::Kind::Failed);
      if (!c.clean_end) {
        EXPECT_EQ(first->error.display(), "failed to fill whole buffer");
      }
      EXPECT_FALSE(reader->events->pop().has_value());  // closed after the last event
    }
  }
}

TEST(FrameTest, BodiesMustHoldExactlyOneJsonValue) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  // Whitespace after the value is allowed. An empty body, a second value or trailing text is a
  // Protocol error whose text gives a line and column.
  const Case cases[] = {
      {"object", "{\"a\":1}", true},     {"trailing whitespace", "{\"a\":1} \n\t\r ", true},
      {"empty body", "", false},         {"two values", "{}{}", false},
      {"garbage after", "[1] x", false}, {"not json", "hello", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p = pipe_or_die();
    write_raw(p.write.get(), framed(c.body));
    p.write.reset();
    FrameInput in(std::move(p.read));
    auto got = read_frame(in);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_TRUE(got->has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), WorkerError::Kind::Protocol);
      EXPECT_NE(got.error().display().find(" at line 1 column "), std::string::npos)
          << got.error().display();
    }
  }
}

TEST(FrameTest, ReadFailureIsAnIoError) {
  Pipe p = pipe_or_die();
  FrameInput wrong_end(std::move(p.write));  // reading a write end fails with EBADF
  auto got = read_frame(wrong_end);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), WorkerError::Kind::Io);
  EXPECT_EQ(got.error().display(), "Bad file descriptor");
}

TEST(FrameTest, BufferedBytesFollowTheInputToTheReaderThread) {
  // The handshake reads one frame synchronously, then hands the input to a reader thread; the
  // frames that arrived in the same read must not be lost.
  Pipe p = pipe_or_die();
  // All three frames go out in one write, so the first read_frame may pull the later two into the
  // input's buffer; they must follow it into the thread.
  write_raw(p.write.get(), framed("{\"ready\":true}") + framed("[1]") + framed("[2]"));
  FrameInput in(std::move(p.read));
  auto ready = read_frame(in);
  ASSERT_TRUE(ready.has_value() && ready->has_value());
  auto reader = spawn_frame_reader(std::move(in), kReaderThreadName);
  ASSERT_TRUE(reader.has_value());
  for (const char* want : {"[1]", "[2]"}) {
    // A nullopt budget waits without a deadline.
    auto got = recv_frame_within_budget(*reader, std::nullopt);
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, want);
  }
  // Closing the writer after the queued frames turns the next receive into a clean end.
  p.write.reset();
  auto end = recv_frame_within_budget(*reader, std::nullopt);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST(FrameTest, BudgetedReceiveTimesOutAndMarksLost) {
  Pipe out = pipe_or_die();
  auto reader = spawn_frame_reader(FrameInput(std::move(out.read)), kReaderThreadName);
  ASSERT_TRUE(reader.has_value());
  EXPECT_FALSE(reader->lost);
  // After 20 ms with no frame, the call returns NoAnswer carrying the budget and sets lost, while
  // the reader thread keeps running.
  auto got = recv_frame_within_budget(*reader, 20ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), WorkerError::Kind::NoAnswer);
  EXPECT_EQ(got.error().duration(), 20ms);
  EXPECT_TRUE(reader->lost);
  // A frame arriving after the deadline stays queued; the flag stays set.
  write_raw(out.write.get(), framed("late"));
  auto late = recv_frame_within_budget(*reader, std::nullopt);
  ASSERT_TRUE(late.has_value() && late->has_value());
  EXPECT_EQ(**late, "late");
  EXPECT_TRUE(reader->lost);
}

TEST(FrameTest, NoAnswerTextGivesTheBudgetInSeconds) {
  Pipe out = pipe_or_die();
  auto reader = spawn_frame_reader(FrameInput(std::move(out.read)), kReaderThreadName);
  ASSERT_TRUE(reader.has_value());
  auto got = recv_frame_within_budget(*reader, 1ms);
  ASSERT_FALSE(got.has_value());
  // With one decimal place, a 1 ms budget reads as 0.0 s.
  EXPECT_NE(got.error().display().find("within 0.0s \u2014"), std::string::npos);
}

TEST(FrameTest, HugeBudgetWaitsInsteadOfTimingOut) {
  Pipe out = pipe_or_die();
  auto reader = spawn_frame_reader(FrameInput(std::move(out.read)), kReaderThreadName);
  ASSERT_TRUE(reader.has_value());
  std::thread writer([&out] {
    write_raw(out.write.get(), framed("{}"));
    out.write.reset();
  });
  // The largest millisecond count is a budget whose deadline is never reached. The frame and the
  // end must both arrive, with lost still false, rather than failing at once with a timeout.
  auto budget = duration_from_ms(std::numeric_limits<std::uint64_t>::max());
  auto got = recv_frame_within_budget(*reader, budget);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  ASSERT_TRUE(got->has_value());
  auto end = recv_frame_within_budget(*reader, budget);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  EXPECT_FALSE(reader->lost);
  writer.join();
}

TEST(FrameTest, EndOfStreamRepeatsAndFailureIsIo) {
  Pipe out = pipe_or_die();
  WorkerPipe pipe;
  auto reader = spawn_frame_reader(FrameInput(std::move(out.read)), kReaderThreadName);
  ASSERT_TRUE(reader.has_value());
  pipe.reader = std::move(*reader);
  pipe.budget = 10s;
  // After one good frame comes a header announcing 9 bytes followed by a single byte, so the body
  // is cut short.
  write_raw(out.write.get(), framed("[true]") + std::string("\x09\0\0\0{", 5));
  out.write.reset();
  auto first = recv_json_frame(pipe.reader, pipe.budget);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_TRUE((*first)->is_array());
  auto died = recv_frame_within_budget(pipe);
  ASSERT_FALSE(died.has_value());
  EXPECT_EQ(died.error().kind(), WorkerError::Kind::Io);
  // The failure is reported once. Every receive after it returns a clean end, and the reader is
  // not marked lost.
  for (int i = 0; i < 3; ++i) {
    auto again = recv_frame_within_budget(pipe);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
  }
  EXPECT_FALSE(pipe.reader.lost);
}

TEST(FrameTest, SocketTransport) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd engine(fds[0]);
  UniqueFd worker(fds[1]);
  auto reader = spawn_frame_reader(FrameInput(std::move(engine), FrameInput::Transport::Socket),
                                   kReaderThreadName);
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(send_frame(worker.get(), "{\"ready\":true,\"pid\":7}"));
  auto got = recv_json_frame(*reader, 10s);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->find("pid")->unsigned_integer, 7u);
  ::shutdown(worker.get(), SHUT_WR);
  auto end = recv_json_frame(*reader, 10s);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST(FrameTest, ASocketPeerThatClosesWithOurRequestUnreadEndsTheStream) {
  // The engine writes a request ahead of the answer it waits for; the worker writes its answer,
  // or half of one, and ends without reading that request. Its frames are read, then the stream
  // ends as if it had read everything (a reset, not a read failure).
  struct Case {
    const char* name;
    std::string bytes;  // what the worker wrote before it ended
    bool clean_end;
  };
  const Case cases[] = {
      {"a whole answer", framed(R"({"outcome":"passed"})"), true},
      {"nothing", "", true},
      {"inside a frame", std::string("\x05\0\0\0ab", 6), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd engine(fds[0]);
    UniqueFd worker(fds[1]);
    // This request stays unread in the worker's receive buffer when the worker closes, so the
    // engine's read can see a reset rather than a plain end of file.
    ASSERT_TRUE(send_frame(engine.get(), R"({"node_id":"t.py::next"})"));
    write_raw(worker.get(), c.bytes);
    auto reader = spawn_frame_reader(FrameInput(std::move(engine), FrameInput::Transport::Socket),
                                     kReaderThreadName);
    ASSERT_TRUE(reader.has_value());
    worker.reset();
    // A whole answer must still be delivered before the end; with nothing written, only the end is
    // expected.
    if (!c.bytes.empty() && c.clean_end) {
      auto got = recv_json_frame(*reader, 10s);
      ASSERT_TRUE(got.has_value()) << got.error().display();
      ASSERT_TRUE(got->has_value());
    }
    auto end = recv_json_frame(*reader, 10s);
    if (c.clean_end) {
      ASSERT_TRUE(end.has_value()) << end.error().display();
      EXPECT_FALSE(end->has_value());
    } else {
      ASSERT_FALSE(end.has_value());
      EXPECT_EQ(end.error().display(), "failed to fill whole buffer");
    }
  }
}

TEST(FrameTest, LoopDeliversFramesThenEndAndClosesTheChannel) {
  Pipe p = pipe_or_die();
  write_raw(p.write.get(), framed("a") + framed("bc"));
  p.write.reset();
  auto events = std::make_shared<ReaderChannel>();
  // Called directly, the loop a reader thread runs returns after the end and leaves the channel
  // closed, with its frames and then an Eof queued so they can be counted.
  pipe_frame_reader_loop(std::move(p.read), events);  // runs to the end on this thread
  EXPECT_TRUE(events->is_closed());
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ(events->pop()->body, "a");
  EXPECT_EQ(events->pop()->body, "bc");
  EXPECT_EQ(events->pop()->kind, ReaderEvent::Kind::Eof);
}

TEST(FrameTest, ReaderThreadIsNamedWithinFifteenBytes) {
  Pipe out = pipe_or_die();
  auto reader = spawn_frame_reader(FrameInput(std::move(out.read)), kSubinterpReaderThreadName);
  ASSERT_TRUE(reader.has_value());
  bool found = false;
  auto deadline = SteadyClock::now() + 10s;
  // Linux limits thread names to 15 bytes, and "varnoset-subint" is exactly 15. The loop retries
  // for up to 10 s in case the name is not yet set when spawn returns.
  while (!found && SteadyClock::now() < deadline) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      found = found || name == "varnoset-subint";
    }
    if (!found) {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_TRUE(found);
}

TEST(FrameTest, DroppingThePipeClosesInputAndStopsTheReader) {
  Pipe in = pipe_or_die();
  Pipe out = pipe_or_die();
  WorkerPipe pipe;
  pipe.input = std::move(in.write);
  auto reader = spawn_frame_reader(FrameInput(std::move(out.read)), kReaderThreadName);
  ASSERT_TRUE(reader.has_value());
  pipe.reader = std::move(*reader);
  // Dropping the pipe closes the worker's input end and clears that handle at once.
  drop_worker_pipe(pipe);
  EXPECT_FALSE(pipe.input);
  // The worker sees end of input at once.
  char c;
  // A read returning 0 is end of file, so the worker's side sees its input closed.
  EXPECT_EQ(::read(in.read.get(), &c, 1), 0);
  // The reader thread stops at its next delivery and closes its end of the worker's stdout.
  write_raw(out.write.get(), framed("{}"));
  pollfd pfd{out.write.get(), 0, 0};
  bool closed = false;
  auto deadline = SteadyClock::now() + 10s;
  while (!closed && SteadyClock::now() < deadline) {
    // Once the reader closes the read end, the write end of the pipe reports POLLERR because
    // nothing is left to read from it.
    closed = ::poll(&pfd, 1, 10) == 1 && (pfd.revents & POLLERR) != 0;
  }
  EXPECT_TRUE(closed);
  // After the drop, a receive returns a clean end rather than the frame that woke the reader.
  auto after = recv_frame_within_budget(pipe);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

}  // namespace
}  // namespace varnoset::core
