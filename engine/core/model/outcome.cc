/*
 * Turns an Outcome into its wire name and a wire name back into an Outcome; each name to_text
 * returns parses back to the same value, and any unrecognised name parses as Error.
 */
#include "engine/core/model/outcome.h"

namespace varnoset::core {

std::string_view to_text(Outcome outcome) {
  switch (outcome) {
    case Outcome::Passed:
      return "passed";
    case Outcome::Failed:
      return "failed";
    case Outcome::Skipped:
      return "skipped";
    case Outcome::XFail:
      return "xfail";
    case Outcome::XPass:
      return "xpass";
    case Outcome::Error:
      return "error";
  }
  // Reached only for a value outside the six enumerators, such as an integer cast to Outcome.
  return "error";
}

Outcome outcome_from_str(std::string_view name) {
  if (name == "passed") return Outcome::Passed;
  if (name == "failed") return Outcome::Failed;
  if (name == "skipped") return Outcome::Skipped;
  // The underscore spellings map to the same values, so "x_fail" and "xfail" both give XFail.
  if (name == "xfail" || name == "x_fail") return Outcome::XFail;
  if (name == "xpass" || name == "x_pass") return Outcome::XPass;
  return Outcome::Error;
}

}  // namespace varnoset::core
