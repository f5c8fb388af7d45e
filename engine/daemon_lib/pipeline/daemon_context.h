// DaemonContext: the daemon's configuration, read once at start, and the slots that live across
// requests: the warm pool parent, the persistent run worker, the cached collection and the state.
// One per process, owned by daemon_main and lent to one command at a time on the main thread.
// Destroying it closes the run worker, then shuts the warm pool down, waiting for every process it
// held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/model/node_id.h"
#include "engine/core/sys/temp_file_guard.h"
#include "engine/core/workers/pipe_worker.h"
#include "engine/core/workers/warm_pool.h"
#include "engine/daemon_lib/state/state_memo.h"

namespace varnoset::daemon {

// The fixed part of the context.
struct DaemonConfig {
  std::string python;  // the interpreter found at start
  std::string shim;    // the worker script found at start
  std::string root;    // the project root argument, unchanged (not canonicalised)
  // VARNOSET_CACHE_DIR when set, UTF-8 and not empty: the outcome cache directory.
  std::optional<std::string> cache_dir;
  // VARNOSET_SOCKET when set, UTF-8 and not empty: the socket `serve` binds instead of the derived
  // one.
  std::optional<std::string> socket;
  // False only when VARNOSET_FORCE_FORK is exactly "1": run restorable tests without forking.
  bool optimistic = true;
  // True only when VARNOSET_SUBINTERP is exactly "1": the full run sends safe modules to the
  // sub-interpreter pool.
  bool subinterp = false;
};

// Reads VARNOSET_CACHE_DIR, VARNOSET_FORCE_FORK, VARNOSET_SUBINTERP and VARNOSET_SOCKET.
DaemonConfig daemon_config_from_env(std::string python, std::string shim, std::string root);

class DaemonContext {
 public:
  explicit DaemonContext(DaemonConfig config);
  ~DaemonContext();
  DaemonContext(const DaemonContext&) = delete;
  DaemonContext& operator=(const DaemonContext&) = delete;

  const std::string& python() const { return config_.python; }
  const std::string& shim() const { return config_.shim; }
  const std::string& root() const { return config_.root; }
  const std::optional<std::string>& cache_dir() const { return config_.cache_dir; }
  const std::optional<std::string>& socket() const { return config_.socket; }
  bool optimistic() const { return config_.optimistic; }
  bool subinterp() const { return config_.subinterp; }
  const DaemonConfig& config() const { return config_; }

  // ---- Slots, filled by requests ----

  // The warm pool parent kept between runs; lent to one run at a time by run_items.
  std::unique_ptr<core::WarmPool> warm_pool;
  // Tree fingerprint of the source tree the warm pool was started for.
  std::optional<std::uint64_t> warm_pool_fingerprint;
  // The persistent worker serving `run` and `recycle` requests; started and replaced by the
  // request handler.
  std::optional<core::ProcessWorker> run_worker;
  // The modules file the run worker was started with, kept while it lives: a worker that starts
  // over after a source change reads it again.
  std::optional<core::TempFileGuard> run_worker_modules;
  // The cached collection of collect_items_cached and the tree fingerprint it belongs to
  // (meaningful only while a list is cached).
  std::uint64_t collection_fingerprint = 0;
  std::optional<std::vector<core::CollectedItem>> collected_items;
  // The state file as this process last read or wrote it, so that a run parses it only after
  // someone else replaced it.
  StateMemo state_memo;

 private:
  DaemonConfig config_;
};

}  // namespace varnoset::daemon
