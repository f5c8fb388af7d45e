/*
 * Builds worker errors, each holding its kind plus only the payload its display text needs: text,
 * a worker name, an io error or a budget. display composes the fixed message for each kind.
 * EngineError holds exactly one of a WorkerError, an IoError or a plain message. Its tag numbers
 * them in one range, with worker kinds first and in enum order, and its display forwards to
 * whichever one it holds.
 */
#include "engine/core/model/worker_error.h"

#include "engine/core/base/text.h"

namespace varnoset::core {

WorkerError WorkerError::with_text(Kind kind, std::string text) {
  WorkerError e(kind);
  e.text_ = std::move(text);
  return e;
}
// Only the pointer is stored, so the worker name must outlive the error.
WorkerError WorkerError::with_worker(Kind kind, const char* worker) {
  WorkerError e(kind);
  e.worker_ = worker;
  return e;
}
WorkerError WorkerError::collection(std::string text) {
  return with_text(Kind::Collection, std::move(text));
}
// Launch is the one kind that carries both a worker name and an io error.
WorkerError WorkerError::launch(const char* worker, IoError io) {
  WorkerError e(Kind::Launch);
  e.worker_ = worker;
  e.io_ = std::move(io);
  return e;
}
WorkerError WorkerError::warm(std::string text) { return with_text(Kind::Warm, std::move(text)); }
WorkerError WorkerError::no_ready_frame(const char* worker) {
  return with_worker(Kind::NoReadyFrame, worker);
}
WorkerError WorkerError::exited_before_ready(const char* worker) {
  return with_worker(Kind::ExitedBeforeReady, worker);
}
WorkerError WorkerError::closed_mid_run(const char* worker) {
  return with_worker(Kind::ClosedMidRun, worker);
}
WorkerError WorkerError::already_shut_down(const char* worker) {
  return with_worker(Kind::AlreadyShutDown, worker);
}
WorkerError WorkerError::lost() { return WorkerError(Kind::Lost); }
// The budget is kept so display can state how long the wait was.
WorkerError WorkerError::no_answer(std::chrono::nanoseconds budget) {
  WorkerError e(Kind::NoAnswer);
  e.duration_ = budget;
  return e;
}
WorkerError WorkerError::protocol(std::string text) {
  return with_text(Kind::Protocol, std::move(text));
}
WorkerError WorkerError::no_target(const char* worker) {
  return with_worker(Kind::NoTarget, worker);
}
WorkerError WorkerError::other(std::string text) { return with_text(Kind::Other, std::move(text)); }
WorkerError WorkerError::substrate(std::string text) {
  return with_text(Kind::Substrate, std::move(text));
}
WorkerError WorkerError::io(IoError io) {
  WorkerError e(Kind::Io);
  e.io_ = std::move(io);
  return e;
}

std::string WorkerError::display() const {
  switch (kind_) {
    case Kind::Collection:
      return format("collection failed: {}", text_);
    case Kind::Launch:
      return format("failed to launch the {}: {}", worker_, io_.display());
    case Kind::Warm:
      return format("shim failed to warm: {}", text_);
    case Kind::NoReadyFrame:
      return format("{} sent no ready frame", worker_);
    case Kind::ExitedBeforeReady:
      return format("the {} exited before it was ready \u2014 the Python traceback above says why",
                    worker_);
    case Kind::ClosedMidRun:
      return format("{} closed mid-run", worker_);
    case Kind::AlreadyShutDown:
      return format("{} already shut down", worker_);
    case Kind::Lost:
      return "the worker was lost";
    case Kind::NoAnswer:
      return format(
          "no answer from the worker within {}s \u2014 its test overran the deadline and the "
          "in-process "
          "timeout could not interrupt it; the worker is killed and reported lost (VNS-98)",
          fixed_seconds(duration_, 1));
    // These two kinds show their text unchanged, with no prefix.
    case Kind::Protocol:
    case Kind::Other:
      return text_;
    case Kind::NoTarget:
      return format("{} has no target; call with_target", worker_);
    case Kind::Substrate:
      return format("execution substrate failed: {}", text_);
    case Kind::Io:
      return io_.display();
  }
  // Reached only for a kind outside the enum.
  return text_;
}

// The same text as display, as a free function.
std::string fmt_worker_error(const WorkerError& error) { return error.display(); }

// Goes through the private string constructor, so a message is always built by name and never by
// an implicit conversion.
EngineError EngineError::message(std::string text) { return EngineError(std::move(text)); }

// A wrapped WorkerError gives its kind's number, so NoAnswer gives 8. WorkerError's own Io kind is
// 13, which keeps it apart from a bare IoError.
int EngineError::tag() const {
  if (const auto* w = worker()) {
    return static_cast<int>(w->kind());
  }
  // 14 for an IoError and 15 for a message, since the variant holds one of the three.
  return io() != nullptr ? 14 : 15;
}

std::string EngineError::display() const {
  if (const auto* w = worker()) {
    return w->display();
  }
  if (const auto* e = io()) {
    return e->display();
  }
  // With neither of the other two held, the variant holds the string, so this pointer is not null.
  return *text();
}

std::string fmt_engine_error(const EngineError& error) { return error.display(); }

}  // namespace varnoset::core
