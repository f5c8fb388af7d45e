// EnvGuard saves environment variables before they are changed and puts them back (each to its
// old value, or removed when it had none) when restored or destroyed. The environment is shared
// by every thread, so it is changed only on the main thread while no lane thread runs.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/base/result.h"
#include "engine/core/model/run_config.h"
#include "engine/core/model/worker_error.h"

namespace varnoset::core {

class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard() { restore(); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  EnvGuard(EnvGuard&& other) noexcept : saved_(std::exchange(other.saved_, {})) {}
  EnvGuard& operator=(EnvGuard&&) = delete;

  // Remembers the current value of `name` (only the first save of a name counts).
  void save(const std::string& name);
  // Saves `name`, then sets it (value absent: removes it). A failing setenv is a broken invariant.
  void set(const std::string& name, const std::optional<std::string>& value);
  // Puts every saved variable back, in the order saved, and forgets them.
  void restore();

  const std::vector<std::pair<std::string, std::optional<std::string>>>& saved() const {
    return saved_;
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline constexpr const char* kKeywordExprVar = "VARNOSET_KEYWORD_EXPR";
inline constexpr const char* kMarkerExprVar = "VARNOSET_MARKER_EXPR";
inline constexpr const char* kStrictMarkersVar = "VARNOSET_STRICT_MARKERS";

// Sets the three selection variables from `selection` for the workers a run starts: a present
// expression is set, an absent one removed, VARNOSET_STRICT_MARKERS is "1" or removed. All three
// are saved in `guard` first. A text holding a NUL byte cannot live in the environment: that is an
// Other error and nothing is changed.
Result<void, WorkerError> set_selection_env(EnvGuard& guard, const PoolSelection& selection);

}  // namespace varnoset::core
