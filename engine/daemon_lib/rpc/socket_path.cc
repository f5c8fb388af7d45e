#include "engine/daemon_lib/rpc/socket_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "engine/core/base/siphash.h"
#include "engine/core/base/text.h"
#include "engine/core/sys/regular_file.h"

namespace varnoset::daemon {

std::string socket_hash_message(std::string_view path) {
  std::string message;
  message.reserve(path.size() + 8);
  std::uint64_t total = 0;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    std::string_view component = path.substr(i, end - i);
    // A "." after a separator names the same directory and is left out; a leading "." of a
    // relative path is kept, as is every "..".
    bool after_separator = i > 0;
    if (!component.empty() && !(component == "." && after_separator)) {
      message.append(component);
      total += component.size();
    }
    i = end + 1;
  }
  for (int b = 0; b < 8; ++b) {
    message += static_cast<char>((total >> (8 * b)) & 0xff);
  }
  return message;
}

std::uint64_t socket_path_hash(std::string_view path) {
  return core::siphash13(socket_hash_message(path));
}

std::string socket_file_name(std::uint64_t hash) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(16, '0');
  for (int i = 15; i >= 0; --i) {
    name[static_cast<std::size_t>(i)] = kHex[hash & 15];
    hash >>= 4;
  }
  return name + ".sock";
}

std::filesystem::path temp_dir_from(std::optional<std::string_view> tmpdir) {
  // An empty TMPDIR would put the socket directory relative to the working directory.
  if (tmpdir && !tmpdir->empty()) {
    return std::filesystem::path(std::string(*tmpdir));
  }
  return "/tmp";
}

std::filesystem::path socket_dir_in(const std::filesystem::path& temp_dir, uid_t uid) {
  return temp_dir / format("varnoset-{}", static_cast<std::uint64_t>(uid));
}

std::filesystem::path canonical_root(const std::filesystem::path& root) {
  // The path is handed to the system as a C string: one holding a NUL would silently name another
  // directory, so it is used as given instead.
  if (root.native().find('\0') != std::string::npos) {
    return root;
  }
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root, ec);
  if (ec) {
    return root;
  }
  return canonical;
}

std::filesystem::path daemon_socket_path_in(const std::filesystem::path& temp_dir, uid_t uid,
                                            const std::filesystem::path& root) {
  auto canonical = canonical_root(root);
  return socket_dir_in(temp_dir, uid) / socket_file_name(socket_path_hash(canonical.native()));
}

std::filesystem::path daemon_socket_path_of_root(const std::filesystem::path& root) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::optional<std::string_view> value;
  if (tmpdir != nullptr) {
    value = tmpdir;
  }
  return daemon_socket_path_in(temp_dir_from(value), ::getuid(), root);
}

std::filesystem::path daemon_lock_path(const std::filesystem::path& socket) {
  auto lock = socket;
  lock += ".lock";
  return lock;
}

std::optional<pid_t> daemon_lock_owner(const std::filesystem::path& socket) {
  auto text = core::read_regular_file(daemon_lock_path(socket), 32);
  if (!text || text->empty() || text->size() > 10) {
    return std::nullopt;
  }
  long long pid = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    pid = pid * 10 + (c - '0');
  }
  return pid > 0 ? std::optional<pid_t>(static_cast<pid_t>(pid)) : std::nullopt;
}

DaemonSocketPath daemon_socket_path(const std::filesystem::path& given) {
  auto root = canonical_root(given);
  // Hashing the canonical form of the canonical root again yields the same path whenever the root
  // exists; canonicalising inside daemon_socket_path_of_root keeps one rule for both programs.
  return DaemonSocketPath{root, daemon_socket_path_of_root(root)};
}

std::optional<std::string> socket_folder_obstacle(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat: a symbolic link in its place could lead anywhere, including to someone else's directory.
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::nullopt;  // not there yet: whoever serves makes it
  }
  const std::string folder = format("the socket directory {} ", dir.string());
  if (S_ISLNK(st.st_mode)) {
    return folder +
           "is a symbolic link, which could lead anywhere — move it away and start the "
           "daemon again";
  }
  if (!S_ISDIR(st.st_mode)) {
    return folder + "is taken by a file, not a directory — move it away and start the daemon again";
  }
  if (st.st_uid != ::getuid()) {
    return folder + format(
                        "belongs to user id {}, not to us ({}) — another user could replace "
                        "the socket; set TMPDIR to a directory of your own",
                        st.st_uid, ::getuid());
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 07777));
    return folder + format(
                        "is writable by group or others (mode {}) — they could replace the "
                        "socket; make it private (chmod 700) and start the daemon again",
                        mode);
  }
  return std::nullopt;
}

std::optional<std::string> socket_path_obstacle(const std::filesystem::path& socket) {
  if (auto folder = socket_folder_obstacle(socket.parent_path())) {
    return folder;
  }
  struct stat st {};
  if (::lstat(socket.c_str(), &st) != 0 || S_ISSOCK(st.st_mode)) {
    return std::nullopt;
  }
  const char* what = "a file";
  if (S_ISREG(st.st_mode)) {
    what = "a regular file";
  } else if (S_ISDIR(st.st_mode)) {
    what = "a directory";
  } else if (S_ISLNK(st.st_mode)) {
    what = "a symbolic link";
  } else if (S_ISFIFO(st.st_mode)) {
    what = "a named pipe";
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    what = "a device";
  }
  return format("{} is taken by {}, not a socket — move it away and start the daemon again",
                socket.string(), what);
}

}  // namespace varnoset::daemon
