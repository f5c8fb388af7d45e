#include "engine/core/workers/safety_probe.h"

#include <optional>
#include <utility>

#include "engine/core/base/text.h"
#include "engine/core/collect/fingerprint.h"
#include "engine/core/protocol/frame.h"
#include "engine/core/protocol/messages.h"

namespace varnoset::core {
namespace {

// One running probe worker: its process, the reader thread's channel over its stdout, and its
// stdin. Closing it closes stdin (the worker sees end of input and exits), drops the channel and
// waits for the process, killing it first when it was given up.
struct ProbeWorker {
  ProbeWorker(WorkerProcess p, FrameReader r, UniqueFd i)
      : process(std::move(p)), reader(std::move(r)), input(std::move(i)) {}
  ~ProbeWorker() { close(); }
  ProbeWorker(const ProbeWorker&) = delete;
  ProbeWorker& operator=(const ProbeWorker&) = delete;

  void close() {
    input.reset();
    reader.reset();
    process.shutdown_worker_child();
  }

  WorkerProcess process;
  FrameReader reader;
  UniqueFd input;
};

// Starts a probe worker in `slot` and reads its ready frame, its silences bounded by `wait`. On
// failure the slot is emptied (the worker closed, killed when it was still silent) and the error's
// text returned.
Result<void, std::string> start_probe_worker(std::optional<ProbeWorker>& slot,
                                             const WorkerLaunch& launch, const ReadyWait& wait) {
  auto process = spawn_worker_process(WorkerKind::probe(), launch, std::nullopt);
  if (!process) {
    return unexpected(process.error().display());
  }
  auto pipes = process->take_worker_stdout();
  if (!pipes) {
    return unexpected(format("probe ready: {}", pipes.error().display()));
  }
  auto reader = spawn_frame_reader(FrameInput(std::move(pipes->second)), kReaderThreadName);
  if (!reader) {
    return unexpected(format("probe ready: {}", reader.error().display()));
  }
  slot.emplace(std::move(*process), std::move(*reader), std::move(pipes->first));
  const char* name = slot->process.kind().display_name();
  auto frame = recv_ready_frame(slot->reader, &wait, name);
  if (!frame || !*frame) {
    if (!frame) {
      slot->process.mark_kill();
    }
    // Closing reaps the child, so the traceback it left on stderr is the last word about it.
    slot.reset();
    return unexpected(
        format("probe ready: {}",
               frame ? WorkerError::exited_before_ready(name).display()
                     : ready_frame_failure(name, launch, std::move(frame).error()).display()));
  }
  if (auto ready = parse_ready_frame(**frame); !ready) {
    slot.reset();
    return unexpected(format("probe ready: {}", ready.error().display()));
  }
  return {};
}

std::string probe_request(const std::string& module) {
  std::string body = "{\"module\":";
  // A module name that is not UTF-8 cannot travel in JSON as it is; the worker then finds no such
  // file and answers that it cannot tell.
  append_json_string_lossy(body, module);
  body += '}';
  return body;
}

}  // namespace

std::string_view to_text(Verdict verdict) {
  switch (verdict) {
    case Verdict::Safe:
      return "safe";
    case Verdict::Unsafe:
      return "unsafe";
    case Verdict::Unknown:
      return "unknown";
  }
  return "unknown";
}

Verdict verdict_from_answer(const JsonValue& answer) {
  const JsonValue* safe = answer.is_object() ? answer.find("safe") : nullptr;
  if (safe == nullptr || safe->type != JsonType::Boolean) {
    return Verdict::Unknown;
  }
  return safe->boolean ? Verdict::Safe : Verdict::Unsafe;
}

bool is_stale(const SafeModuleMap& map, const std::filesystem::path& root,
              const std::string& module) {
  auto entry = map.find(module);
  if (entry == map.end()) {
    return true;
  }
  return entry->second.hash != hash_file_fingerprint(root, module);
}

std::vector<std::string> next_stale_module(const SafeModuleMap& map,
                                           const std::filesystem::path& root,
                                           std::span<const std::string> modules) {
  std::vector<std::string> stale;
  for (const auto& module : modules) {
    if (is_stale(map, root, module)) {
      stale.push_back(module);
    }
  }
  return stale;
}

Result<VerdictMap, std::string> run_safety_probe(const WorkerLaunch& launch,
                                                 std::span<const std::string> modules,
                                                 std::chrono::nanoseconds answer_limit,
                                                 const ReadyWait* ready_wait) {
  const ReadyWait wait = ready_wait != nullptr ? *ready_wait : ready_wait_for(launch, true);
  VerdictMap verdicts;
  std::optional<ProbeWorker> worker;
  for (const auto& module : modules) {
    if (!worker) {
      VARNOSET_TRY(start_probe_worker(worker, launch, wait));
    }
    if (auto written = write_frame(worker->input.get(), probe_request(module)); !written) {
      return unexpected(format("probe write: {}", written.error().display()));
    }
    auto answer = recv_json_frame(worker->reader, answer_limit);
    if (!answer) {
      if (answer.error().kind() != WorkerError::Kind::NoAnswer) {
        return unexpected(format("probe read: {}", answer.error().display()));
      }
      // The probe is stuck on this module: it stays undecided (and runs outside the pool), and
      // the modules after it get a worker that is not.
      verdicts.insert_or_assign(module, Verdict::Unknown);
      worker->process.mark_kill();
      worker.reset();
      continue;
    }
    if (!*answer) {
      return unexpected(std::string("probe closed mid-run"));
    }
    verdicts.insert_or_assign(module, verdict_from_answer(**answer));
  }
  return verdicts;
}

Result<std::set<std::string>, std::string> probe_module_safety(
    SafeModuleMap& map, const WorkerLaunch& launch, std::span<const std::string> modules,
    std::chrono::nanoseconds answer_limit) {
  const std::filesystem::path root(launch.root);
  const std::vector<std::string> stale = next_stale_module(map, root, modules);
  if (!stale.empty()) {
    auto verdicts = run_safety_probe(launch, stale, answer_limit);
    if (!verdicts) {
      return unexpected(std::move(verdicts).error());
    }
    for (const auto& module : stale) {
      auto verdict = verdicts->find(module);
      if (verdict == verdicts->end() || verdict->second == Verdict::Unknown) {
        map.erase(module);
        continue;
      }
      map.insert_or_assign(module, SafeModule{hash_file_fingerprint(root, module),
                                              verdict->second == Verdict::Safe});
    }
  }
  std::set<std::string> safe;
  for (const auto& module : modules) {
    auto entry = map.find(module);
    if (entry != map.end() && entry->second.safe) {
      safe.insert(module);
    }
  }
  return safe;
}

void mark_modules_unsafe(SafeModuleMap& map, const std::filesystem::path& root,
                         std::span<const std::string> modules) {
  for (const auto& module : modules) {
    map.insert_or_assign(module, SafeModule{hash_file_fingerprint(root, module), false});
  }
}

}  // namespace varnoset::core
