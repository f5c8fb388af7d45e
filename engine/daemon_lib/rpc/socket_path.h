// Where the daemon of a project root listens: <temp dir>/varnoset-<uid>/<16 hex digits>.sock, the
// hex being a 64-bit hash of the canonical root taken component by component. The daemon and the
// client compute it independently, so both sides must agree byte for byte.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnoset::daemon {

// The message hashed for a root: the bytes of every component of `path` (no separators; empty
// components and a "." right after a "/" contribute nothing), then their total length as 8
// little-endian bytes. Two roots whose components concatenate to the same bytes share a name.
std::string socket_hash_message(std::string_view path);

// SipHash-1-3 under the zero key of socket_hash_message(path).
std::uint64_t socket_path_hash(std::string_view path);

// "{:016x}.sock".
std::string socket_file_name(std::uint64_t hash);

// The temp dir for a given value of TMPDIR: that value when set and not empty, else "/tmp".
std::filesystem::path temp_dir_from(std::optional<std::string_view> tmpdir);

// <temp dir>/varnoset-<uid>: the per-user socket directory.
std::filesystem::path socket_dir_in(const std::filesystem::path& temp_dir, uid_t uid);

// The root made absolute with every symbolic link resolved, or `root` unchanged when that fails.
std::filesystem::path canonical_root(const std::filesystem::path& root);

// The socket path of `root` under an explicit temp dir and user id (canonicalises first).
std::filesystem::path daemon_socket_path_in(const std::filesystem::path& temp_dir, uid_t uid,
                                            const std::filesystem::path& root);

// The socket path of `root` for this process: TMPDIR and getuid().
std::filesystem::path daemon_socket_path_of_root(const std::filesystem::path& root);

struct DaemonSocketPath {
  std::filesystem::path root;    // canonical root, for messages and for starting a daemon
  std::filesystem::path socket;  // where to connect
};

// The lock a serving daemon holds for its whole life beside its socket: "<socket>.lock". Only its
// holder binds the socket, so no daemon ever replaces the socket of a live one; it holds the
// holder's process id as decimal text.
std::filesystem::path daemon_lock_path(const std::filesystem::path& socket);

// The process id recorded in the lock file beside `socket`; nothing when absent or unreadable.
std::optional<pid_t> daemon_lock_owner(const std::filesystem::path& socket);

// What keeps a daemon from listening at `socket`: something other than a socket sits at that name
// (a regular file, a directory, a symbolic link, ...), which neither program removes since it is
// not theirs. The message names the path and what is there: "{} is taken by a regular file, not a
// socket — move it away and start the daemon again". Nothing when the name is free or a socket.
// The socket's folder comes first: one the daemon refuses to serve from (not a directory, a
// symbolic link, another user's, or writable by others) is named with what is wrong with it.
std::optional<std::string> socket_path_obstacle(const std::filesystem::path& socket);

// What keeps a daemon from serving in the folder `dir` of its socket, as above; nothing when the
// folder is missing (it is made) or private to this user.
std::optional<std::string> socket_folder_obstacle(const std::filesystem::path& dir);

// The client's view: the canonical root of the path as given and its socket path. The client never
// reads VARNOSET_SOCKET and creates no directory. Cannot fail.
DaemonSocketPath daemon_socket_path(const std::filesystem::path& given);

}  // namespace varnoset::daemon
