#include "engine/core/run/memory_budget.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "engine/core/base/text.h"
#include "engine/core/sys/fd.h"

namespace varnoset::core {
namespace {

constexpr std::uint64_t kMinPerWorker = 64ULL << 20;
constexpr unsigned kFallbackParallelism = 4;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) {
    return UINT64_MAX;
  }
  return a * b;
}

// Decodes one UTF-8 scalar value at `pos`, advancing it; nothing for an invalid sequence (overlong
// forms, surrogates and values past U+10FFFF included).
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() - pos < len) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  pos += len;
  return cp;
}

bool valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (!decode_utf8(s, pos)) {
      return false;
    }
  }
  return true;
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::optional<std::uint64_t> parse_proc_field(std::string_view text, std::string_view key) {
  if (!valid_utf8(text)) {
    return std::nullopt;
  }
  std::string_view rest = text;
  for (;;) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (starts_with(line, key)) {
      line.remove_prefix(key.size());
      // Only the first matching line counts; the text is valid UTF-8, so decoding cannot fail.
      std::size_t pos = 0;
      std::size_t start = line.size();
      while (pos < line.size()) {
        const std::size_t at = pos;
        if (!is_unicode_space(*decode_utf8(line, pos))) {
          start = at;
          break;
        }
      }
      if (start == line.size()) {
        return std::nullopt;
      }
      pos = start;
      std::size_t end = line.size();
      while (pos < line.size()) {
        const std::size_t at = pos;
        if (is_unicode_space(*decode_utf8(line, pos))) {
          end = at;
          break;
        }
      }
      const auto value = parse_u64(line.substr(start, end - start));
      if (!value) {
        return std::nullopt;
      }
      return saturating_mul(*value, 1024);
    }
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
  return proc_status_field(proc_root / std::to_string(pid) / "status", "VmRSS:");
}

std::uint64_t megabytes_to_bytes(std::uint64_t mb) { return saturating_mul(mb, 1ULL << 20); }

MemoryCap cap_workers_by_memory(unsigned requested, bool workers_auto,
                                std::optional<std::uint64_t> image_rss,
                                std::optional<std::uint64_t> mem_available,
                                std::optional<std::uint64_t> memory_limit) {
  const unsigned req = std::max(requested, 1U);
  std::uint64_t per = kMinPerWorker;
  if (image_rss && *image_rss / 2 > kMinPerWorker) {
    per = *image_rss / 2;
  }

  std::uint64_t cap = 0;
  std::string reason;
  if (memory_limit) {
    cap = *memory_limit / per;
    reason = format("a memory limit of {} MB", *memory_limit >> 20);
  } else if (workers_auto && mem_available) {
    // 80% of the available memory without overflowing for any u64.
    const std::uint64_t m = *mem_available;
    const std::uint64_t usable = m / 100 * 80 + m % 100 * 80 / 100;
    std::uint64_t budget = usable;
    if (image_rss) {
      budget = usable >= *image_rss ? usable - *image_rss : 0;
    }
    cap = budget / per;
    reason =
        format("{} MB available with the image at {} MB", m >> 20, image_rss.value_or(0) >> 20);
  } else {
    return MemoryCap{std::nullopt, req};
  }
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
    const int err = errno;
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) {
      return count > 0 ? static_cast<unsigned>(count) : kFallbackParallelism;
    }
    if (err != EINVAL) {
      return kFallbackParallelism;
    }
  }
  return kFallbackParallelism;
}

}  // namespace varnoset::core
