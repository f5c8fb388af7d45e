/*
 * Picks out the environment variables that can reach tests and fingerprints their values, so two
 * environments can be compared by name. reaches_tests drops terminal and session variables by
 * exact name or by prefix, except VARNOSET_PYTHON. env_fingerprint hashes each kept value with
 * siphash13 into 16 hex digits, so values never appear in the fingerprint. env_differences walks
 * two fingerprints side by side, in ascending name order, and lists every name that is missing on
 * one side or whose digest differs.
 */
#include "engine/core/workers/test_environment.h"

#include <array>
#include <cstdio>

#include "engine/core/base/siphash.h"
#include "engine/core/base/text.h"

extern char** environ;

namespace varnoset::core {
namespace {

constexpr std::array<std::string_view, 28> kSessionNames = {"_",
                                                            "COLORTERM",
                                                            "COLUMNS",
                                                            "GPG_TTY",
                                                            "HISTFILE",
                                                            "HISTFILESIZE",
                                                            "HISTSIZE",
                                                            "INVOCATION_ID",
                                                            "ITERM_SESSION_ID",
                                                            "JOURNAL_STREAM",
                                                            "KITTY_WINDOW_ID",
                                                            "LINES",
                                                            "LS_COLORS",
                                                            "MAIL",
                                                            "OLDPWD",
                                                            "PROMPT_COMMAND",
                                                            "PS1",
                                                            "PS2",
                                                            "PWD",
                                                            "SHLVL",
                                                            "STY",
                                                            "TERM",
                                                            "TERM_PROGRAM",
                                                            "TERM_PROGRAM_VERSION",
                                                            "TERM_SESSION_ID",
                                                            "VTE_VERSION",
                                                            "WINDOWID",
                                                            "WT_SESSION"};

constexpr std::array<std::string_view, 4> kSessionPrefixes = {"SSH_", "TMUX", "XDG_SESSION_",
                                                              "VARNOSET_"};

// 17 bytes hold 16 hex digits plus the terminating NUL, and %016llx zero-pads, so every digest is
// exactly 16 characters.
std::string digest_text(std::string_view value) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(siphash13(value)));
  return hex;
}

}  // namespace

// VARNOSET_PYTHON is accepted before the prefix check, which would otherwise drop it through
// "VARNOSET_". Names are compared case-sensitively, and the "TMUX" prefix also matches names such
// as TMUX_PANE.
bool reaches_tests(std::string_view name) {
  if (name == "VARNOSET_PYTHON") {
    return true;  // the interpreter the tests run in
  }
  for (auto session : kSessionNames) {
    if (name == session) {
      return false;
    }
  }
  for (auto prefix : kSessionPrefixes) {
    if (starts_with(name, prefix)) {
      return false;
    }
  }
  return true;
}

// A null envp reads the process's own environ. An entry with no '=' or with an empty name is
// skipped.
EnvFingerprint env_fingerprint(char** envp) {
  EnvFingerprint fingerprint;
  for (char** entry = envp != nullptr ? envp : environ; entry != nullptr && *entry != nullptr;
       ++entry) {
    std::string_view text = *entry;
    auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) {
      continue;
    }
    auto name = text.substr(0, equals);
    if (reaches_tests(name)) {
      // The first of two entries with one name is what getenv gives.
      fingerprint.emplace(std::string(name), digest_text(text.substr(equals + 1)));
    }
  }
  return fingerprint;
}

// The merge walk needs both fingerprints to iterate in ascending name order. Example: ours {A:x,
// B:y} and theirs {B:z, C:w} give A (only ours), B (digests differ) and C (only theirs), in that
// order.
std::vector<std::string> env_differences(const EnvFingerprint& ours, const EnvFingerprint& theirs) {
  std::vector<std::string> names;
  auto a = ours.begin();
  auto b = theirs.begin();
  while (a != ours.end() || b != theirs.end()) {
    // The left side is taken when the right side is exhausted or the left name is smaller; equal
    // names fall through to the value comparison.
    if (b == theirs.end() || (a != ours.end() && a->first < b->first)) {
      names.push_back((a++)->first);
    } else if (a == ours.end() || b->first < a->first) {
      names.push_back((b++)->first);
    } else {
      if (a->second != b->second) {
        names.push_back(a->first);
      }
      ++a;
      ++b;
    }
  }
  return names;
}

}  // namespace varnoset::core
