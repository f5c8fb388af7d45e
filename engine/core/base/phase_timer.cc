/*
 * Phase timing: each mark measures the time since the previous mark (or since creation) and the
 * time since creation. A timer that is on turns both into one line through timing_line and writes
 * it to its sink.
 */
#include "engine/core/base/phase_timer.h"

#include <cstdlib>
#include <iostream>

#include "engine/core/base/text.h"

namespace varnoset::core {

namespace {

// Whole milliseconds from `from` to `to`; 0 if the clock went backwards.
std::uint64_t elapsed_ms(PhaseTimer::Clock::time_point from, PhaseTimer::Clock::time_point to) {
  // Equal or reversed instants count as zero instead of underflowing the unsigned result.
  if (to <= from) {
    return 0;
  }
  // The cast truncates, so 1.9 ms is printed as 1.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace

bool timing_enabled() { return std::getenv("VARNOSET_TIMING") != nullptr; }

PhaseTimer::PhaseTimer(std::string scope, std::string label)
    : PhaseTimer(std::move(scope), std::move(label), timing_enabled(), std::cerr) {}

PhaseTimer::PhaseTimer(std::string scope, std::string label, bool on, std::ostream& sink)
    : start_(Clock::now()),
      previous_(start_),
      scope_(std::move(scope)),
      label_(std::move(label)),
      on_(on),
      sink_(&sink) {}

void PhaseTimer::mark(std::string_view phase) {
  auto now = Clock::now();
  if (on_) {
    // One write per line, so lines from timers on other threads do not interleave mid-line.
    *sink_ << timing_line(scope_, label_, phase, elapsed_ms(previous_, now),
                          elapsed_ms(start_, now));
    sink_->flush();
  }
  previous_ = now;
}

void timing_mark(PhaseTimer& timer, std::string_view phase) { timer.mark(phase); }

std::string timing_line(std::string_view scope, std::string_view label, std::string_view phase,
                        std::uint64_t since_previous_ms, std::uint64_t since_start_ms) {
  // For scope "collect", label "tree", phase "read", 12 and 40, this gives "collect: timing: tree:
  // read 12ms (at 40ms)" followed by a newline.
  return format("{}: timing: {}: {} {}ms (at {}ms)\n", scope, label, phase, since_previous_ms,
                since_start_ms);
}

}  // namespace varnoset::core
