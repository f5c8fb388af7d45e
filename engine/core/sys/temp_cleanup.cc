#include "engine/core/sys/temp_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/core/sys/fd.h"

namespace varnoset::core {
namespace {

// A slot's states. The handler only reads a path in state kReady, after taking it to kRemoving,
// so no thread rewrites a path while the handler reads it.
enum SlotState : int { kFree = 0, kWriting = 1, kReady = 2, kRemoving = 3 };

// A run holds a handful of these files at once (a modules file, one or two pool sockets); the
// bound keeps the table static, so the handler touches no heap.
constexpr int kSlots = 64;

struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};

Slot g_slots[kSlots];

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

extern "C" void remove_listed_files(int sig) {
  const int saved_errno = errno;
  for (Slot& slot : g_slots) {
    int expected = kReady;
    // Left in kRemoving: the process is about to end.
    if (slot.state.compare_exchange_strong(expected, kRemoving)) {
      (void)::unlink(slot.path);
    }
  }
  errno = saved_errno;
  // SA_RESETHAND has put the default disposition back; the signal is blocked while the handler
  // runs, so it is delivered, and ends the process, as soon as the handler returns.
  (void)::raise(sig);
}

bool all_digits(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace

int list_for_signal_cleanup(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.size() >= PATH_MAX) {
    return -1;
  }
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (g_slots[i].state.compare_exchange_strong(expected, kWriting)) {
      std::memcpy(g_slots[i].path, text.c_str(), text.size() + 1);
      g_slots[i].state.store(kReady);
      return i;
    }
  }
  return -1;
}

void unlist_for_signal_cleanup(int slot) {
  if (slot < 0 || slot >= kSlots) {
    return;
  }
  int expected = kReady;
  g_slots[slot].state.compare_exchange_strong(expected, kFree);
}

TempCleanupOnSignals::TempCleanupOnSignals() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (::sigaction(kSignals[i], nullptr, &previous_[i]) != 0 ||
        previous_[i].sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = remove_listed_files;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    installed_[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
  }
}

TempCleanupOnSignals::~TempCleanupOnSignals() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (installed_[i]) {
      (void)::sigaction(kSignals[i], &previous_[i], nullptr);
    }
  }
}

std::optional<pid_t> temp_file_owner(std::string_view name) {
  struct Pattern {
    std::string_view prefix;
    std::string_view suffix;
  };
  constexpr Pattern kPatterns[] = {
      {"varnoset-modules-", ".txt"}, {"varnoset-pool-", ".sock"}, {"varnoset-pool-", ".sock.lock"}};
  for (const auto& pattern : kPatterns) {
    if (!name.starts_with(pattern.prefix) || !name.ends_with(pattern.suffix) ||
        name.size() < pattern.prefix.size() + pattern.suffix.size()) {
      continue;
    }
    auto middle = name.substr(pattern.prefix.size(),
                              name.size() - pattern.prefix.size() - pattern.suffix.size());
    auto dash = middle.find('-');
    if (dash == std::string_view::npos || !all_digits(middle.substr(0, dash)) ||
        !all_digits(middle.substr(dash + 1)) || dash > 9) {
      return std::nullopt;
    }
    pid_t pid = 0;
    for (char c : middle.substr(0, dash)) {
      pid = pid * 10 + (c - '0');
    }
    return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
  }
  return std::nullopt;
}

std::size_t remove_stale_temp_files(const std::filesystem::path& dir) {
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) {
    return 0;
  }
  // fdopendir takes the descriptor over; the copy keeps dir_fd usable for fstatat and unlinkat.
  auto listing = duplicate_fd(dir_fd.get());
  if (!listing) {
    return 0;
  }
  DIR* entries = ::fdopendir(listing->get());
  if (entries == nullptr) {
    return 0;
  }
  (void)listing->release();
  const uid_t our_uid = ::geteuid();
  const pid_t our_pid = ::getpid();
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(entries)) {
    auto owner = temp_file_owner(entry->d_name);
    if (!owner || *owner == our_pid) {
      continue;
    }
    struct stat st {};
    if (::fstatat(dir_fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        st.st_uid != our_uid || !(S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode))) {
      continue;
    }
    // EPERM means the process exists under another user: only ESRCH says it is gone.
    if (::kill(*owner, 0) == 0 || errno != ESRCH) {
      continue;
    }
    // kill() sees only our own pid namespace: a run in another one that shares this directory
    // looks gone while it lives. It holds a lock on each of its files (on a socket's lock file),
    // so only a file whose lock we can take is its leftover.
    const std::string_view name = entry->d_name;
    const bool socket = S_ISSOCK(st.st_mode);
    const std::string lock_name = socket ? std::string(name) + ".lock" : std::string(name);
    UniqueFd lock(::openat(dir_fd.get(), lock_name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (lock) {
      struct stat lock_st {};
      if (::fstat(lock.get(), &lock_st) != 0 || !S_ISREG(lock_st.st_mode) ||
          ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        continue;
      }
    } else if (!socket || errno != ENOENT) {
      continue;
    }
    // A socket without a lock file was left by a program from before runs took locks.
    if (::unlinkat(dir_fd.get(), entry->d_name, 0) == 0) {
      ++removed;
      if (socket && lock) {
        (void)::unlinkat(dir_fd.get(), lock_name.c_str(), 0);
      }
    }
  }
  ::closedir(entries);
  return removed;
}

}  // namespace varnoset::core
