/*
 * Turns file-change events into daemon requests. The notifier's thread pushes changes through a
 * channel, and a Sender closes that channel when the handler is dropped. run_watch_cycles blocks
 * for the first change, then gathers more until 50 ms pass with none. Each path goes through
 * watch_filter_insert, which checks the OwnWrites built by own_writes_of. classify_watch_path then
 * decides what each kept path asks for, and the loop prints the outcome. A lost-events rescan
 * triggers one recycle first.
 */
#include "daemon/watch_loop.h"

#include <array>
#include <chrono>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/core/base/text.h"
#include "engine/core/base/utf8.h"

namespace varnoset::daemon {
namespace {

namespace fs = std::filesystem;

// Changes closer together than this form one cycle: an editor's save or a checkout is a burst.
constexpr auto kQuietWindow = std::chrono::milliseconds(50);

// Names are compared whole, in any directory: "my_setup.py" is a plain source and runs the suite,
// while "setup.py" recycles.
constexpr std::array<std::string_view, 6> kConfigNames = {
    "tox.ini", "setup.py", "setup.cfg", "pytest.ini", "conftest.py", "pyproject.toml"};

// The last component when it is a normal name in UTF-8; empty otherwise.
std::string last_name(const fs::path& path) {
  // The filename of "src/" is empty and the filename of "a/.." is "..", so both give an empty
  // name.
  fs::path name = path.filename();
  std::string text = name.string();
  if (text.empty() || text == "." || text == ".." || !core::is_valid_utf8(text)) {
    return {};
  }
  return text;
}

// Compares element by element. "/a/b/c" against "/a/b" matches "/", "a" and "b" and is below.
// "/a/bc" fails on "bc" against "b". A path equal to `dir` counts, and both paths are expected to
// be lexically normal.
bool is_below_or_same(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) {
      continue;  // the empty element a trailing "/" leaves
    }
    if (p == path.end() || *p != *d) {
      return false;
    }
  }
  return true;
}

// `dir` as it appears below `absolute_root`, when it lies there under any spelling.
std::optional<fs::path> inside_root(const fs::path& absolute_root, const fs::path& dir) {
  std::error_code ec;
  fs::path normal_root = absolute_root.lexically_normal();
  // Tries a purely lexical match first, which needs no disk access when `dir` is already spelled
  // under the root.
  fs::path normal_dir = fs::absolute(dir, ec).lexically_normal();
  if (!ec && is_below_or_same(normal_dir, normal_root)) {
    return normal_dir;
  }
  // Otherwise symbolic links are resolved on both sides; weakly_canonical also accepts a path
  // whose tail does not exist.
  fs::path real_root = fs::weakly_canonical(absolute_root, ec);
  if (ec) {
    return std::nullopt;
  }
  fs::path real_dir = fs::weakly_canonical(dir, ec);
  if (ec || !is_below_or_same(real_dir, real_root)) {
    return std::nullopt;
  }
  // The part below the real root is mapped back onto the root's normal spelling. For example, with
  // root /home/u/p linked to /data/p and dir /data/p/tmp, the relative part is "tmp" and the
  // result is /home/u/p/tmp, as the notifier reports it.
  fs::path relative = real_dir.lexically_relative(real_root);
  if (relative.empty() || relative == ".") {
    return normal_root;
  }
  return (normal_root / relative).lexically_normal();
}

}  // namespace

std::string fmt_watch_outcome(const WatchOutcome& outcome) {
  switch (outcome.kind) {
    case WatchOutcome::Kind::Idle:
      return "Idle";
    case WatchOutcome::Kind::Ran:
      return format("Ran({})", outcome.count);
    case WatchOutcome::Kind::Recycled:
      return format("Recycled({})", outcome.count);
  }
  // Reached only for a kind value outside the enumeration.
  return "Idle";
}

// Configuration names are checked before extensions, so "conftest.py" recycles rather than
// running. The extension is the text after the last dot: "ext.so" recycles, "a.py" runs the full
// suite, and "a.pyc" does nothing.
WatchAction classify_watch_path(const fs::path& path) {
  std::string name = last_name(path);
  if (name.empty()) {
    return WatchAction::None;
  }
  for (std::string_view config : kConfigNames) {
    if (name == config) {
      return WatchAction::Recycle;
    }
  }
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    return WatchAction::None;  // no extension, or a name like ".bashrc" or ".py"
  }
  std::string_view extension = std::string_view(name).substr(dot + 1);
  if (extension == "so" || extension == "pyd" || extension == "dylib") {
    return WatchAction::Recycle;
  }
  if (extension == "py") {
    return WatchAction::RunFull;
  }
  return WatchAction::None;
}

OwnWrites own_writes_of(const fs::path& absolute_root, const std::optional<std::string>& cache_dir,
                        const fs::path& temp_dir) {
  fs::path root = absolute_root.lexically_normal();
  OwnWrites own;
  own.files = {root / ".varnoset-state.json", root / ".varnoset-state.json.lock",
               root / ".varnoset-subinterp.json"};
  own.directories = {root / ".varnoset-cache"};
  // A cache or temp dir that is the root itself would hide every change: only ones strictly below.
  auto add_below_root = [&](const fs::path& dir) {
    // A path that resolves to the root itself is skipped.
    if (auto inside = inside_root(absolute_root, dir); inside && *inside != root) {
      own.directories.push_back(*inside);
    }
  };
  if (cache_dir) {
    add_below_root(*cache_dir);
  }
  add_below_root(temp_dir);
  return own;
}

bool watch_filter_insert(PendingSet& pending, const fs::path& path, const OwnWrites& own) {
  std::string name = last_name(path);
  if (name.empty()) {
    return false;
  }
  // Matching "__pycache__" as a name prefix also drops events on the directory itself.
  if (ends_with(name, "~") || ends_with(name, ".swp") || starts_with(name, ".#") ||
      starts_with(name, "__pycache__")) {
    return false;
  }
  // Checks every component, so "src/__pycache__/m.pyc" and ".git/index" are dropped even when
  // their last name would pass.
  for (const auto& component : path) {
    if (component == "__pycache__" || component == ".git") {
      return false;
    }
  }
  // Normalizes so that "root/./x" compares equal to the own entries, which are already normal.
  fs::path normal = path.lexically_normal();
  for (const auto& file : own.files) {
    // The files are rewritten through a temporary name beside them ("{name}.tmp-{pid}-{n}").
    if (normal == file ||
        (normal.parent_path() == file.parent_path() &&
         starts_with(normal.filename().string(), file.filename().string() + ".tmp-"))) {
      return false;
    }
  }
  for (const auto& dir : own.directories) {
    if (is_below_or_same(normal, dir)) {
      return false;
    }
  }
  // The set keeps the path as reported, and repeated events for one path within a cycle collapse
  // into one entry.
  pending.insert(path);
  return true;
}

std::size_t reply_result_count(RpcResponse reply) {
  if (const auto* ran = std::get_if<RpcResponse::Ran>(&reply.value)) {
    return ran->results.size();
  }
  if (const auto* ran_full = std::get_if<RpcResponse::RanFull>(&reply.value)) {
    return ran_full->results.size();
  }
  return 0;
}

// A root that starts with "/" is returned as it is, without normalizing. A relative root "proj"
// becomes "{cwd}/proj".
Result<fs::path, std::string> absolute_watch_root(const std::string& root) {
  if (starts_with(root, "/")) {
    return fs::path(root);
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) {
    return unexpected(ec.message());
  }
  return cwd / root;
}

void forward_event_paths(const Result<core::FileChange, IoError>& item, ChangeChannel& changes) {
  if (!item) {
    return;  // errors after the start are not reported; the watch goes on
  }
  (void)changes.push(*item);  // refused only once the receiving loop has ended
}

Result<Watcher, std::string> start_watcher(const fs::path& absolute_root) {
  // Closes the channel when the notifier drops its handler (its thread ended), so the loop ends.
  struct Sender {
    std::shared_ptr<ChangeChannel> changes;
    explicit Sender(std::shared_ptr<ChangeChannel> c) : changes(std::move(c)) {}
    // Each copy of the handler shares one Sender. Its destructor runs when the last copy goes,
    // which closes the channel; the loop's pop then returns empty and the loop returns.
    ~Sender() { changes->close(); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
  };
  Watcher watcher;
  watcher.changes = std::make_shared<ChangeChannel>();
  // Held in a shared_ptr because std::function needs a copyable callable and Sender cannot be
  // copied.
  auto sender = std::make_shared<Sender>(watcher.changes);
  core::NotifierOptions options;
  // Their changes are all dropped by the filter; not watching them saves watches and wake-ups.
  options.skipped_directory_names = {".git", "__pycache__"};
  auto notifier = core::FileNotifier::start(
      absolute_root,
      [sender](Result<core::FileChange, IoError> item) {
        forward_event_paths(item, *sender->changes);
      },
      std::move(options));
  // When the start fails, the handler and its Sender are destroyed, which closes the channel of
  // the discarded watcher.
  if (!notifier) {
    return unexpected(notifier.error().display());
  }
  watcher.notifier = std::move(*notifier);
  return watcher;
}

int run_watch_cycles(ChangeChannel& changes, const fs::path& absolute_root, const OwnWrites& own,
                     const std::function<RpcResponse(RpcRequest)>& handle, std::FILE* out) {
  // Flushes after every line so each decision shows up while the watch is still running.
  auto print = [out](const fs::path& path, const WatchOutcome& outcome) {
    std::string line = format("{}: {}\n", path.string(), fmt_watch_outcome(outcome));
    std::fputs(line.c_str(), out);
    std::fflush(out);
  };
  for (;;) {
    // Blocks until the first change of a cycle. An empty result means the channel is closed, and
    // the loop returns 0.
    auto first = changes.pop();
    if (!first) {
      return 0;
    }
    PendingSet pending;
    bool rescan = false;
    auto take = [&](const core::FileChange& change) {
      if (change.kind == core::FileChange::Kind::Rescan) {
        rescan = true;
      } else {
        watch_filter_insert(pending, change.path, own);
      }
    };
    take(*first);
    bool closed = false;
    for (;;) {
      // Every event restarts the 50 ms window. Events at 0, 30 and 70 ms form one cycle, which
      // ends at 120 ms.
      auto next = changes.pop_until(core::SteadyClock::now() + kQuietWindow);
      if (next.status != core::PopStatus::Value) {
        // On close, the paths already gathered are still handled before returning.
        closed = next.status == core::PopStatus::Closed;
        break;
      }
      take(*next.value);
    }

    // A rescan is handled before the pending paths, and those paths are still processed
    // afterwards.
    if (rescan) {
      // Events were lost: any file may have changed, configuration included.
      auto reply = handle(RpcRequest{RpcRequest::Recycle{}});
      print(absolute_root, {WatchOutcome::Kind::Recycled, reply_result_count(std::move(reply))});
    }
    // One request per kept path, in set order: three edited .py files start three full runs.
    for (const auto& path : pending) {
      WatchOutcome outcome;
      switch (classify_watch_path(path)) {
        case WatchAction::Recycle:
          outcome = {WatchOutcome::Kind::Recycled,
                     reply_result_count(handle(RpcRequest{RpcRequest::Recycle{}}))};
          break;
        case WatchAction::RunFull:
          outcome = {WatchOutcome::Kind::Ran,
                     reply_result_count(handle(
                         RpcRequest{RpcRequest::RunFull{std::nullopt, std::nullopt, false}}))};
          break;
        case WatchAction::None:
          break;
      }
      // Paths that ask for nothing are still printed, as "Idle".
      print(path, outcome);
    }
    if (closed) {
      return 0;
    }
  }
}

}  // namespace varnoset::daemon
