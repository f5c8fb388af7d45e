/*
 * Supplies the process-wide RunEngine. python_run_engine hands out one PythonRunEngine, whose
 * run_items forwards to daemon::run_items and whose python_version asks python_version_word. Both
 * sub-interpreter entry points return an error saying the tier is unavailable, without using their
 * arguments.
 */
#include "engine/daemon_lib/run_engine.h"

#include "engine/daemon_lib/python_version.h"
#include "engine/daemon_lib/run_items.h"

namespace varnoset::daemon {
namespace {

class PythonRunEngine final : public RunEngine {
 public:
  Result<std::vector<core::TestResult>, core::EngineError> run_items(DaemonContext& context,
                                                                    RunItemsRequest request) override {
    return daemon::run_items(context, std::move(request));
  }

  std::string python_version(const std::string& python) override { return python_version_word(python); }

  Result<std::set<std::string>, std::string> probe_module_safety(SafeModuleMap& map, const DaemonContext& context,
                                                                 const std::vector<std::string>& modules) override {
    (void)map;
    (void)context;
    (void)modules;
    return unexpected(std::string("the sub-interpreter tier is not available in this build"));
  }

  Result<std::vector<core::TestResult>, core::EngineError> run_subinterp_batch(
      const DaemonContext& context, std::vector<core::CollectedItem> items) override {
    (void)context;
    (void)items;
    return unexpected(core::EngineError::message("the sub-interpreter tier is not available in this build"));
  }
};

}  // namespace

RunEngine& python_run_engine() {
  // Built on the first call; C++ guarantees this initialisation runs once even with concurrent
  // callers, so every caller shares the same engine.
  static PythonRunEngine engine;
  return engine;
}

}  // namespace varnoset::daemon
