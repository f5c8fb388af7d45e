/*
 * Reads memory figures from proc-style text files and uses them to limit how many workers start,
 * and counts the CPUs the process may run on. parse_proc_field finds the first "Key: value" line
 * and returns the value, read as kibibytes, in bytes; proc_status_field, read_vm_rss_bytes and
 * ProcMemoryReader read it from files under a proc root. cap_workers_for_pool gathers the pool's
 * resident size, the available memory and an optional limit, then cap_workers_by_memory divides a
 * byte budget by a per-worker estimate and explains any cut it makes.
 */
#include "engine/core/run/memory_budget.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "engine/core/base/text.h"
#include "engine/core/base/utf8.h"
#include "engine/core/sys/fd.h"

namespace varnoset::core {
namespace {

// The smallest memory assumed for each worker, 64 MiB.
constexpr std::uint64_t kMinPerWorker = 64ULL << 20;
// Used whenever the affinity mask cannot be read or counts no CPU.
constexpr unsigned kFallbackParallelism = 4;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // b above UINT64_MAX / a is exactly when a * b would exceed UINT64_MAX.
  if (a != 0 && b > UINT64_MAX / a) {
    return UINT64_MAX;
  }
  return a * b;
}

}  // namespace

std::optional<std::uint64_t> parse_proc_field(std::string_view text, std::string_view key) {
  // Rejecting invalid UTF-8 up front is what lets decode_utf8 below run without error handling.
  if (!is_valid_utf8(text)) {
    return std::nullopt;
  }
  std::string_view rest = text;
  for (;;) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Strips the carriage return of a CRLF line ending.
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (starts_with(line, key)) {
      line.remove_prefix(key.size());
      // Only the first matching line counts: its first word between Unicode white space. The text
      // is valid UTF-8, so decoding cannot go wrong.
      line.remove_prefix(leading_white_space_bytes(line));
      std::size_t end = 0;
      while (end < line.size()) {
        std::size_t next = end;
        if (is_unicode_white_space(decode_utf8(line, next))) {
          break;
        }
        end = next;
      }
      const auto value = parse_u64(line.substr(0, end));
      if (!value) {
        return std::nullopt;
      }
      // Example: "VmRSS:   2048 kB" yields the word "2048", so 2048 * 1024 = 2097152 bytes;
      // whatever follows the number is ignored.
      return saturating_mul(*value, 1024);
    }
    // Last line checked and no key found.
    if (nl == std::string_view::npos) {
      return std::nullopt;
    }
    rest.remove_prefix(nl + 1);
  }
}

std::optional<std::uint64_t> proc_status_field(const std::filesystem::path& path,
                                               std::string_view key) {
  const auto text = read_whole_file(path);
  if (!text) {
    return std::nullopt;
  }
  return parse_proc_field(*text, key);
}

std::optional<std::uint64_t> read_vm_rss_bytes(std::uint32_t pid,
                                               const std::filesystem::path& proc_root) {
  // Example: pid 1234 reads proc_root/1234/status.
  return proc_status_field(proc_root / std::to_string(pid) / "status", "VmRSS:");
}

std::uint64_t megabytes_to_bytes(std::uint64_t mb) { return saturating_mul(mb, 1ULL << 20); }

MemoryCap cap_workers_by_memory(unsigned requested, bool workers_auto,
                                std::optional<std::uint64_t> image_rss,
                                std::optional<std::uint64_t> mem_available,
                                std::optional<std::uint64_t> memory_limit) {
  // A request of 0 is treated as 1.
  const unsigned req = std::max(requested, 1U);
  std::uint64_t per = kMinPerWorker;
  // Half the image's resident size when that beats the floor: an image of 512 MiB gives 256 MiB
  // per worker.
  if (image_rss && *image_rss / 2 > kMinPerWorker) {
    per = *image_rss / 2;
  }

  std::uint64_t cap = 0;
  std::string reason;
  if (memory_limit) {
    // An explicit limit wins over the available-memory figure and applies even when the worker
    // count was not automatic.
    cap = *memory_limit / per;
    reason = format("a memory limit of {} MB", *memory_limit >> 20);
  } else if (workers_auto && mem_available) {
    // 80% of the available memory without overflowing for any u64.
    const std::uint64_t m = *mem_available;
    // Splitting m into hundreds and a remainder keeps every product small: m = 1050 gives 10 * 80
    // + 50 * 80 / 100 = 800 + 40 = 840.
    const std::uint64_t usable = m / 100 * 80 + m % 100 * 80 / 100;
    std::uint64_t budget = usable;
    if (image_rss) {
      // The image is already resident, so it comes out of the budget; a budget it exceeds becomes
      // 0.
      budget = usable >= *image_rss ? usable - *image_rss : 0;
    }
    cap = budget / per;
    reason =
        format("{} MB available with the image at {} MB", m >> 20, image_rss.value_or(0) >> 20);
  } else {
    // Neither a limit nor an automatic count with a known available figure: the request stands
    // uncapped.
    return MemoryCap{std::nullopt, req};
  }
  // At least one worker even when the budget is smaller than one worker's share.
  cap = std::max<std::uint64_t>(cap, 1);

  if (requested <= cap) {
    return MemoryCap{std::nullopt, req};
  }
  // cap < requested, so it fits an unsigned.
  const auto workers = static_cast<unsigned>(cap);
  return MemoryCap{
      format("workers capped at {} of {} by memory: {}, {} MB assumed per worker (half "
             "the image, at least 64 MB); --workers sets a count outright",
             workers, req, reason, per >> 20),
      workers};
}

std::optional<std::uint64_t> ProcMemoryReader::vm_rss_bytes(std::uint32_t pid) const {
  return read_vm_rss_bytes(pid, proc_root_);
}

std::optional<std::uint64_t> ProcMemoryReader::mem_available_bytes() const {
  return proc_status_field(proc_root_ / "meminfo", "MemAvailable:");
}

MemoryCap cap_workers_for_pool(unsigned requested, bool workers_auto,
                               std::optional<std::uint32_t> pool_pid,
                               std::optional<std::uint64_t> memory_limit_mb,
                               const MemoryReader& reader) {
  std::optional<std::uint64_t> image_rss;
  if (pool_pid) {
    // Without a pool pid there is no image size, so the per-worker estimate stays at the floor and
    // nothing is subtracted from the budget.
    image_rss = reader.vm_rss_bytes(*pool_pid);
  }
  std::optional<std::uint64_t> limit;
  if (memory_limit_mb) {
    limit = megabytes_to_bytes(*memory_limit_mb);
  }
  return cap_workers_by_memory(requested, workers_auto, image_rss, reader.mem_available_bytes(),
                               limit);
}

unsigned available_parallelism() {
  // The affinity mask may be larger than the default cpu_set_t on very large machines; grow it
  // until the kernel accepts the size.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) {
      return kFallbackParallelism;
    }
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    // Saved before CPU_FREE, which could change errno.
    const int err = errno;
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) {
      return count > 0 ? static_cast<unsigned>(count) : kFallbackParallelism;
    }
    // Only EINVAL means the set was too small; any other error stops the search.
    if (err != EINVAL) {
      return kFallbackParallelism;
    }
  }
  return kFallbackParallelism;
}

}  // namespace varnoset::core
