/*
 * Shows the execution tier and scheduler kind as fixed names and parses names typed by users. Both
 * parsers first normalise the text with strip_separators, so case and separators never decide a
 * match, and each returns nullopt for any name they do not list. Each name to_text returns parses
 * back to its own value.
 */
#include "engine/core/model/run_config.h"

namespace varnoset::core {
namespace {

// ASCII letters lower-cased, every "-" and "_" removed: "Sub-Interp" and "SUB_PROCESS" name the
// same tiers as "subinterp" and "subprocess".
std::string strip_separators(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '-' || c == '_') {
      continue;
    }
    // Only A to Z are lowered; other bytes, including non-ASCII ones, are kept as they are.
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

}  // namespace

std::string_view to_text(Strategy strategy) {
  switch (strategy) {
    case Strategy::Fork:
      return "fork";
    case Strategy::Subinterp:
      return "subinterp";
    case Strategy::Subprocess:
      return "subprocess";
  }
  // Reached only for a value outside the three enumerators.
  return "fork";
}

std::optional<Strategy> parse_strategy(std::string_view text) {
  const std::string name = strip_separators(text);
  if (name == "fork") {
    return Strategy::Fork;
  }
  // "Sub_Interpreter" and "SI" also land here once normalised.
  if (name == "si" || name == "subinterp" || name == "subinterpreter") {
    return Strategy::Subinterp;
  }
  if (name == "nofork" || name == "subprocess") {
    return Strategy::Subprocess;
  }
  return std::nullopt;
}

std::string_view to_text(SchedulerKind kind) {
  // Any value other than Locality is shown as "round-robin".
  return kind == SchedulerKind::Locality ? "locality" : "round-robin";
}

std::optional<SchedulerKind> parse_scheduler_kind(std::string_view text) {
  const std::string name = strip_separators(text);
  if (name == "locality") {
    return SchedulerKind::Locality;
  }
  // "round-robin" normalises to "roundrobin", so to_text's own output is read back here.
  if (name == "rr" || name == "roundrobin") {
    return SchedulerKind::RoundRobin;
  }
  return std::nullopt;
}

}  // namespace varnoset::core
