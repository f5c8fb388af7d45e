#include "daemon/request_handler.h"

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "daemon/run_commands.h"
#include "engine/core/base/text.h"
#include "engine/core/model/collection_order.h"
#include "engine/core/run/lane.h"
#include "engine/core/workers/modules_file.h"
#include "engine/core/workers/pipe_worker.h"
#include "engine/core/workers/test_environment.h"
#include "engine/core/workers/warm_pool.h"
#include "engine/core/workers/worker_process.h"
#include "engine/daemon_lib/pipeline/collection_cache.h"
#include "engine/daemon_lib/pipeline/full_run.h"

namespace varnoset::daemon {
namespace {

constexpr std::uint64_t kRunWorkerDeadlineMs = 60000;

RpcResponse error_reply(std::string message) {
  return RpcResponse{RpcResponse::Error{std::move(message)}};
}

RpcResponse error_reply(const core::EngineError& error) { return error_reply(error.display()); }

// The selection reaches the workers through environment variables when no warm pool serves the
// run, and a NUL cannot be stored in one: refuse it here rather than cut the text short or stop on
// a failed setenv.
std::optional<std::string> nul_in_selection(const RpcRequest::RunFull& params) {
  auto has_nul = [](const std::optional<std::string>& text) {
    return text && text->find('\0') != std::string::npos;
  };
  if (has_nul(params.keyword)) {
    return "the keyword expression (-k) contains a NUL character — it cannot be passed to the "
           "workers";
  }
  if (has_nul(params.marker)) {
    return "the marker expression (-m) contains a NUL character — it cannot be passed to the "
           "workers";
  }
  return std::nullopt;
}

RpcResponse health(DaemonContext& context) {
  // The daemon's environment is its workers': a client compares it with its own before it asks
  // for a run, and runs in process when they differ.
  auto env = core::env_fingerprint();
  // Nothing is checked for liveness: a run worker or pool parent that died still counts as warm.
  if (context.run_worker) {
    auto pid = static_cast<std::uint32_t>(context.run_worker->process().pid());
    return RpcResponse{RpcResponse::Healthy{pid, true, std::move(env)}};
  }
  if (context.warm_pool) {
    if (auto pid = context.warm_pool->parent_pid()) {
      return RpcResponse{RpcResponse::Healthy{*pid, true, std::move(env)}};
    }
  }
  return RpcResponse{
      RpcResponse::Healthy{static_cast<std::uint32_t>(::getpid()), false, std::move(env)}};
}

}  // namespace

namespace {

// Starts the run worker on every test file of the collection: it collects them in one pass, as
// pytest does, so that its collection gives the order pytest runs them in (after its fixture
// reordering and the project's hooks) and the tests a conftest's own collector makes.
Result<void, core::EngineError> start_run_worker(DaemonContext& context,
                                                 const std::vector<core::CollectedItem>& all) {
  auto written = core::write_modules_file(core::system_temp_dir(), core::modules_file_text(all));
  if (!written) {
    return unexpected(core::EngineError(core::WorkerError::io(std::move(written).error())));
  }
  context.run_worker_modules.emplace(std::move(*written));
  auto launch = core::worker_launch_new(context.python(), context.shim(), context.root());
  // Tests run in process, put back after each one, unless every test must fork: a fixture wider
  // than a test then lives on from one test to the next, as in pytest's session.
  auto started = core::start_persistent_worker(launch, /*restore=*/context.optimistic(),
                                               context.run_worker_modules->path().string(),
                                               kRunWorkerDeadlineMs);
  if (!started) {
    context.run_worker_modules.reset();
    return unexpected(core::EngineError(std::move(started).error()));
  }
  context.run_worker.emplace(std::move(*started));
  context.run_worker->context().deadline_ms = kRunWorkerDeadlineMs;
  context.run_worker->context().optimistic = context.optimistic();
  return {};
}

}  // namespace

Result<std::vector<RpcResult>, core::EngineError> run_by_node_ids(
    DaemonContext& context, const std::vector<std::string>& node_ids) {
  auto collected = collect_items_cached(context);
  if (!collected) {
    return unexpected(std::move(collected).error());
  }
  if (!context.run_worker) {
    VARNOSET_TRY(start_run_worker(context, *collected));
  }
  std::vector<core::CollectedItem> kept;
  if (node_ids.empty()) {
    kept = std::move(*collected);
  } else {
    std::unordered_set<std::string_view> wanted(node_ids.begin(), node_ids.end());
    for (auto& item : *collected) {
      if (wanted.count(item.node_id) != 0) {
        kept.push_back(std::move(item));
      }
    }
  }

  std::vector<core::TestResult> results;
  std::vector<core::CollectedItem> todo = std::move(kept);
  if (auto collection = context.run_worker->collection()) {
    // pytest's collection decides what runs and in which order; a request for every test also
    // runs what a conftest's collector made of files the scan does not know.
    core::NodeIdSet ids;
    for (const auto& item : todo) {
      ids.insert(item.node_id);
    }
    core::arrange_items(
        todo, *collection, [&](std::string_view id) { return ids.contains(std::string(id)); },
        nullptr, /*whole_run=*/node_ids.empty());
  }
  // A worker lost in the middle (or retiring: a test left a thread in it) leaves the rest of the
  // request unstarted: it runs on a fresh worker, for as long as each one gets somewhere.
  while (true) {
    if (!context.run_worker) {
      auto collection = collect_items_cached(context);
      if (!collection) {
        return unexpected(std::move(collection).error());
      }
      VARNOSET_TRY(start_run_worker(context, *collection));
    }
    auto ran = context.run_worker->run_batch(todo);
    if (!ran) {
      return unexpected(core::EngineError(std::move(ran).error()));
    }
    core::BatchCut cut = context.run_worker->last_cut();
    if (context.run_worker->is_lost()) {
      drop_run_worker(context);
    }
    const bool again = core::run_rest_again(cut, ran->size());
    const std::size_t keep = again ? ran->size() - cut.rest.size() : ran->size();
    for (std::size_t i = 0; i < keep; ++i) {
      results.push_back(std::move((*ran)[i]));
    }
    if (!again) {
      break;
    }
    todo = std::move(cut.rest);
  }
  // The run worker outlives the request, but its session ends with it, as the warm pool's workers
  // end theirs with each run: what fails in a session fixture's teardown lands on the last test.
  if (context.run_worker && !context.run_worker->is_lost()) {
    if (auto end = context.run_worker->end_session()) {
      core::apply_session_end(results, 0, *end);
    }
    if (context.run_worker->is_lost()) {
      drop_run_worker(context);
    }
  }
  return summarize_results(std::move(results));
}

void drop_run_worker(DaemonContext& context) {
  if (!context.run_worker) {
    return;
  }
  if (context.run_worker->pipe().reader.lost) {
    context.run_worker->process().mark_kill();
  }
  context.run_worker.reset();  // closes stdin, drops the channel and waits for the process
  context.run_worker_modules.reset();
}

RpcResponse handle_request(DaemonContext& context, RpcRequest request, RunEngine& engine) {
  return std::visit(
      [&](auto& params) -> RpcResponse {
        using T = std::decay_t<decltype(params)>;
        if constexpr (std::is_same_v<T, RpcRequest::Discover>) {
          auto items = collect_items_cached(context);
          if (!items) {
            return error_reply(items.error());
          }
          RpcResponse::Discovered discovered;
          discovered.node_ids.reserve(items->size());
          for (auto& item : *items) {
            // The list of tests is the scan's; the whole-file items exist for runs only.
            if (!core::is_file_item_id(item.node_id)) {
              discovered.node_ids.push_back(std::move(item.node_id));
            }
          }
          return RpcResponse{std::move(discovered)};
        } else if constexpr (std::is_same_v<T, RpcRequest::Run>) {
          auto ran = run_by_node_ids(context, params.node_ids);
          if (!ran) {
            return error_reply(ran.error());
          }
          return RpcResponse{RpcResponse::Ran{std::move(*ran)}};
        } else if constexpr (std::is_same_v<T, RpcRequest::RunFull>) {
          if (auto refused = nul_in_selection(params)) {
            return error_reply(std::move(*refused));
          }
          core::PoolSelection selection{std::move(params.keyword), std::move(params.marker),
                                        params.strict_markers};
          auto ran = run_full(context, selection, engine);
          if (!ran) {
            return error_reply(ran.error());
          }
          // The notes go to the daemon's own stderr (its log) and to the client, which shows them.
          print_notes(ran->notes);
          if (!params.touched_files) {
            for (auto& result : ran->results) {
              result.touched_files.clear();
            }
          }
          return RpcResponse{RpcResponse::RanFull{std::move(ran->results), ran->learned,
                                                  ran->config, std::move(ran->notes)}};
        } else if constexpr (std::is_same_v<T, RpcRequest::Recycle>) {
          drop_run_worker(context);
          auto ran = run_by_node_ids(context, {});
          if (!ran) {
            return error_reply(ran.error());
          }
          return RpcResponse{RpcResponse::Ran{std::move(*ran)}};
        } else if constexpr (std::is_same_v<T, RpcRequest::Health>) {
          return health(context);
        } else {
          static_assert(std::is_same_v<T, RpcRequest::Shutdown>);
          // The server stops after sending this; nothing in the context changes here.
          return RpcResponse{RpcResponse::ShuttingDown{}};
        }
      },
      request.value);
}

RpcResponse handle_request(DaemonContext& context, RpcRequest request) {
  return handle_request(context, std::move(request), python_run_engine());
}

}  // namespace varnoset::daemon
