#include "engine/core/workers/socket_worker.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "engine/core/base/channel.h"
#include "engine/core/model/test_result.h"
#include "engine/core/protocol/messages.h"
#include "engine/core/workers/pipe_worker.h"

namespace varnoset::core {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds since(Clock::time_point start) {
  const auto elapsed = Clock::now() - start;
  return elapsed.count() < 0 ? std::chrono::nanoseconds::zero()
                             : std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

SocketWorker::SocketWorker(PoolConnection connection, ExchangeContext context, WorkerEnd ended)
    : connection_(std::move(connection)), context_(std::move(context)), ended_(std::move(ended)) {}

Result<void, WorkerError> SocketWorker::send_request(const CollectedItem& item,
                                                     const CollectedItem* next) {
  if (!connection_.input) {
    return unexpected(WorkerError::already_shut_down(kExchangeWorkerName));
  }
  const RequestFlags flags = request_flags(context_, item.node_id);
  const ExecRequest request{item.node_id,
                            item.style,
                            context_.deadline_ms,
                            flags.force_no_fork,
                            flags.must_fork,
                            flags.trusted_pure,
                            true,
                            next != nullptr ? std::string_view(next->node_id) : std::string_view(),
                            context_.touched_files};
  return send_frame(connection_.input.fd(), write_exec_request(request));
}

Result<bool, WorkerError> SocketWorker::receive_answer(const CollectedItem& item,
                                                       Clock::time_point start,
                                                       ItemProgress& progress,
                                                       std::vector<TestResult>& results) {
  if (connection_.reader.lost) {
    return unexpected(WorkerError::lost());
  }
  auto answer = read_exec_response(connection_.reader, connection_.budget, progress);
  if (!answer.has_value()) {
    return unexpected(std::move(answer).error());
  }
  if (!answer->has_value()) {
    return unexpected(WorkerError::closed_mid_run(kExchangeWorkerName));
  }
  const bool retire = (*answer)->retire;
  for (TestResult& r : exec_response_to_results(std::move(**answer), item.node_id, since(start))) {
    results.push_back(std::move(r));
  }
  return retire;
}

void SocketWorker::retire(bool kill) {
  lost_ = true;
  // Killed before the socket closes, so a worker stuck in a test cannot live on past its lane. A
  // worker that retired by itself exits on its own.
  if (kill) {
    (void)connection_.kill_worker();
  }
  connection_.input.half_close_and_close();
}

Result<std::vector<TestResult>, WorkerError> SocketWorker::run_batch(
    std::span<const CollectedItem> items) {
  if (lost_) {
    return unexpected(WorkerError::substrate("this worker was lost and takes no more work"));
  }
  connection_.budget = duration_from_ms(saturating_add(context_.deadline_ms, kAnswerGraceMs));
  // Requests go one ahead: the worker reads them strictly in order, a test it forks closes its
  // copy of the socket, and every way a batch ends early either ends the worker (killed, or it
  // exits by itself after a retiring answer without reading further) or takes the answer of the
  // request sent ahead, so the next batch starts on an idle worker.
  const SplitExchange exchange{[this](const CollectedItem& item, const CollectedItem* next) {
                                 return send_request(item, next);
                               },
                               [this](const CollectedItem& item, Clock::time_point start,
                                      ItemProgress& progress, std::vector<TestResult>& results) {
                                 return receive_answer(item, start, progress, results);
                               }};
  auto run = run_items_sent_ahead(items, exchange, true, ended_, context_.failures.get());
  if (!run) {
    // Containment turns every per-item failure into results; keep the worker's state sound anyway.
    cut_ = {};
    retire(true);
    return unexpected(std::move(run).error());
  }
  cut_ = std::move(run->cut);
  if (run->failure) {
    retire(true);
  } else if (run->retired) {
    retire(false);
  }
  return std::move(run->results);
}

std::optional<SessionEnd> SocketWorker::end_session() {
  if (lost_ || !connection_.input) {
    return std::nullopt;
  }
  const int input = connection_.input.fd();
  auto end = end_session_over(
      [input](std::string_view body) { return send_frame(input, body); }, connection_.reader,
      duration_from_ms(saturating_add(context_.deadline_ms, kAnswerGraceMs)), ended_);
  if (connection_.reader.lost) {
    retire(true);
  }
  return end;
}

WorkerFactory pending_pool_worker_factory(PoolConnection connection, ExchangeContext context,
                                          WorkerEnd ended) {
  return WorkerFactory([connection = std::move(connection), context = std::move(context),
                        ended = std::move(ended)]() mutable -> WorkerFactory::Made {
    return std::unique_ptr<Worker>(std::make_unique<SocketWorker>(
        std::move(connection), std::move(context), std::move(ended)));
  });
}

}  // namespace varnoset::core
