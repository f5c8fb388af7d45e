#include "engine/daemon_lib/pipeline/daemon_context.h"

#include <cstdlib>

#include "engine/core/base/utf8.h"

namespace varnoset::daemon {
namespace {

// The value of `name` when it is set and valid UTF-8; a value that is not UTF-8 counts as unset.
std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !core::is_valid_utf8(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

std::optional<std::string> non_empty_env(const char* name) {
  auto value = utf8_env(name);
  if (value && value->empty()) {
    return std::nullopt;
  }
  return value;
}

bool env_is_one(const char* name) { return utf8_env(name) == "1"; }

}  // namespace

DaemonConfig daemon_config_from_env(std::string python, std::string shim, std::string root) {
  DaemonConfig config;
  config.python = std::move(python);
  config.shim = std::move(shim);
  config.root = std::move(root);
  config.cache_dir = non_empty_env("VARNOSET_CACHE_DIR");
  config.optimistic = !env_is_one("VARNOSET_FORCE_FORK");
  config.subinterp = env_is_one("VARNOSET_SUBINTERP");
  config.socket = non_empty_env("VARNOSET_SOCKET");
  return config;
}

DaemonContext::DaemonContext(DaemonConfig config) : config_(std::move(config)) {}

DaemonContext::~DaemonContext() {
  // The run worker goes first (its modules file after it), then the warm pool (its parent is waited
  // for), then the cache.
  run_worker.reset();
  run_worker_modules.reset();
  warm_pool.reset();
  collected_items.reset();
}

}  // namespace varnoset::daemon
