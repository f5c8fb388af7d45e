#include "engine/core/model/run_config.h"

namespace varnoset::core {

std::string_view to_text(Strategy strategy) {
  switch (strategy) {
    case Strategy::Fork:
      return "fork";
    case Strategy::Subinterp:
      return "subinterp";
    case Strategy::Subprocess:
      return "subprocess";
  }
  return "fork";
}

std::optional<Strategy> parse_strategy(std::string_view text) {
  if (text == "fork") return Strategy::Fork;
  if (text == "subinterp") return Strategy::Subinterp;
  if (text == "subprocess") return Strategy::Subprocess;
  return std::nullopt;
}

std::string_view to_text(SchedulerKind kind) {
  return kind == SchedulerKind::Locality ? "locality" : "round-robin";
}

std::optional<SchedulerKind> parse_scheduler_kind(std::string_view text) {
  if (text == "locality") return SchedulerKind::Locality;
  if (text == "round-robin") return SchedulerKind::RoundRobin;
  return std::nullopt;
}

}  // namespace varnoset::core
