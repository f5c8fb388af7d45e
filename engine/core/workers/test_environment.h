// The environment that reaches tests, as a fingerprint: each variable's name with a digest of its
// value. A daemon answers only clients whose fingerprint equals its own, because its workers run
// every test in the environment the daemon started with; a client in another one would get
// outcomes its own environment may not give. Digests, not values, so that a secret never travels.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace varnoset::core {

// Variable name -> 16 lowercase hex digits (SipHash-1-3 of the value).
using EnvFingerprint = std::map<std::string, std::string>;

// False for the variables that describe the shell session or configure varnoset itself rather than
// the tests (PWD, SHLVL, TERM, SSH_*, VARNOSET_* but VARNOSET_PYTHON, ...): a client in another
// terminal is still in the same environment.
bool reaches_tests(std::string_view name);

// The fingerprint of `envp` ("NAME=value" texts, null-terminated), or of this process's
// environment when null; only the variables that reach tests.
EnvFingerprint env_fingerprint(char** envp = nullptr);

// The names whose digest differs or that only one side has, in name order.
std::vector<std::string> env_differences(const EnvFingerprint& ours, const EnvFingerprint& theirs);

}  // namespace varnoset::core
