// Outcome: how one test ended. The wire names live here, next to the enum.
#pragma once

#include <string_view>

namespace varnoset::core {

enum class Outcome { Passed, Failed, Skipped, XFail, XPass, Error };

// "passed", "failed", "skipped", "xfail", "xpass", "error".
std::string_view to_text(Outcome outcome);

// Never fails: "x_fail"/"x_pass" are accepted, and any unknown name (the empty text too) is Error.
Outcome outcome_from_str(std::string_view name);

}  // namespace varnoset::core
