#include "engine/daemon_lib/state/change_view.h"

#include "engine/core/model/node_id.h"

namespace varnoset::daemon {

ChangeView::ChangeView(const std::filesystem::path& root, const PersistedState& state,
                       const std::set<std::string>& changed, bool environment_changed)
    : state_(state),
      changed_(changed),
      config_(root, state, changed),
      environment_changed_(environment_changed) {}

bool ChangeView::settled(std::string_view key, const TestRecord& record) {
  // A record without dependencies says nothing about what could change its outcome, and a
  // dependency the files map does not track can change unseen (an input nobody can see is never
  // tracked).
  if (environment_changed_ || record.deps.empty()) {
    return false;
  }
  for (const auto& dep : record.deps) {
    if (!state_.files.contains(dep) || changed_.contains(dep)) {
      return false;
    }
  }
  return !config_.affects(core::node_id_file_part(key));
}

}  // namespace varnoset::daemon
