// Times what a lane pays between a worker's answer and its next request: the answer's text read
// into a JsonValue, decoded into an ExecResponse, and turned into the test's result (its touched
// files among them). The answers are realistic: a coverage object of a few hundred project paths,
// each mapped to an empty list, plus outcome, durations and keywords. Decoding runs on a thread of
// its own, as lanes do, so the allocator behaves as it does for them. Prints one line per step:
//   step=NAME answers=N ms_per_answer=MS minflt=FAULTS bytes=B
// Usage: varnoset-answer-bench [ANSWERS [FILES]]   (defaults 5000, 300)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/json/json_value.h"
#include "engine/core/protocol/messages.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace core = varnoset::core;

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// An answer as the worker writes it, for test `index` of a file whose module imports `files`
// project files.
std::string make_answer(std::size_t index, std::size_t files) {
  char id[160];
  std::snprintf(id, sizeof id,
                "networkx/algorithms/tests/test_mod_%03zu.py::TestGraph::test_case_%zu", index % 97,
                index);
  std::string text = "{\"node_id\": \"";
  text += id;
  text += "\", \"outcome\": \"passed\", \"detail\": \"\", \"duration_ms\": 2, \"duration_us\": ";
  text += std::to_string(2000 + index % 1000);
  text += ", \"coverage\": {";
  for (std::size_t i = 0; i < files; ++i) {
    char path[128];
    std::snprintf(path, sizeof path, "%s\"networkx/algorithms/sub_%02zu/module_%04zu.py\": []",
                  i == 0 ? "" : ", ", i % 23, (i * 7919 + index) % 10000);
    text += path;
  }
  text += "}, \"keywords\": [\"test_case_";
  text += std::to_string(index);
  text += "\", \"TestGraph\", \"test_mod.py\", \"tests\", \"algorithms\", \"networkx\"]}";
  return text;
}

struct Step {
  const char* name;
  double ms = 0;
  long faults = 0;
};

void report(const Step& step, std::size_t answers, std::size_t bytes) {
  std::printf("step=%s answers=%zu ms_per_answer=%.4f minflt=%ld bytes=%zu\n", step.name, answers,
              step.ms / static_cast<double>(answers), step.faults, bytes);
}

int run(std::size_t answers, std::size_t files) {
  // A handful of distinct answers, so no step is timed on one text only.
  std::vector<std::string> texts;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    texts.push_back(make_answer(i, files));
    bytes += texts.back().size();
  }
  bytes /= texts.size();

  Step parse{"parse"};
  Step decode{"decode"};
  Step results{"results"};
  Step whole{"whole"};
  std::size_t touched = 0;
  for (std::size_t i = 0; i < answers; ++i) {
    const std::string& text = texts[i % texts.size()];
    const long f0 = minor_faults();
    const auto t0 = Clock::now();
    auto value = core::parse_json(text);
    const long f1 = minor_faults();
    const auto t1 = Clock::now();
    if (!value) {
      std::fprintf(stderr, "parse failed: %s\n", value.error().text().c_str());
      return 1;
    }
    auto response = core::exec_response_from_value(*value);
    const long f2 = minor_faults();
    const auto t2 = Clock::now();
    if (!response) {
      std::fprintf(stderr, "decode failed\n");
      return 1;
    }
    auto out = core::exec_response_to_results(std::move(*response), "requested",
                                              std::chrono::nanoseconds(1000));
    const long f3 = minor_faults();
    const auto t3 = Clock::now();
    touched += out.front().touched_files.size();
    parse.ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    decode.ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    results.ms += std::chrono::duration<double, std::milli>(t3 - t2).count();
    parse.faults += f1 - f0;
    decode.faults += f2 - f1;
    results.faults += f3 - f2;
    // What the lane frees before it reads the next answer.
    value = core::JsonValue{};
    out.clear();
    const auto t4 = Clock::now();
    whole.ms += std::chrono::duration<double, std::milli>(t4 - t0).count();
    whole.faults += minor_faults() - f0;
  }
  if (touched != answers * files) {
    std::fprintf(stderr, "touched files lost: %zu of %zu\n", touched, answers * files);
    return 1;
  }
  for (const Step* step : {&parse, &decode, &results, &whole}) {
    report(*step, answers, bytes);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t answers = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5000;
  const std::size_t files = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 300;
  int rc = 0;
  std::thread lane([&] { rc = run(answers, files); });
  lane.join();
  return rc;
}
