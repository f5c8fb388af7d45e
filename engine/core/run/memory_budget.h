// The memory budget decides how many fork-tier workers a run may start: each worker is assumed to
// grow to half the warm pool parent's resident memory (at least 64 MB), and either the configured
// limit or most of the machine's available memory is divided by that. The /proc readings sit behind
// MemoryReader so the fork executor and the lanes can be tested with injected values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnoset::core {

struct MemoryCap {
  std::optional<std::string> note;  // present only when the count was lowered
  unsigned workers = 1;
};

// The value of the first line of `text` that starts with `key` (exact bytes), times 1024: /proc
// states kB. Absent when `text` is not UTF-8, no line starts with `key`, or the first word after
// the key is not an unsigned decimal ("+" allowed) that fits 64 bits. Saturates at the largest u64.
std::optional<std::uint64_t> parse_proc_field(std::string_view text, std::string_view key);

// parse_proc_field of the whole file at `path`; absent when it cannot be read.
std::optional<std::uint64_t> proc_status_field(const std::filesystem::path& path,
                                               std::string_view key);

// The "VmRSS:" of process `pid` in bytes, from <proc_root>/<pid>/status.
std::optional<std::uint64_t> read_vm_rss_bytes(std::uint32_t pid,
                                               const std::filesystem::path& proc_root = "/proc");

// `requested` workers lowered to what memory allows. `image_rss` is the pool parent's resident
// memory, `mem_available` the machine's MemAvailable, `memory_limit` the configured limit; all in
// bytes, each optional. The limit applies whatever `workers_auto` says; the available memory only
// when the count was chosen automatically.
MemoryCap cap_workers_by_memory(unsigned requested, bool workers_auto,
                                std::optional<std::uint64_t> image_rss,
                                std::optional<std::uint64_t> mem_available,
                                std::optional<std::uint64_t> memory_limit);

// A limit in whole megabytes as bytes; saturates rather than wrapping a huge limit to a small one.
std::uint64_t megabytes_to_bytes(std::uint64_t mb);

// Where the memory readings come from.
class MemoryReader {
 public:
  virtual ~MemoryReader() = default;
  virtual std::optional<std::uint64_t> vm_rss_bytes(std::uint32_t pid) const = 0;
  virtual std::optional<std::uint64_t> mem_available_bytes() const = 0;
};

// Reads /proc (or another root with the same layout).
class ProcMemoryReader final : public MemoryReader {
 public:
  explicit ProcMemoryReader(std::filesystem::path proc_root = "/proc")
      : proc_root_(std::move(proc_root)) {}
  std::optional<std::uint64_t> vm_rss_bytes(std::uint32_t pid) const override;
  std::optional<std::uint64_t> mem_available_bytes() const override;

 private:
  std::filesystem::path proc_root_;
};

// The fork executor's step: reads the pool parent's VmRSS and MemAvailable just before capping.
MemoryCap cap_workers_for_pool(unsigned requested, bool workers_auto,
                               std::optional<std::uint32_t> pool_pid,
                               std::optional<std::uint64_t> memory_limit_mb,
                               const MemoryReader& reader);

// CPUs this process may run on (its affinity mask), at least 1; 4 when that cannot be read.
unsigned available_parallelism();

}  // namespace varnoset::core
