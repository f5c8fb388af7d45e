/*
 * Keeps one parsed copy of the state file in memory and decides when it may be handed out again. A
 * copy is trusted only while an lstat stamp of the file (device, inode, size, modification and
 * change times) matches the stamp taken when it was read or written. load reads through
 * load_persisted_state and keeps the result only when the file stayed put and no warning was
 * added. Written states are kept through keep_written, which refuses any state with text that is
 * not valid UTF-8.
 */
#include "engine/daemon_lib/state/state_memo.h"

#include <sys/stat.h>

#include <utility>

#include "engine/core/base/utf8.h"

namespace varnoset::daemon {

std::optional<FileVersion> file_version_of(const std::filesystem::path& path) {
  struct stat info {};
  // lstat, not stat: a symbolic link or any non-regular file gets no stamp, so its content is
  // never kept.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  FileVersion stamp;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = static_cast<std::uint64_t>(info.st_size);
  // Nanoseconds as one signed 64-bit count; for example tv_sec 2 and tv_nsec 5 give 2000000005.
  stamp.mtime_ns = std::int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
  stamp.ctime_ns = std::int64_t{info.st_ctim.tv_sec} * 1000000000 + info.st_ctim.tv_nsec;
  return stamp;
}

bool state_round_trips(const PersistedState& state) {
  auto ok = [](const std::string& text) { return core::is_valid_utf8(text); };
  for (const auto& [path, hash] : state.files) {
    if (!ok(path) || !ok(hash)) {
      return false;
    }
  }
  for (const auto& [node_id, record] : state.tests) {
    if (!ok(node_id) || !ok(record.detail) || (record.skip_origin && !ok(*record.skip_origin)) ||
        (record.teardown_error && !ok(*record.teardown_error))) {
      return false;
    }
    for (const auto& dep : record.deps) {
      if (!ok(dep)) {
        return false;
      }
    }
    for (const auto& keyword : record.keywords) {
      if (!ok(keyword)) {
        return false;
      }
    }
  }
  for (const auto& [module, verdict] : state.safe_modules) {
    if (!ok(module) || !ok(verdict.hash)) {
      return false;
    }
  }
  for (const auto& [node_id, ms] : state.durations) {
    if (!ok(node_id)) {
      return false;
    }
  }
  for (const auto& [node_id, us] : state.durations_us) {
    if (!ok(node_id)) {
      return false;
    }
  }
  for (const auto& node_id : state.forced_fork) {
    if (!ok(node_id)) {
      return false;
    }
  }
  return true;
}

std::shared_ptr<const PersistedState> StateMemo::load(const std::filesystem::path& path,
                                                      std::vector<std::string>& notes) {
  if (auto kept = lookup(path)) {
    return kept;
  }
  // Dropped first, so a copy for another path or an older stamp never survives a read that ends up
  // not kept.
  forget();
  // Stamped before and after the read: a file replaced while it was read is not kept, since the
  // text read may be either version.
  // A file refused with a warning is not kept either, so that every run repeats the warning.
  auto before = file_version_of(path);
  std::size_t notes_before = notes.size();
  auto state = std::make_shared<PersistedState>(load_persisted_state(path, notes));
  if (before && notes.size() == notes_before && file_version_of(path) == before) {
    path_ = path;
    stamp_ = before;
    state_ = state;
  }
  return state;
}

std::shared_ptr<const PersistedState> StateMemo::lookup(const std::filesystem::path& path) const {
  if (!stamp_ || path != path_ || file_version_of(path) != stamp_) {
    return nullptr;
  }
  return state_;
}

void StateMemo::remember_written(const std::filesystem::path& path, PersistedState state) {
  keep_written(path, std::make_shared<PersistedState>(std::move(state)));
}

void StateMemo::keep_written(const std::filesystem::path& path,
                             std::shared_ptr<PersistedState> state) {
  forget();
  // Such a state would read back from the file differently, so nothing is kept and the next load
  // parses the file.
  if (!state_round_trips(*state)) {
    return;
  }
  auto stamp = file_version_of(path);
  // The file may be gone or no longer regular by now; then the memo stays empty.
  if (!stamp) {
    return;
  }
  path_ = path;
  stamp_ = stamp;
  state_ = std::move(state);
}

PersistedState* StateMemo::current(const std::filesystem::path& path) {
  if (!stamp_ || path != path_ || file_version_of(path) != stamp_) {
    return nullptr;
  }
  // A count above one means a run still holds the pointer load returned; the copy leaves that
  // run's view unchanged while the save edits the memo's own.
  if (state_.use_count() > 1) {
    state_ = std::make_shared<PersistedState>(*state_);
  }
  return state_.get();
}

void StateMemo::remember_written_in_place(const std::filesystem::path& path) {
  if (state_) {
    // state_ is moved out before keep_written forgets; it comes back only if it round trips and
    // the file can be stamped.
    keep_written(path, std::move(state_));
  }
}

void StateMemo::forget() {
  stamp_.reset();
  state_.reset();
}

}  // namespace varnoset::daemon
