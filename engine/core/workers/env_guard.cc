/*
 * Records each variable's value from before the guard first touched it, and restore writes those
 * values back. set_selection_env uses a guard to hand the -k and -m selection to workers through
 * three variables. A setenv or unsetenv that fails trips a check rather than returning an error.
 */
#include "engine/core/workers/env_guard.h"

#include <algorithm>
#include <cstdlib>

#include "engine/core/base/check.h"

namespace varnoset::core {
namespace {

void put_env(const std::string& name, const std::optional<std::string>& value) {
  const int rc = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  VARNOSET_CHECK(rc == 0, "failed to set an environment variable");
}

bool holds_nul(const std::optional<std::string>& text) {
  return text && text->find('\0') != std::string::npos;
}

}  // namespace

// Later saves of a name are ignored, so a variable set twice is restored to its value before the
// first set, not to the one in between.
void EnvGuard::save(const std::string& name) {
  const bool known = std::any_of(saved_.begin(), saved_.end(),
                                 [&](const auto& entry) { return entry.first == name; });
  if (known) {
    return;
  }
  const char* old = std::getenv(name.c_str());
  // getenv's pointer can be invalidated by a later setenv, so the old value is copied into a
  // string now.
  saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
}

void EnvGuard::set(const std::string& name, const std::optional<std::string>& value) {
  save(name);
  put_env(name, value);
}

void EnvGuard::restore() {
  for (const auto& [name, value] : saved_) {
    put_env(name, value);
  }
  saved_.clear();
}

Result<void, WorkerError> set_selection_env(EnvGuard& guard, const PoolSelection& selection) {
  // Both expressions are checked before anything is saved or set, so a rejected selection leaves
  // the environment untouched.
  if (holds_nul(selection.keyword) || holds_nul(selection.marker)) {
    return unexpected(
        WorkerError::other("a -k or -m expression holding a NUL byte cannot be passed to workers"));
  }
  guard.save(kKeywordExprVar);
  guard.save(kMarkerExprVar);
  guard.save(kStrictMarkersVar);
  guard.set(kKeywordExprVar, selection.keyword);
  guard.set(kMarkerExprVar, selection.marker);
  // A false strict_markers removes the variable rather than setting it to "0".
  guard.set(kStrictMarkersVar,
            selection.strict_markers ? std::optional<std::string>("1") : std::nullopt);
  return {};
}

}  // namespace varnoset::core
