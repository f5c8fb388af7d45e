// Times the state file and the daemon's full reply on a large, realistic input: every test's deps
// list its module's whole import graph, as they do when coverage is off. Prints one line per step:
//   step=NAME ms=WALL cpu_ms=CPU bytes=B
// Usage: varnoset-state-bench [TESTS [DEPS [DIR]]]   (defaults 7000, 300, a fresh temp dir)
//        varnoset-state-bench --file STATE            (a real state file: its bytes read, its
//                                                      load, the copy a kept state costs, and
//                                                      its save beside it)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/sys/regular_file.h"
#include "engine/daemon_lib/rpc/rpc_types.h"
#include "engine/daemon_lib/state/state_file.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace daemon = varnoset::daemon;
namespace core = varnoset::core;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Processor time (user and system) of the process; on a busy machine it says more than the wall.
double cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double cpu_start = 0;

void report(const char* step, double ms, std::size_t bytes) {
  std::printf("step=%s ms=%.1f cpu_ms=%.1f bytes=%zu\n", step, ms, cpu_ms() - cpu_start, bytes);
}

// A project's source files, ~40 bytes of path each.
std::vector<std::string> project_files(std::size_t count) {
  std::vector<std::string> files;
  files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char name[96];
    std::snprintf(name, sizeof name, "/home/dev/networkx/networkx/algo/mod_%04zu.py", i);
    files.emplace_back(name);
  }
  return files;
}

daemon::PersistedState make_state(std::size_t tests, std::size_t deps) {
  const auto files = project_files(deps + 200);
  daemon::PersistedState state;
  for (const auto& file : files) {
    state.files[file] = "5f2c9e0a1b3d4e6f70819a2b3c4d5e6f";
  }
  for (std::size_t t = 0; t < tests; ++t) {
    daemon::TestRecord record;
    record.outcome =
        t % 50 == 0 ? daemon::RecordedOutcome::Skipped : daemon::RecordedOutcome::Passed;
    if (t % 50 == 0) {
      record.detail = "needs scipy";
      record.skip_origin = "networkx/conftest.py:12";
    }
    const std::size_t offset = (t / 40) % 200;
    record.deps.assign(files.begin() + static_cast<std::ptrdiff_t>(offset),
                       files.begin() + static_cast<std::ptrdiff_t>(offset + deps));
    record.pure = t % 3 != 0;
    record.keywords = {"test_case_" + std::to_string(t), "TestGraph", "test_module.py", "networkx"};
    char id[128];
    std::snprintf(id, sizeof id, "networkx/algo/tests/test_mod_%03zu.py::TestGraph::test_case_%zu",
                  t / 40, t);
    state.tests[id] = std::move(record);
    state.durations[id] = t % 97;
  }
  return state;
}

daemon::RpcResponse make_reply(const daemon::PersistedState& state) {
  daemon::RpcResponse::RanFull full;
  full.results.reserve(state.tests.size());
  std::uint64_t unit = 0;
  for (const auto& [id, record] : state.tests) {
    core::TestResult r;
    r.node_id = id;
    r.outcome = record.outcome == daemon::RecordedOutcome::Skipped ? core::Outcome::Skipped
                                                                   : core::Outcome::Passed;
    r.duration_us = 3000;
    r.detail = record.detail;
    r.touched_files = record.deps;
    r.pure = record.pure;
    r.skip_origin = record.skip_origin;
    r.keywords = record.keywords;
    r.worker = unit % 8;
    r.unit = unit;
    r.unit_started_ms = unit * 2;
    r.unit_ended_ms = unit * 2 + 1;
    ++unit;
    full.results.push_back(std::move(r));
  }
  return daemon::RpcResponse{std::move(full)};
}

// Times what a run pays for an existing state file: the load, one whole copy (what handing out a
// kept state costs) and the save (to a copy beside it, the file itself is left alone).
int time_file(const std::filesystem::path& path) {
  // The file's bytes alone, before anything reads them as JSON.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const long faults_before = usage.ru_minflt;
  cpu_start = cpu_ms();
  auto start = Clock::now();
  {
    auto bytes = core::read_regular_file(path, std::uint64_t{1} << 40);
    report("read", ms_since(start), bytes ? bytes->size() : 0);
  }
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("read_minflt=%ld\n", usage.ru_minflt - faults_before);

  cpu_start = cpu_ms();
  start = Clock::now();
  auto loaded = daemon::load_persisted_state(path);
  std::error_code ec;
  const auto size = static_cast<std::size_t>(std::filesystem::file_size(path, ec));
  report("load", ms_since(start), size);
  if (loaded.tests.empty()) {
    std::fprintf(stderr, "%s holds no test records\n", path.c_str());
    return 1;
  }
  std::size_t deps = 0;
  for (const auto& [id, record] : loaded.tests) {
    deps += record.deps.size();
  }
  std::printf("records=%zu deps=%zu files=%zu\n", loaded.tests.size(), deps, loaded.files.size());

  // What the client reads for its header after a run through the daemon: the records, not deps.
  cpu_start = cpu_ms();
  start = Clock::now();
  std::vector<std::string> notes;
  auto outline = daemon::load_state_outline(path, notes);
  report("load_outline", ms_since(start), size);
  if (outline.tests.size() != loaded.tests.size()) {
    std::fprintf(stderr, "outline lost records\n");
    return 1;
  }

  cpu_start = cpu_ms();
  start = Clock::now();
  daemon::PersistedState copy = loaded;
  report("copy", ms_since(start), size);

  auto beside = path.parent_path() / ".varnoset-state-bench-copy";
  std::filesystem::create_directories(beside, ec);
  cpu_start = cpu_ms();
  start = Clock::now();
  auto written = daemon::write_state_file(copy, daemon::state_file_path(beside));
  report("serialize+write", ms_since(start), size);
  std::filesystem::remove_all(beside, ec);
  if (!written) {
    std::fprintf(stderr, "write failed\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--file") {
    return time_file(argv[2]);
  }
  const std::size_t tests = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 7000;
  const std::size_t deps = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 300;
  std::filesystem::path dir;
  if (argc > 3) {
    dir = argv[3];
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "state-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = pattern;
  }
  const auto path = daemon::state_file_path(dir);

  const auto state = make_state(tests, deps);

  cpu_start = cpu_ms();
  auto start = Clock::now();
  const std::string text = daemon::serialize_state(state);
  report("serialize", ms_since(start), text.size());

  cpu_start = cpu_ms();
  start = Clock::now();
  auto written = daemon::write_state_file(state, path);
  report("serialize+write", ms_since(start), text.size());
  if (!written) {
    std::fprintf(stderr, "write failed\n");
    return 1;
  }

  cpu_start = cpu_ms();
  start = Clock::now();
  auto parsed = daemon::parse_persisted_state(text);
  report("parse", ms_since(start), text.size());
  if (!parsed || *parsed != state) {
    std::fprintf(stderr, "parse did not round-trip: %s\n",
                 parsed ? "different state" : parsed.error().c_str());
    return 1;
  }

  cpu_start = cpu_ms();
  start = Clock::now();
  auto loaded = daemon::load_persisted_state(path);
  report("load", ms_since(start), text.size());
  if (loaded != state) {
    std::fprintf(stderr, "load did not round-trip\n");
    return 1;
  }

  cpu_start = cpu_ms();
  start = Clock::now();
  std::vector<std::string> notes;
  auto outline = daemon::load_state_outline(path, notes);
  report("load_outline", ms_since(start), text.size());
  if (outline.tests.size() != state.tests.size()) {
    std::fprintf(stderr, "outline lost records\n");
    return 1;
  }

  const auto reply = make_reply(state);
  cpu_start = cpu_ms();
  start = Clock::now();
  const std::string body = daemon::encode_response(reply);
  report("reply_encode", ms_since(start), body.size());

  cpu_start = cpu_ms();
  start = Clock::now();
  auto decoded = daemon::decode_response(body);
  report("reply_decode", ms_since(start), body.size());
  if (!decoded || !(*decoded == reply)) {
    std::fprintf(stderr, "reply did not round-trip\n");
    return 1;
  }

  cpu_start = cpu_ms();
  start = Clock::now();
  auto lean = daemon::decode_response(body, daemon::TouchedFiles::Drop);
  report("reply_decode_without_touched_files", ms_since(start), body.size());
  if (!lean) {
    std::fprintf(stderr, "reply not read without its touched files\n");
    return 1;
  }

  std::error_code ec;
  if (argc <= 3) {
    std::filesystem::remove_all(dir, ec);
  }
  return 0;
}
