/*
 * Checks how memory readings become a cap on the worker count. parse_proc_field finds the first
 * line that starts with a key in proc-style text and turns its kB figure into bytes. The readers
 * apply it to <root>/<pid>/status and <root>/meminfo, and the root can be injected so tests can
 * use a temporary tree. cap_workers_by_memory turns an image size, available memory and a limit
 * into a worker count plus a note, and cap_workers_for_pool fetches those readings through a
 * MemoryReader.
 */
#include "engine/core/run/memory_budget.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace varnoset::core {
namespace {

constexpr std::uint64_t kMiB = 1ULL << 20;

TEST(MemoryBudgetTest, ParseProcField) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> expected;
  };
  // Values are kB times 1024, so 2048 gives 2097152; a number with no unit is scaled the same way
  // (3 gives 3072). Only the first line starting with the exact key is parsed, so a bad value
  // there is not rescued by a later line. Digits past the u64 range fail, while the largest u64
  // scales and saturates. A byte that is not valid UTF-8 anywhere in the text fails the whole
  // parse.
  const Case cases[] = {
      {"tab, two blanks, number, unit", "Name:\tpython\nVmRSS:\t  2048 kB\nVmSwap: 0 kB\n",
       2097152},
      {"first word not a number", "VmRSS:\tabc kB\n", std::nullopt},
      {"no such line", "VmSize:\t2048 kB\n", std::nullopt},
      {"key is an exact byte prefix", "vmrss:\t2048 kB\n", std::nullopt},
      {"only the first matching line counts", "VmRSS: x kB\nVmRSS: 4 kB\n", std::nullopt},
      {"carriage return dropped", "VmRSS: 3\r\n", 3072},
      {"last line without newline", "A: 1 kB\nVmRSS: 2 kB", 2048},
      {"leading plus", "VmRSS: +12 kB\n", 12288},
      {"lone plus", "VmRSS: + kB\n", std::nullopt},
      {"minus", "VmRSS: -1 kB\n", std::nullopt},
      {"unit glued to the number", "VmRSS: 5kB\n", std::nullopt},
      {"nothing after the key", "VmRSS:   \n", std::nullopt},
      {"unicode space before the number",
       "VmRSS:\xC2\xA0"
       "5\xE2\x80\x83kB\n",
       5120},
      {"u64 overflow", "VmRSS: 18446744073709551616 kB\n", std::nullopt},
      {"largest u64 saturates when scaled", "VmRSS: 18446744073709551615 kB\n", UINT64_MAX},
      {"not UTF-8 anywhere in the file", "VmRSS: 4 kB\nX: \xFF\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_proc_field(c.text, "VmRSS:"), c.expected);
  }
}

TEST(MemoryBudgetTest, ReadsFilesUnderAnInjectedProcRoot) {
  testing::TempDir dir;
  dir.write("1234/status", "Name:\tpython3\nVmRSS:\t  409600 kB\n");
  dir.write("meminfo", "MemTotal: 100 kB\nMemAvailable:    2048 kB\n");
  dir.write("77/status", "Name:\tgone\n");

  // 409600 kB is 400 MiB. Pid 77's status lacks a VmRSS line and pid 5 has no directory, and both
  // give nullopt rather than an error.
  EXPECT_EQ(read_vm_rss_bytes(1234, dir.path()), 400 * kMiB);
  EXPECT_EQ(read_vm_rss_bytes(77, dir.path()), std::nullopt);
  EXPECT_EQ(read_vm_rss_bytes(5, dir.path()), std::nullopt);         // no such file
  EXPECT_EQ(proc_status_field(dir.path(), "VmRSS:"), std::nullopt);  // a directory

  const ProcMemoryReader reader(dir.path());
  EXPECT_EQ(reader.vm_rss_bytes(1234), 400 * kMiB);
  EXPECT_EQ(reader.mem_available_bytes(), 2 * kMiB);
}

TEST(MemoryBudgetTest, ReadsThisProcess) {
  // A default-constructed reader reads the live system, and this process's own RSS must come back
  // positive.
  const auto rss = ProcMemoryReader().vm_rss_bytes(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(rss.has_value());
  EXPECT_GT(*rss, 0U);
}

// Every note ends with this text, right after the assumed per-worker size in MB.
constexpr const char* kTail =
    " MB assumed per worker (half the image, at least 64 MB); --workers sets a count outright";

TEST(MemoryBudgetTest, CapWorkersByMemory) {
  struct Case {
    const char* name;
    unsigned requested;
    bool workers_auto;
    std::optional<std::uint64_t> image_rss;
    std::optional<std::uint64_t> mem_available;
    std::optional<std::uint64_t> memory_limit;
    unsigned workers;
    std::optional<std::string> note;
  };
  const std::optional<std::uint64_t> none;
  // Per worker, the cap assumes half the image and at least 64 MB: a 400 MB image gives 200, so a
  // 1000 MB limit allows 1000 / 200 = 5. Available memory counts only when the count is automatic,
  // at 80% less the image: 1000 MB with a 200 MB image leaves 600, six workers of 100. The limit
  // is divided whole, the result is never below one, and a note appears only when fewer workers
  // are granted than requested.
  const Case cases[] = {
      {"limit 1000 MB, image 400 MB, 8 asked", 8, true, 400 * kMiB, 64000 * kMiB, 1000 * kMiB, 5,
       std::string("workers capped at 5 of 8 by memory: a memory limit of 1000 MB, 200") + kTail},
      {"the limit applies when the count was given", 8, false, 400 * kMiB, none, 1000 * kMiB, 5,
       std::string("workers capped at 5 of 8 by memory: a memory limit of 1000 MB, 200") + kTail},
      {"a given count ignores the available memory", 16, false, 4000 * kMiB, 10 * kMiB, none, 16,
       std::nullopt},
      {"a limit below one worker still allows one", 4, false, none, none, 10 * kMiB, 1,
       std::string("workers capped at 1 of 4 by memory: a memory limit of 10 MB, 64") + kTail},
      {"image 100 MB assumes 64 MB, not 50", 8, true, 100 * kMiB, none, 256 * kMiB, 4,
       std::string("workers capped at 4 of 8 by memory: a memory limit of 256 MB, 64") + kTail},
      {"image exactly 128 MB assumes 64 MB", 8, true, 128 * kMiB, none, 256 * kMiB, 4,
       std::string("workers capped at 4 of 8 by memory: a memory limit of 256 MB, 64") + kTail},
      {"available memory below the image: budget 0, one worker", 4, true, 200 * kMiB, 100 * kMiB,
       none, 1,
       std::string("workers capped at 1 of 4 by memory: 100 MB available with the image at 200 MB, "
                   "100") +
           kTail},
      {"80% of the available memory less the image", 8, true, 200 * kMiB, 1000 * kMiB, none, 6,
       std::string("workers capped at 6 of 8 by memory: 1000 MB available with the image at 200 "
                   "MB, 100") +
           kTail},
      {"no image reading shows 0 MB", 8, true, none, 320 * kMiB, none, 4,
       std::string("workers capped at 4 of 8 by memory: 320 MB available with the image at 0 MB, "
                   "64") +
           kTail},
      {"exactly enough: no note", 4, true, 128 * kMiB, none, 256 * kMiB, 4, std::nullopt},
      {"requested 0 gives one worker, no note", 0, true, 4000 * kMiB, 1 * kMiB, 1 * kMiB, 1,
       std::nullopt},
      {"no readings, counted automatically", 8, true, none, none, none, 8, std::nullopt},
      {"largest limit and availability do not overflow", 4096, true, none, UINT64_MAX, UINT64_MAX,
       4096, std::nullopt},
      {"largest availability without a limit", 4096, true, none, UINT64_MAX, none, 4096,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemoryCap cap = cap_workers_by_memory(c.requested, c.workers_auto, c.image_rss,
                                                c.mem_available, c.memory_limit);
    EXPECT_EQ(cap.workers, c.workers);
    EXPECT_EQ(cap.note, c.note);
  }
}

// Megabytes shift left by 20; from 2^44 up the result would not fit in 64 bits, so it saturates to
// UINT64_MAX instead.
TEST(MemoryBudgetTest, MegabytesSaturate) {
  EXPECT_EQ(megabytes_to_bytes(1000), 1000 * kMiB);
  EXPECT_EQ(megabytes_to_bytes((1ULL << 44) - 1), ((1ULL << 44) - 1) << 20);
  EXPECT_EQ(megabytes_to_bytes(1ULL << 44), UINT64_MAX);
  EXPECT_EQ(megabytes_to_bytes(UINT64_MAX), UINT64_MAX);
}

// Serves fixed readings and records each pid whose RSS is asked for; asked is mutable because the
// reader methods are const.
class FakeReader final : public MemoryReader {
 public:
  std::optional<std::uint64_t> rss;
  std::optional<std::uint64_t> available;
  mutable std::vector<std::uint32_t> asked;

  std::optional<std::uint64_t> vm_rss_bytes(std::uint32_t pid) const override {
    asked.push_back(pid);
    return rss;
  }
  std::optional<std::uint64_t> mem_available_bytes() const override { return available; }
};

TEST(MemoryBudgetTest, CapForPoolReadsThePoolParent) {
  FakeReader reader;
  reader.rss = 400 * kMiB;
  reader.available = 64000 * kMiB;

  // Pool parent 4242 with a 400 MB image and a 1000 MB limit reproduces the table's 5-of-8 cap,
  // and only that pid is read.
  MemoryCap cap = cap_workers_for_pool(8, true, 4242, 1000, reader);
  EXPECT_EQ(cap.workers, 5U);
  EXPECT_EQ(reader.asked, (std::vector<std::uint32_t>{4242}));

  // A limit so large that shifting it would wrap to a tiny one must not cap anything.
  cap = cap_workers_for_pool(8, true, 4242, (1ULL << 44) + 1, reader);
  EXPECT_EQ(cap.workers, 8U);
  EXPECT_FALSE(cap.note.has_value());

  // Without a pool parent there is no image to read: 64 MB per worker.
  reader.asked.clear();
  cap = cap_workers_for_pool(8, true, std::nullopt, 128, reader);
  EXPECT_TRUE(reader.asked.empty());
  // A 128 MB limit split at the 64 MB floor leaves two workers.
  EXPECT_EQ(cap.workers, 2U);
}

TEST(MemoryBudgetTest, AvailableParallelismIsAtLeastOne) { EXPECT_GE(available_parallelism(), 1U); }

}  // namespace
}  // namespace varnoset::core
