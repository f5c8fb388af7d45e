// The full run's -k prefilter: with a usable keyword expression, the daemon decides from the
// recorded keywords which candidates the expression cannot select (dropped, no result) and which
// are skipped whatever runs (their skips replayed), so neither reaches a worker. Only settled
// records decide anything; everything else is kept for the run.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "engine/core/collect/keyword_expr.h"
#include "engine/core/model/test_result.h"
#include "engine/daemon_lib/state/change_view.h"
#include "engine/daemon_lib/state/state_file.h"

namespace varnoset::daemon {

struct PrefilterOutcome {
  std::vector<std::string> kept;           // candidates left to the run, in candidate order
  std::vector<core::TestResult> replayed;  // skips reproduced from records, in order
  std::size_t decided = 0;                 // candidates not kept (dropped plus replayed)
};

PrefilterOutcome keyword_prefilter(const core::KeywordExpr& expr,
                                   const std::vector<std::string>& candidates,
                                   const PersistedState& state, ChangeView& view);

}  // namespace varnoset::daemon
