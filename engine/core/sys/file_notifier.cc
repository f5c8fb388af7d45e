#include "engine/core/sys/file_notifier.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "engine/core/base/text.h"

namespace varnoset::core {
namespace {

// Writes and tree changes only. IN_ACCESS, IN_OPEN and IN_CLOSE_NOWRITE are left out on purpose:
// importing a module or reading a file must never look like an edit. IN_ATTRIB is kept because
// `touch` changes nothing but the times; IN_CLOSE_WRITE because some editors write through a
// descriptor opened earlier. IN_ONLYDIR and IN_DONT_FOLLOW keep a symbolic link from pulling a
// tree outside the root into the watch.
constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE |
                                     IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// Room for many events per read; inotify never splits one event across reads.
constexpr std::size_t kEventBuffer = 64 * 1024;

bool is_below_or_same(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (p == path.end() || *p != *d) {
      return false;
    }
  }
  return true;
}

}  // namespace

FileNotifier::FileNotifier(std::filesystem::path root, NotifierOptions options)
    : root_(std::move(root)), options_(std::move(options)) {}

Result<std::unique_ptr<FileNotifier>, IoError> FileNotifier::start(std::filesystem::path root,
                                                                   Handler handler,
                                                                   NotifierOptions options) {
  std::unique_ptr<FileNotifier> notifier(new FileNotifier(std::move(root), std::move(options)));
  notifier->inotify_ = UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!notifier->inotify_) {
    return unexpected(IoError::from_errno(errno));
  }
  notifier->wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!notifier->wake_) {
    return unexpected(IoError::from_errno(errno));
  }
  // A missing root must fail here: below the root, a vanished directory is quietly skipped.
  struct stat st {};
  int err = ::stat(notifier->root_.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
  if (err != 0) {
    return unexpected(IoError::from_text(format("cannot watch {}: {}", notifier->root_.string(),
                                                IoError::from_errno(err).display())));
  }
  VARNOSET_TRY(notifier->add_watch(notifier->root_));
  VARNOSET_TRY(notifier->watch_tree(notifier->root_, nullptr));
  try {
    FileNotifier* self = notifier.get();
    notifier->thread_ =
        std::thread([self, h = std::move(handler)]() mutable { self->run(std::move(h)); });
  } catch (const std::system_error& e) {
    return unexpected(IoError::from_errno(e.code().value()));
  }
  return notifier;
}

FileNotifier::~FileNotifier() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    // The eventfd cannot be full at a count of 1; if the write failed anyway the join would block,
    // so the loop also ends on its own once the root disappears.
    (void)::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
}

std::size_t FileNotifier::watch_count() const {
  std::lock_guard<std::mutex> lock(watches_.mutex);
  return watches_.by_descriptor.size();
}

bool FileNotifier::skipped(const std::filesystem::path& dir) const {
  std::string name = dir.filename().string();
  return std::find(options_.skipped_directory_names.begin(), options_.skipped_directory_names.end(),
                   name) != options_.skipped_directory_names.end();
}

Result<void, IoError> FileNotifier::add_watch(const std::filesystem::path& dir) {
  int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), kWatchMask);
  if (wd < 0) {
    int err = errno;
    // Gone or replaced by a file since it was listed: nothing to watch there.
    if (err == ENOENT || err == ENOTDIR) {
      return {};
    }
    IoError io = IoError::from_errno(err);
    std::string hint = err == ENOSPC ? " (the system's inotify watch limit is reached)" : "";
    return unexpected(
        IoError::from_text(format("cannot watch {}: {}{}", dir.string(), io.display(), hint)));
  }
  std::lock_guard<std::mutex> lock(watches_.mutex);
  // Adding a watch twice for one directory gives the same descriptor; the path is refreshed.
  watches_.by_descriptor[wd] = dir;
  return {};
}

Result<void, IoError> FileNotifier::watch_tree(const std::filesystem::path& dir,
                                               const Handler* report) {
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(
      dir, std::filesystem::directory_options::skip_permission_denied, ec);
  if (ec) {
    return {};  // vanished or unreadable: there is nothing below it to watch
  }
  for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      return {};
    }
    const auto& entry = *it;
    std::error_code type_ec;
    bool is_dir = entry.is_directory(type_ec) && !entry.is_symlink(type_ec);
    if (is_dir && skipped(entry.path())) {
      it.disable_recursion_pending();
      continue;
    }
    if (report != nullptr) {
      (*report)(FileChange{FileChange::Kind::Created, entry.path()});
    }
    if (is_dir) {
      VARNOSET_TRY(add_watch(entry.path()));
    } else {
      it.disable_recursion_pending();
    }
  }
  return {};
}

void FileNotifier::forget_tree(const std::filesystem::path& dir) {
  std::lock_guard<std::mutex> lock(watches_.mutex);
  for (auto it = watches_.by_descriptor.begin(); it != watches_.by_descriptor.end();) {
    if (is_below_or_same(it->second, dir)) {
      // The kernel may already have dropped it (the directory was deleted); then this fails.
      (void)::inotify_rm_watch(inotify_.get(), it->first);
      it = watches_.by_descriptor.erase(it);
    } else {
      ++it;
    }
  }
}

void FileNotifier::run(Handler handler) {
  (void)::pthread_setname_np(::pthread_self(), "varnoset-notify");
  pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      handler(unexpected(IoError::from_errno(errno)));
      return;
    }
    if (fds[1].revents != 0) {
      return;
    }
    if (fds[0].revents != 0 && !drain_events(handler)) {
      return;
    }
  }
}

bool FileNotifier::drain_events(const Handler& handler) {
  alignas(inotify_event) char buffer[kEventBuffer];
  for (;;) {
    ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return true;
      }
      handler(unexpected(IoError::from_errno(errno)));
      return false;
    }
    if (n == 0) {
      return true;
    }
    for (char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + event->len;

      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        // Events were lost, so directories created meanwhile may be unwatched: walk the whole tree
        // again and tell the handler that anything may have changed.
        auto rewatched = watch_tree(root_, nullptr);
        if (!rewatched) {
          handler(unexpected(rewatched.error()));
        }
        handler(FileChange{FileChange::Kind::Rescan, root_});
        continue;
      }

      std::filesystem::path dir;
      {
        std::lock_guard<std::mutex> lock(watches_.mutex);
        auto found = watches_.by_descriptor.find(event->wd);
        if (found == watches_.by_descriptor.end()) {
          continue;  // a watch removed while its events were queued
        }
        dir = found->second;
        if ((event->mask & IN_IGNORED) != 0) {
          watches_.by_descriptor.erase(found);
          if (watches_.by_descriptor.empty()) {
            return false;  // the root itself is gone: nothing is left to watch
          }
          continue;
        }
      }

      if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        // The parent's watch reports a directory below the root that goes away; only the root has
        // no parent to say so.
        if (dir == root_) {
          handler(FileChange{FileChange::Kind::Removed, root_});
        }
        continue;
      }

      std::filesystem::path path = event->len > 0 ? dir / std::string(event->name) : dir;
      bool is_dir = (event->mask & IN_ISDIR) != 0;
      FileChange::Kind kind = FileChange::Kind::Modified;
      if ((event->mask & IN_CREATE) != 0) {
        kind = FileChange::Kind::Created;
      } else if ((event->mask & IN_DELETE) != 0) {
        kind = FileChange::Kind::Removed;
      } else if ((event->mask & (IN_MOVED_FROM | IN_MOVED_TO)) != 0) {
        kind = FileChange::Kind::Renamed;
      }
      if (is_dir && skipped(path)) {
        continue;
      }
      handler(FileChange{kind, path});

      if (is_dir && (event->mask & IN_MOVED_FROM) != 0) {
        forget_tree(path);
      }
      if (is_dir && (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        auto added = add_watch(path);
        if (added) {
          added = watch_tree(path, &handler);
        }
        if (!added) {
          handler(unexpected(added.error()));
        }
      }
    }
  }
}

}  // namespace varnoset::core
