// WorkerError is the error of everything that talks to workers (and of the collector's io
// failures); EngineError wraps it beside an io error and a plain message and is what every run
// entry returns. Both have fixed display texts; callers branch on the kind, never on the text.
#pragma once

#include <chrono>
#include <string>
#include <variant>

#include "engine/core/base/io_error.h"

namespace varnoset::core {

class WorkerError {
 public:
  // The order is the variant number EngineError shares.
  enum class Kind {
    Collection,
    Launch,
    Warm,
    NoReadyFrame,
    ExitedBeforeReady,
    ClosedMidRun,
    AlreadyShutDown,
    Lost,
    NoAnswer,
    Protocol,
    NoTarget,
    Other,
    Substrate,
    Io,
  };

  static WorkerError collection(std::string text);
  static WorkerError launch(const char* worker, IoError io);
  static WorkerError warm(std::string text);
  static WorkerError no_ready_frame(const char* worker);
  static WorkerError exited_before_ready(const char* worker);
  static WorkerError closed_mid_run(const char* worker);
  static WorkerError already_shut_down(const char* worker);
  static WorkerError lost();
  static WorkerError no_answer(std::chrono::nanoseconds budget);
  static WorkerError protocol(std::string text);
  static WorkerError no_target(const char* worker);
  static WorkerError other(std::string text);
  static WorkerError substrate(std::string text);
  static WorkerError io(IoError io);

  Kind kind() const { return kind_; }
  // The worker name of Launch, NoReadyFrame, ExitedBeforeReady, ClosedMidRun, AlreadyShutDown,
  // NoTarget.
  const char* worker() const { return worker_; }
  // The text payload of Collection, Warm, Protocol, Other and Substrate.
  const std::string& text() const { return text_; }
  const IoError& io_error() const { return io_; }
  std::chrono::nanoseconds duration() const { return duration_; }

  std::string display() const;

 private:
  explicit WorkerError(Kind kind) : kind_(kind) {}
  // The variants that carry only a text, or only the worker's name.
  static WorkerError with_text(Kind kind, std::string text);
  static WorkerError with_worker(Kind kind, const char* worker);

  Kind kind_;
  const char* worker_ = "";  // a fixed text, never owned
  std::string text_;
  IoError io_;
  std::chrono::nanoseconds duration_{0};
};

std::string fmt_worker_error(const WorkerError& error);

class EngineError {
 public:
  EngineError(WorkerError error) : value_(std::move(error)) {}
  EngineError(IoError error) : value_(std::move(error)) {}
  static EngineError message(std::string text);

  // 0..13: the WorkerError's kind; 14: io; 15: message.
  int tag() const;
  const WorkerError* worker() const { return std::get_if<WorkerError>(&value_); }
  const IoError* io() const { return std::get_if<IoError>(&value_); }
  const std::string* text() const { return std::get_if<std::string>(&value_); }

  std::string display() const;

 private:
  explicit EngineError(std::string text) : value_(std::move(text)) {}
  std::variant<WorkerError, IoError, std::string> value_;
};

std::string fmt_engine_error(const EngineError& error);

}  // namespace varnoset::core
