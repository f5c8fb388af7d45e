// PhaseTimer: times the phases of one piece of work. Each mark names the phase that just ended
// and, when VARNOSET_TIMING is present in the environment (read once, at creation), prints
// "{scope}: timing: {label}: {phase} {ms}ms (at {ms}ms)" on stderr. A timer belongs to the thread
// that created it.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace varnoset::core {

class PhaseTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // On when VARNOSET_TIMING is present, whatever its value (the empty text too).
  PhaseTimer(std::string scope, std::string label);
  // An explicit switch and sink, for callers that decide themselves (and for tests).
  PhaseTimer(std::string scope, std::string label, bool on, std::ostream& sink);

  // Ends the current phase: prints its line when on, and in every case starts the next interval,
  // so no printed interval spans an earlier mark.
  void mark(std::string_view phase);

  bool on() const { return on_; }
  const std::string& scope() const { return scope_; }
  const std::string& label() const { return label_; }

 private:
  Clock::time_point start_;
  Clock::time_point previous_;
  std::string scope_;
  std::string label_;
  bool on_ = false;
  std::ostream* sink_;
};

// The free form of PhaseTimer::mark.
void timing_mark(PhaseTimer& timer, std::string_view phase);

// One timing line, newline included.
std::string timing_line(std::string_view scope, std::string_view label, std::string_view phase,
                        std::uint64_t since_previous_ms, std::uint64_t since_start_ms);

// Whether VARNOSET_TIMING is present in the environment.
bool timing_enabled();

}  // namespace varnoset::core
