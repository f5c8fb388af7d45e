// ChangeView answers, for one plan, whether a recorded outcome still holds. A record is settled
// when the environment is the one the outcomes were taken under, it names its dependencies, every
// one is an input the state tracks, none of them changed, and no configuration file over its test
// file changed. Anything else runs again: replay never shows an outcome a change could have
// altered.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "engine/daemon_lib/state/config_watch.h"
#include "engine/daemon_lib/state/state_file.h"

namespace varnoset::daemon {

class ChangeView {
 public:
  // `state` and `changed` must outlive the view. With `environment_changed` no record is settled.
  ChangeView(const std::filesystem::path& root, const PersistedState& state,
             const std::set<std::string>& changed, bool environment_changed = false);

  // True when the record stored under `key` still holds.
  bool settled(std::string_view key, const TestRecord& record);

 private:
  const PersistedState& state_;
  const std::set<std::string>& changed_;
  ConfigChanges config_;
  bool environment_changed_;
};

}  // namespace varnoset::daemon
