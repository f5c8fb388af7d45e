// SocketWorker is the fork tier's lane worker when a warm pool serves the run: one worker forked by
// the pool parent, connected over the run's pool socket. Every answer has a time limit, a failure
// never escapes the batch (it becomes error results), and a worker that failed once is killed and
// retired so its lane stops. It owns its connection; the run's sets are shared read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/core/base/result.h"
#include "engine/core/workers/pipe_worker.h"
#include "engine/core/workers/warm_pool.h"
#include "engine/core/workers/worker.h"

namespace varnoset::core {

class SocketWorker final : public Worker {
 public:
  // `ended` tells the exit status of the worker once its stream has ended, when it can be known
  // (the worker is the pool parent's child, not ours); empty: the detail says no status.
  SocketWorker(PoolConnection connection, ExchangeContext context, WorkerEnd ended = {});

  // The per-test exchange over the socket, each request sent before the answer to the one ahead
  // of it (run_items_sent_ahead); a failure gives the failing test a result with its text
  // (and must_fork) and every later test a "not run: the worker was lost at ..." placeholder, and
  // retires the worker; so does an answer that asks to retire (the worker exits by itself then).
  // Only a call on a worker already retired is an error.
  Result<std::vector<TestResult>, WorkerError> run_batch(
      std::span<const CollectedItem> items) override;
  bool is_lost() const override { return lost_; }
  // The pid from the worker's ready frame.
  std::optional<std::uint32_t> pid() const override { return connection_.pid; }
  BatchCut last_cut() const override { return cut_; }
  // Within the deadline plus grace; a worker that does not answer is killed and retired.
  std::optional<SessionEnd> end_session() override;

 private:
  Result<void, WorkerError> send_request(const CollectedItem& item, const CollectedItem* next);
  Result<bool, WorkerError> receive_answer(const CollectedItem& item,
                                           std::chrono::steady_clock::time_point start,
                                           ItemProgress& progress,
                                           std::vector<TestResult>& results);
  void retire(bool kill);

  PoolConnection connection_;
  ExchangeContext context_;
  WorkerEnd ended_;
  bool lost_ = false;
  BatchCut cut_;
};

// The factory of a lane served by an idle pool connection; calling it never fails, dropping it
// uncalled closes the connection.
WorkerFactory pending_pool_worker_factory(PoolConnection connection, ExchangeContext context,
                                          WorkerEnd ended = {});

}  // namespace varnoset::core
