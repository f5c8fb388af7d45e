#include "engine/core/sys/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "engine/core/base/text.h"
#include "engine/core/sys/fd.h"

namespace varnoset::core {
namespace {

namespace fs = std::filesystem;

// Names temporary files; with the process id it keeps two writers from sharing one name.
std::atomic<std::uint64_t> temp_counter{0};

// The kernel's own limit on links followed in one lookup; a longer chain is a loop.
constexpr int kMaxLinkHops = 40;

// `path` with its last component followed through every symbolic link it is; nothing for a loop.
std::optional<fs::path> follow_last_links(fs::path path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    if (ec || !fs::is_symlink(status)) {
      return path;
    }
    auto target = fs::read_symlink(path, ec);
    if (ec) {
      return std::nullopt;
    }
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return std::nullopt;
}

// `path` with every link among its existing parts resolved; what does not exist yet is kept as
// written, made lexically normal.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  auto absolute = fs::absolute(path, ec);
  if (ec) {
    absolute = path;
  }
  auto canonical = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : canonical;
}

bool is_within(const fs::path& inner, const fs::path& outer) {
  auto rel = inner.lexically_relative(outer);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

std::optional<fs::path> write_target_within(const fs::path& root, const fs::path& path) {
  auto followed = follow_last_links(path);
  if (!followed) {
    return std::nullopt;
  }
  // The target of a dangling link does not exist yet: the rename would replace the link itself,
  // but only a target inside the root may be created, so it is judged like any other target.
  auto target = resolved(*followed);
  if (!is_within(target, resolved(root.empty() ? fs::path(".") : root))) {
    return std::nullopt;
  }
  return target;
}

std::string WriteError::display() const {
  switch (kind) {
    case Kind::LeavesRoot:
      return "a symbolic link leads out of the project";
    case Kind::IsLink:
      return "it is a symbolic link";
    case Kind::Unreadable:
      return "it exists but cannot be read";
    case Kind::Busy:
      return "another process holds its lock";
    case Kind::Io:
      break;
  }
  return io.display();
}

std::string leaves_root_note(const fs::path& path) {
  return format("{} not written — a symbolic link leads out of the project", path.native());
}

std::optional<std::string> refused_write_note(const fs::path& path, const WriteError& error) {
  if (error.kind == WriteError::Kind::Io || error.kind == WriteError::Kind::Busy) {
    return std::nullopt;
  }
  return format("{} not written — {}", path.native(), error.display());
}

Result<void, WriteError> write_file_atomically(const fs::path& root, const fs::path& path,
                                               std::string_view text) {
  auto within = write_target_within(root, path);
  if (!within) {
    return unexpected(WriteError::leaves_root());
  }
  // A link at the name is left alone wherever it leads: what it points at is not ours to replace.
  // Checking first is enough: the rename below replaces a link planted meanwhile, it never follows
  // one.
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    return unexpected(WriteError::is_link());
  }
  const fs::path& target = path;
  auto temp = target;
  temp += format(".tmp-{}-{}", static_cast<long long>(::getpid()), temp_counter.fetch_add(1));

  struct stat old_stat {};
  const bool had_file = ::lstat(target.c_str(), &old_stat) == 0 && S_ISREG(old_stat.st_mode);

  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) {
    return unexpected(WriteError::from_errno(errno));
  }
  auto fail = [&](int err) -> Result<void, WriteError> {
    fd.reset();
    // The temporary file holds nothing anyone reads; a failed removal only leaves litter.
    (void)::unlink(temp.c_str());
    return unexpected(WriteError::from_errno(err));
  };
  if (had_file && ::fchmod(fd.get(), old_stat.st_mode & 07777) != 0) {
    return fail(errno);
  }
  auto written = write_all(fd.get(), text.data(), text.size());
  if (!written) {
    return fail(written.error().code);
  }
  // Flushed before the rename so that a crash right after it cannot leave an empty file in place
  // of the old one.
  if (::fsync(fd.get()) != 0) {
    return fail(errno);
  }
  if (::close(fd.release()) != 0) {
    return fail(errno);
  }
  // rename replaces whatever is at the name (a link included) and never follows it.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail(errno);
  }
  return {};
}

std::optional<pid_t> atomic_temp_owner(std::string_view target_name, std::string_view name) {
  const std::string prefix = std::string(target_name) + ".tmp-";
  if (!name.starts_with(prefix)) {
    return std::nullopt;
  }
  name.remove_prefix(prefix.size());
  const auto dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) {
    return std::nullopt;
  }
  auto all_digits = [](std::string_view digits) {
    return digits.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::string_view pid_text = name.substr(0, dash);
  if (!all_digits(pid_text) || !all_digits(name.substr(dash + 1)) || pid_text.size() > 9) {
    return std::nullopt;
  }
  const long long pid = std::stoll(std::string(pid_text));
  if (pid < 1) {
    return std::nullopt;
  }
  return static_cast<pid_t>(pid);
}

std::size_t remove_left_temp_files(const fs::path& path) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string target_name = path.filename().string();
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) {
    return 0;
  }
  UniqueFd listing(::dup(dir_fd.get()));
  DIR* entries = listing ? ::fdopendir(listing.get()) : nullptr;
  if (entries == nullptr) {
    return 0;
  }
  (void)listing.release();
  const uid_t our_uid = ::geteuid();
  const pid_t our_pid = ::getpid();
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(entries)) {
    auto owner = atomic_temp_owner(target_name, entry->d_name);
    if (!owner || *owner == our_pid) {
      continue;
    }
    struct stat st {};
    if (::fstatat(dir_fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        st.st_uid != our_uid || !S_ISREG(st.st_mode)) {
      continue;
    }
    // EPERM means the process exists under another user: only ESRCH says it is gone.
    if (::kill(*owner, 0) == 0 || errno != ESRCH) {
      continue;
    }
    if (::unlinkat(dir_fd.get(), entry->d_name, 0) == 0) {
      ++removed;
    }
  }
  ::closedir(entries);
  return removed;
}

}  // namespace varnoset::core
