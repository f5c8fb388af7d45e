// What a recorded outcome depends on, as the texts the worker reports and the files map keys: most
// are files, compared by content; the others are spelled so that no project file is taken for
// one. A record names the first five kinds; the files map also holds the last two for every run,
// the environment the outcomes were taken under.
//
//   "a/b.txt", "/abs/b.txt"  a file's content
//   "a/dir/", "./"           the names a folder holds (a trailing "/"; "./" is the root)
//   "?a/b", "?/abs/b"        what a check of the path sees: missing, or its kind, size, time and
//                            permission bits, and what it names when it is a link
//   "!process", "!native"    an input nobody can see (another process, native code): such a
//                            record is never replayed, so the files map never holds one
//   "$NAME"                  an environment variable that reaches the tests, by digest
//   "@/usr/lib/python3.11"   a directory of the interpreter's installation (its listing) or the
//                            interpreter itself (size and time), one input for all code there
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/daemon_lib/state/state_file.h"

namespace varnoset::daemon {

enum class DependencyKind { Content, Listing, Check, Unseen, Variable, Installation };

DependencyKind dependency_kind(std::string_view dep);

// The text the files map records for `dep` now ("missing" for what is not there); nothing for an
// input that cannot be compared (Unseen).
std::optional<std::string> dependency_text(const std::filesystem::path& root, std::string_view dep);

// The pytest configuration file that applies to `root` when it is none of the root's own
// configuration files, which the files map keeps by content: one that PYTEST_ADDOPTS's "-c" names,
// or one found above the root. Every test reads it, so it is kept with the environment, as an
// installation path ("@path"): an edit of it replays nothing.
std::vector<std::string> outside_config_files(const std::filesystem::path& root);

// The environment the tests run in now: "$NAME" -> digest for every variable that reaches them,
// and "@path" -> text for every path of `installation` (the interpreter and its directories).
std::map<std::string, std::string> environment_entries(
    const std::vector<std::string>& installation);

// A digest of the installation as it is now: the texts of `installation`'s paths and of every
// installation path the files map of `state` holds (the files the warm image loaded its modules
// from). It joins the outcome cache's fingerprints, so that a library patched in place names
// other entries.
std::string installation_digest(const PersistedState& state,
                                const std::vector<std::string>& installation);

// The one change environment_changes gives for records kept without an environment.
inline constexpr std::string_view kEnvironmentUnknown = "unknown";

// Why the outcomes of `state` may not hold in this environment: the variables that differ from
// the ones recorded (in name order), the installation paths that changed (they are in `changed`),
// or, for records kept without any environment, that it is unknown. Empty when they hold.
std::vector<std::string> environment_changes(const PersistedState& state,
                                             const std::set<std::string>& changed);

// The note that tells the user why nothing is replayed, for a non-empty environment_changes.
std::string environment_note(const std::vector<std::string>& changes);

}  // namespace varnoset::daemon
