// The collector: finds a project's tests without importing anything. It walks the tree below the
// root, picks test files by name and scans each line by line with three regexes, tracking open
// triple-quoted strings, one open test class and one pending candidate class. The caller owns the
// regexes (built per collection) and the item list.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "engine/core/base/result.h"
#include "engine/core/collect/regex.h"
#include "engine/core/model/node_id.h"
#include "engine/core/model/worker_error.h"

namespace varnoset::core {

struct CollectorRegexes {
  Regex class_re;  // groups: 1 indentation, 2 class name, 3 base list (absent without parentheses)
  Regex func_re;   // groups: 1 indentation, 2 test function name
  Regex block_re;  // any def or class line; group 1 indentation
};

// Compiles the three patterns; one that fails to compile is a broken invariant.
CollectorRegexes build_collector_regexes();

struct CollectOptions {
  // Runs want one whole-file item per test file (node id: the relative path, style Function, no
  // class), placed before the file's scanned items: a worker answers it with the tests it finds in
  // the file that no scanned id of the file covers, so a test the scan cannot see still runs.
  // `collect` lists the scan alone. Files that may hold doctests get their whole-file item either
  // way; a run also gets one for each folder that cannot be read, answered with the error, and
  // under --doctest-modules one for every module, answered with the error of its import if any.
  bool file_items = false;
  // One text per test file or directory below the root that could not be read, naming it. Such a
  // file yields only its file item (when asked for); the collection goes on without it.
  std::vector<std::string>* warnings = nullptr;
};

// Every test below `root`, in the files the root's configuration names as test files, ordered by
// relative path bytewise and in source order within a file, or the io error of a root that cannot
// be listed (then nothing is returned). A file that is not UTF-8 is scanned with its ill-formed
// bytes replaced (every rule of the scan is ASCII).
Result<std::vector<CollectedItem>, WorkerError> collect_test_items(
    CollectorRegexes& regexes, const std::filesystem::path& root,
    const CollectOptions& options = {});

// Appends the items of every test file at or below `dir`, in walk order, unsorted. Only a `dir`
// that cannot be listed is an error; what fails below it becomes a warning.
Result<void, WorkerError> walk_test_files(CollectorRegexes& regexes,
                                          const std::filesystem::path& dir,
                                          const std::filesystem::path& root,
                                          std::vector<CollectedItem>& out,
                                          const CollectOptions& options = {});

// Appends the items of one file's text, in source order; `text` is well-formed UTF-8, a leading
// byte order mark is skipped.
void scan_test_file(CollectorRegexes& regexes, std::string_view rel_path, std::string_view text,
                    std::vector<CollectedItem>& out);

// The item that stands for a whole test file in a run: its node id is the path itself.
CollectedItem file_item(std::string_view rel_path);

// True when some base of a class's base list is outside the known ones ("object", "TestCase", ...);
// keyword arguments such as a metaclass are not bases.
bool has_unknown_base(std::string_view bases);

// Directories of tools, environments and caches, never walked: the collector and the daemon's
// tree fingerprint skip the same ones.
bool is_skipped_dir(std::string_view name);

// Whether a file name marks a test file under the default rule, "test_*.py" or "*_test.py" (a
// project's configuration may name others: see test_file_rule.h).
bool is_test_file_name(std::string_view name);

}  // namespace varnoset::core
