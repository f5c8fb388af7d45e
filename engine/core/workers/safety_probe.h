// The module-safety probe of the sub-interpreter tier: the worker script, started in probe mode,
// says for one test module at a time whether it can run in a Python sub-interpreter. The verdicts
// are remembered in a SafeModuleMap keyed by module and tied to the module file's fingerprint, so
// a module is probed again only when its file changed. The caller owns the map and its store.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/base/result.h"
#include "engine/core/json/json_record.h"
#include "engine/core/workers/safe_set_cache.h"
#include "engine/core/workers/worker_process.h"

namespace varnoset::core {

enum class Verdict { Safe, Unsafe, Unknown };

// "safe", "unsafe", "unknown".
std::string_view to_text(Verdict verdict);

// Module -> verdict, bytewise order.
using VerdictMap = std::map<std::string, Verdict>;

// How long the probe may take to answer for one module. The worker script bounds its own check of a
// module well below this; the limit is there so that a probe stuck outside that check (a wedged
// interpreter) cannot hold the whole run forever.
inline constexpr std::chrono::seconds kProbeAnswerLimit{120};

// A probe answer: Safe when it is an object whose "safe" is true, Unsafe when false, Unknown in
// every other case (not an object, "safe" missing, null or not a boolean).
Verdict verdict_from_answer(const JsonValue& answer);

// True when `map` has no entry for `module`, or when the entry's hash differs from the module
// file's fingerprint now (so an entry written by another fingerprint version is always stale).
bool is_stale(const SafeModuleMap& map, const std::filesystem::path& root,
              const std::string& module);

// The stale modules of `modules`, in list order.
std::vector<std::string> next_stale_module(const SafeModuleMap& map,
                                           const std::filesystem::path& root,
                                           std::span<const std::string> modules);

// Starts one probe worker ("--probe") and asks it about each module in turn, one request and its
// answer at a time; a module listed twice keeps its last verdict. The worker is closed on every
// path. Failures end the whole probe with their text ("probe ready: {}", "probe write: {}",
// "probe read: {}", "probe closed mid-run", or the launch error's text); verdicts already received
// are then discarded.
// A module whose answer does not come within `answer_limit` is Unknown: its worker is killed and
// the modules after it are asked of a new probe worker. A worker silent before its ready frame
// past `ready_wait` (null: ready_wait_for(launch), a long start reported on stderr) is killed and
// fails the probe, naming the interpreter.
Result<VerdictMap, std::string> run_safety_probe(
    const WorkerLaunch& launch, std::span<const std::string> modules,
    std::chrono::nanoseconds answer_limit = kProbeAnswerLimit,
    const ReadyWait* ready_wait = nullptr);

// Brings `map` up to date for `modules` and returns those of them whose entry says safe. Only the
// stale modules are probed (no worker starts when none is); a Safe or Unsafe verdict replaces the
// entry with the file's fingerprint taken after the probe, an Unknown one removes the entry so the
// next call asks again. When the probe fails its text is returned and `map` is left as it was.
Result<std::set<std::string>, std::string> probe_module_safety(
    SafeModuleMap& map, const WorkerLaunch& launch, std::span<const std::string> modules,
    std::chrono::nanoseconds answer_limit = kProbeAnswerLimit);

// Records `modules` as unsafe, each with its file's fingerprint now: a module whose tests met a
// refusal of the sub-interpreter imports in one but does not run there as under pytest. It is
// asked again only once its file changes.
void mark_modules_unsafe(SafeModuleMap& map, const std::filesystem::path& root,
                         std::span<const std::string> modules);

}  // namespace varnoset::core
