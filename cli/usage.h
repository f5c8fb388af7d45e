// The client's usage text and its exit codes. Every usage error of every command goes through
// usage_error, which prints the message and the usage text on stderr and gives the exit code.
#pragma once

#include <cstdio>
#include <string_view>

namespace varnoset::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 64;

// The usage text, 71 lines each ending in a newline.
std::string_view usage_text();

// Writes the usage text and one more newline to `stream`.
void print_usage(std::FILE* stream);

// Prints "error: {message}", an empty line and the usage text on stderr; returns kExitUsage.
int usage_error(std::string_view message);

}  // namespace varnoset::cli
