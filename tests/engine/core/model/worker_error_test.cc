/*
 * Checks the display text of each WorkerError constructor and the conversion of WorkerError,
 * IoError and plain messages into EngineError. The conversion keeps the text and reports a fixed
 * tag per kind. Several texts build in the role or target name passed in, and an IoError made from
 * errno shows the system's text for that code.
 */
#include "engine/core/model/worker_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace varnoset::core {
namespace {

using namespace std::chrono_literals;

TEST(WorkerErrorTest, DisplayTexts) {
  struct Case {
    const char* name;
    WorkerError error;
    std::string want;
  };
  // The launch text joins the role and the IoError's text, and the warm text shows the raw reply
  // as given.
  const Case cases[] = {
      {"collection", WorkerError::collection("x"), "collection failed: x"},
      {"launch", WorkerError::launch("warm pool parent", IoError::from_errno(ENOENT)),
       "failed to launch the warm pool parent: No such file or directory"},
      {"warm", WorkerError::warm("{\"ready\":\"true\"}"),
       "shim failed to warm: {\"ready\":\"true\"}"},
      {"no ready frame", WorkerError::no_ready_frame("shim"), "shim sent no ready frame"},
      {"exited before ready", WorkerError::exited_before_ready("probe"),
       "the probe exited before it was ready \u2014 the Python traceback above says why"},
      {"closed mid-run", WorkerError::closed_mid_run("shim"), "shim closed mid-run"},
      {"already shut down", WorkerError::already_shut_down("shim"), "shim already shut down"},
      {"lost", WorkerError::lost(), "the worker was lost"},
      {"no answer 70s", WorkerError::no_answer(70000ms),
       "no answer from the worker within 70.0s \u2014 its test overran the deadline and the "
       "in-process timeout "
       "could not interrupt it; the worker is killed and reported lost (VNS-98)"},
      {"protocol", WorkerError::protocol("frame too large"), "frame too large"},
      {"no target", WorkerError::no_target("SubprocessWorker"),
       "SubprocessWorker has no target; call with_target"},
      {"other", WorkerError::other("text"), "text"},
      {"substrate", WorkerError::substrate("worker thread panicked"),
       "execution substrate failed: worker thread panicked"},
      {"io text", WorkerError::io(IoError::from_text("stream did not contain valid UTF-8")),
       "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.want);
  }
}

// no_answer shows seconds to one decimal place, so 1.234567 s shows as 1.2. This differs from the
// whole seconds of NotRunReason::pool_timed_out.
TEST(WorkerErrorTest, NoAnswerShowsOneDecimal) {
  EXPECT_NE(WorkerError::no_answer(1500ms).display().find("within 1.5s "), std::string::npos);
  EXPECT_NE(WorkerError::no_answer(1234567us).display().find("within 1.2s "), std::string::npos);
}

// Tags are checked as literal numbers, so any change to the numbering of kinds shows up here. Each
// source type converts straight into EngineError.
TEST(EngineErrorTest, TagsAndTexts) {
  EngineError message = EngineError::message("plain text");
  EXPECT_EQ(message.tag(), 15);
  EXPECT_EQ(message.display(), "plain text");
  EngineError lost = WorkerError::lost();
  EXPECT_EQ(lost.tag(), 7);
  EXPECT_EQ(lost.display(), "the worker was lost");
  EngineError io = IoError::from_errno(EACCES);
  EXPECT_EQ(io.tag(), 14);
  EXPECT_EQ(io.display(), "Permission denied");
}

}  // namespace
}  // namespace varnoset::core
