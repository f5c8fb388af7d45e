// How pytest stands when it is run with no arguments in the project root, which is what a run of
// the root means: the configuration it reads (the one "-c" in PYTEST_ADDOPTS names, else the one
// found upward from the root, with the values "-o" there overrides), its rootdir (the folder its
// node ids are relative to: "--rootdir" in PYTEST_ADDOPTS, else the configuration's folder, else a
// setup.py's, which may be above the root), the paths it collects (positional words of addopts and
// PYTEST_ADDOPTS, else "testpaths" when the rootdir is the root, else the root itself) and the
// number of failures after which it stops (-x, --maxfail). Plain values, owned by the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/collect/pytest_config.h"

namespace varnoset::core {

struct PytestInvocation {
  PytestConfig config;
  // Absolute and lexically normal; the root itself when nothing places it elsewhere.
  std::filesystem::path rootdir;
  // The configuration's addopts, then the words of PYTEST_ADDOPTS.
  std::vector<std::string> words;
  // What pytest collects, as pytest was given it (relative to the root, or absolute; a file part
  // may go on with "::" and names). Empty: the whole root.
  std::vector<std::string> paths;
  // Where `paths` came from, for notes: "addopts", "testpaths" or empty.
  std::string paths_source;
  // 0: pytest goes on whatever fails.
  std::uint64_t max_failures = 0;
  // What of pytest's options a run does not follow, one line each, for the run's output.
  std::vector<std::string> notes;
};

// Reads the configuration that applies to `root` and PYTEST_ADDOPTS (`env_addopts`, null when
// unset) as pytest run in the root reads them.
PytestInvocation read_pytest_invocation(const std::filesystem::path& root, const char* env_addopts);

// The same with the process's own PYTEST_ADDOPTS.
PytestInvocation read_pytest_invocation(const std::filesystem::path& root);

// What pytest's node ids put before an id relative to `root`: the root relative to the rootdir,
// ending in "/"; empty when the rootdir is the root (or not above it).
std::string rootdir_prefix(const std::filesystem::path& root, const std::filesystem::path& rootdir);

// The positional words among pytest options `words`, the failure limit they set, and the options
// that place pytest's configuration and rootdir. `unsure` is set when an option this reader does
// not know is followed by a word naming an existing path (relative to `root`): that word may be
// the option's value or a path to collect.
struct PytestWords {
  std::vector<std::string> positional;
  std::uint64_t max_failures = 0;
  bool unsure = false;
  bool pyargs = false;
  // "-c FILE" (or "--config-file FILE") and "--rootdir DIR": the last one given.
  std::optional<std::string> config_file;
  std::optional<std::string> rootdir;
  // The values of "-o"/"--override-ini", "NAME=VALUE" each, in order.
  std::vector<std::string> overrides;
};
PytestWords read_pytest_words(const std::vector<std::string>& words,
                              const std::filesystem::path& root);

// The paths `pattern` names below `base` as Python's glob.glob(pattern, recursive=True) run in
// `base` names them: "*", "?" and "[...]" within one name, "**" for any depth of folders, names
// starting with "." only for a pattern that starts with "."; sorted as Python sorts them. A
// pattern without wildcards names itself when it exists.
std::vector<std::string> python_glob(const std::filesystem::path& base, std::string_view pattern);

}  // namespace varnoset::core
