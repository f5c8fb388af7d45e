// Frame helpers for tests that stand in for a daemon or a client on a Unix socket: a frame is a
// u32 little-endian length and that many bytes. read_exactly and send_all make only
// async-signal-safe calls, so a forked child may use them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/sys/fd.h"

namespace varnoset::testing {

// The length header followed by `body`.
std::string frame(std::string_view body);

bool read_exactly(int fd, char* out, std::size_t n);
bool send_all(int fd, const char* data, std::size_t n);

// One frame's body, or nothing when the peer went away first.
std::optional<std::string> read_frame(int fd);

// A close-on-exec stream socket bound to `path` (a failure is reported to the running test).
UniqueFd bind_socket(const std::filesystem::path& path);

}  // namespace varnoset::testing
