#include "engine/core/collect/regex_collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "engine/core/base/check.h"
#include "engine/core/base/io_error.h"
#include "engine/core/base/text.h"
#include "engine/core/base/utf8.h"
#include "engine/core/collect/pytest_invocation.h"
#include "engine/core/collect/test_file_rule.h"
#include "engine/core/sys/fd.h"

namespace varnoset::core {

namespace {

// The patterns as the collector defines them; \s and \w stand for the Unicode classes and are
// spelled out before compiling (see kUnicodeWordClass for why).
constexpr std::string_view kClassPattern = R"(^(\s*)class\s+(\w+)\s*(?:\(([^)]*)\))?\s*:)";
constexpr std::string_view kFuncPattern = R"(^(\s*)(?:async\s+)?def\s+(test\w*)\s*\()";
constexpr std::string_view kBlockPattern = R"(^(\s*)(?:async\s+)?(?:def|class)\s+\w+)";

constexpr std::string_view kSkippedDirs[] = {".git",
                                             "venv",
                                             ".venv",
                                             "__pycache__",
                                             "node_modules",
                                             ".pytest_cache",
                                             ".varnoset-cache",
                                             ".varnoset-spike-venv",
                                             ".varnoset-bench-venv"};

constexpr std::string_view kKnownBases[] = {"object",
                                            "TestCase",
                                            "AsyncioTestCase",
                                            "unittest.TestCase",
                                            "IsolatedAsyncioTestCase",
                                            "unittest.IsolatedAsyncioTestCase"};

constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

std::string spell_unicode_classes(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size() &&
        (pattern[i + 1] == 's' || pattern[i + 1] == 'w')) {
      out += pattern[i + 1] == 's' ? kUnicodeSpaceClass : kUnicodeWordClass;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

Regex compile_or_die(std::string_view pattern, const char* invariant) {
  auto compiled = Regex::compile(spell_unicode_classes(pattern));
  VARNOSET_CHECK(compiled.has_value(), invariant);
  return std::move(compiled).value();
}

WorkerError io_error_from_errno(int err) { return WorkerError::io(IoError::from_errno(err)); }

// Reads the whole file at `path` into `buffer`. Opened non-blocking so that a FIFO named like a
// test file reads as empty instead of hanging the collection.
Result<void, WorkerError> read_whole_file(const std::string& path, std::string& buffer) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    return unexpected(io_error_from_errno(errno));
  }
  struct stat st {};
  std::size_t capacity = 64 * 1024;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    capacity = static_cast<std::size_t>(st.st_size) + 1;
  }
  buffer.resize(capacity);
  std::size_t used = 0;
  for (;;) {
    if (used == buffer.size()) {
      buffer.resize(buffer.size() * 2);
    }
    ssize_t n = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return unexpected(io_error_from_errno(errno));
    }
    if (n == 0) {
      break;
    }
    used += static_cast<std::size_t>(n);
  }
  buffer.resize(used);
  return {};
}

// pytest leaves out a "setup.py" that is a packaging script: importing it would run the build.
bool is_setuptools_script(std::string_view text) {
  return text.find("setuptools") != std::string_view::npos ||
         text.find("distutils") != std::string_view::npos;
}

std::string join_rel(std::string_view prefix, std::string_view name) {
  std::string rel;
  rel.reserve(prefix.size() + 1 + name.size());
  if (!prefix.empty()) {
    rel.append(prefix);
    rel += '/';
  }
  rel.append(name);
  return rel;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// One walk: the regexes, the options, the output and a read buffer reused for every file.
class Walker {
 public:
  Walker(CollectorRegexes& regexes, const TestFileRule& rule, const CollectOptions& options,
         std::vector<CollectedItem>& out)
      : regexes_(regexes),
        rule_(rule),
        options_(options),
        out_(out),
        needs_path_(rule.needs_path()) {}

  // `dir` is the path to open; `rel_dir` the same directory relative to the root ("" for the root).
  // Only the directory the walk starts at fails it: below it, a directory or test file that cannot
  // be read is a warning and the walk goes on, so one bad file never hides every other test.
  Result<void, WorkerError> walk(const std::string& dir, const std::string& rel_dir,
                                 const std::string& abs_dir, bool top) {
    std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
    if (!listing) {
      int err = errno;
      if (top) {
        return unexpected(io_error_from_errno(err));
      }
      warn(rel_dir, err);
      return {};
    }
    std::string path_prefix = dir;
    if (path_prefix.empty() || path_prefix.back() != '/') {
      path_prefix += '/';
    }
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(listing.get());
      if (entry == nullptr) {
        int err = errno;
        if (err != 0) {
          if (top) {
            return unexpected(io_error_from_errno(err));
          }
          warn(rel_dir, err);
        }
        return {};
      }
      std::string_view raw = entry->d_name;
      if (raw == "." || raw == "..") {
        continue;
      }
      std::string path = path_prefix + std::string(raw);
      // The listing's type is what stat would say for everything but links (and unknown types),
      // which are followed; an entry whose metadata cannot be read counts as a file.
      bool is_dir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      std::string name = utf8_lossy(raw);
      if (is_dir) {
        if (is_skipped_dir(name)) {
          continue;
        }
        VARNOSET_TRY(walk(path, join_rel(rel_dir, name), abs_dir + "/" + std::string(raw), false));
        continue;
      }
      visit_file(path, name, rel_dir, abs_dir + "/" + std::string(raw), false);
    }
  }

  // One file of the walk, or one pytest is given by name (`named`). `path` is the path to open,
  // `abs_file` its absolute path.
  void visit_file(const std::string& path, const std::string& name, const std::string& rel_dir,
                  const std::string& abs_file, bool named) {
    // The absolute path only for a glob with a folder in it: most projects have none.
    std::string abs_path = needs_path_ ? abs_file : std::string();
    bool is_module = name.ends_with(".py");
    // A file pytest is given by name is collected whatever its name: a module as a test module,
    // a ".txt" or ".rst" file for its doctests.
    bool test_module = is_module && (named || rule_.matches(name, abs_path));
    // Files pytest reads doctests from: a text file the doctest globs name, or under
    // --doctest-modules any module but a setuptools script and __main__.py. The ones with a
    // ">>>" line get an item; so does, in a run, every other module under --doctest-modules:
    // pytest imports each of them for its doctests, and one that fails to import is an error of
    // its collection, which only a worker can see.
    bool doctest_text =
        !is_module &&
        ((named && rule_.doctest_plugin() && (name.ends_with(".txt") || name.ends_with(".rst"))) ||
         rule_.is_doctest_text(name, abs_path));
    bool doctest_module = is_module && rule_.doctest_modules() && name != "__main__.py";
    if (!test_module && !doctest_text && !doctest_module) {
      return;
    }
    std::string rel = join_rel(rel_dir, name);
    for (char& c : rel) {
      if (c == '\\') {
        c = '/';
      }
    }
    if (test_module && options_.file_items) {
      out_.push_back(file_item(rel));
    }
    if (auto read = read_whole_file(path, buffer_); !read) {
      if (test_module) {
        warn(rel, read.error().display());
      }
      return;
    }
    bool holds_doctests = (doctest_text || doctest_module) && may_hold_doctests(buffer_);
    if ((holds_doctests || (doctest_module && options_.file_items)) &&
        !(name == "setup.py" && is_setuptools_script(buffer_))) {
      // The whole-file item stands for the file's doctests: a worker runs what pytest collects
      // in the file beyond its scanned tests, under pytest's ids.
      if (!test_module || !options_.file_items) {
        out_.push_back(file_item(rel));
      }
    }
    if (!test_module) {
      return;
    }
    if (is_valid_utf8(buffer_)) {
      scan_test_file(regexes_, rel, buffer_, out_);
    } else {
      scan_test_file(regexes_, rel, utf8_lossy(buffer_), out_);
    }
  }

 private:
  // A folder below the root that cannot be read: in a run its whole-file item makes a worker answer
  // with the error, so the run fails as pytest's collection does instead of passing without its
  // tests.
  void warn(const std::string& rel, int err) {
    if (options_.file_items && !rel.empty()) {
      out_.push_back(file_item(rel));
    }
    warn(rel, io_error_from_errno(err).display());
  }

  void warn(const std::string& rel, const std::string& problem) {
    if (options_.warnings != nullptr) {
      options_.warnings->push_back(
          format("could not read {}: {}", rel.empty() ? "." : rel, problem));
    }
  }

  CollectorRegexes& regexes_;
  const TestFileRule& rule_;
  const CollectOptions& options_;
  std::vector<CollectedItem>& out_;
  bool needs_path_;
  std::string buffer_;
};

// `dir` relative to `root`, component by component ("." components ignored), "/"-joined and lossy;
// the whole of `dir` when `root` is not a prefix of it.
std::string relative_dir(const std::filesystem::path& dir, const std::filesystem::path& root) {
  auto components = [](const std::filesystem::path& p) {
    std::vector<std::string> parts;
    for (const auto& part : p) {
      const std::string& text = part.native();
      if (text.empty() || text == ".") {
        continue;
      }
      parts.push_back(text);
    }
    return parts;
  };
  auto dir_parts = components(dir);
  auto root_parts = components(root);
  bool is_prefix = root_parts.size() <= dir_parts.size() &&
                   std::equal(root_parts.begin(), root_parts.end(), dir_parts.begin());
  std::string rel;
  std::size_t first = 0;
  if (is_prefix) {
    first = root_parts.size();
  } else if (dir.native().starts_with('/')) {
    rel = "/";
    first = 1;  // the root directory component
  }
  for (std::size_t i = first; i < dir_parts.size(); ++i) {
    if (!rel.empty() && rel.back() != '/') {
      rel += '/';
    }
    rel += utf8_lossy(dir_parts[i]);
  }
  return rel;
}

// Plain structs with an `open` flag: g++ 12 reports false "maybe uninitialized" errors for
// optionals of these in the scan loop.
struct OpenTestClass {
  bool open = false;
  std::string_view name;
  std::size_t indent = 0;
  bool unittest = false;
  std::size_t first_method = 0;  // where its methods start in the output
};

// pytest runs a unittest TestCase's methods in the order the unittest loader gives them, sorted by
// name, not in source order; tests that build on an earlier one's effects depend on it. The ids
// share their "path::Class::" prefix, and UTF-8's byte order is Python's code point order.
void close_test_class(OpenTestClass& test_class, std::vector<CollectedItem>& out) {
  if (test_class.open && test_class.unittest && test_class.first_method < out.size()) {
    std::stable_sort(
        out.begin() + static_cast<std::ptrdiff_t>(test_class.first_method), out.end(),
        [](const CollectedItem& a, const CollectedItem& b) { return a.node_id < b.node_id; });
  }
  test_class = {};
}

struct Candidate {
  bool open = false;
  std::string_view name;
  std::size_t indent = 0;
  bool has_test = false;
};

std::size_t count_runs(std::string_view line, std::string_view run) {
  std::size_t count = 0;
  for (std::size_t pos = line.find(run); pos != std::string_view::npos;
       pos = line.find(run, pos + run.size())) {
    ++count;
  }
  return count;
}

void append_class_item(std::vector<CollectedItem>& out, std::string_view rel_path,
                       std::string_view class_name, Style style) {
  std::string id;
  id.reserve(rel_path.size() + 2 + class_name.size());
  id.append(rel_path).append("::").append(class_name);
  out.push_back({std::move(id), std::string(rel_path), std::string(class_name), style});
}

}  // namespace

CollectorRegexes build_collector_regexes() {
  return CollectorRegexes{
      compile_or_die(kClassPattern, "valid class regex"),
      compile_or_die(kFuncPattern, "valid func regex"),
      compile_or_die(kBlockPattern, "valid block regex"),
  };
}

namespace {

std::string absolute_dir_text(const std::filesystem::path& dir) {
  std::error_code ec;
  std::string abs_dir = std::filesystem::absolute(dir, ec).lexically_normal().native();
  while (abs_dir.size() > 1 && abs_dir.ends_with('/')) {
    abs_dir.pop_back();
  }
  if (abs_dir == "/") {
    abs_dir.clear();
  }
  return abs_dir;
}

bool extends_id(std::string_view id, std::string_view prefix) {
  return id.size() > prefix.size() && id.starts_with(prefix) &&
         (id[prefix.size()] == '[' || id.substr(prefix.size()).starts_with("::"));
}

// The items of the paths pytest is given, each a folder, a file or a file with "::" names.
Result<void, WorkerError> walk_paths(Walker& walker, const std::vector<std::string>& paths,
                                     const std::filesystem::path& root,
                                     std::vector<CollectedItem>& out) {
  for (const std::string& arg : paths) {
    std::string_view file_part = arg;
    file_part = file_part.substr(0, file_part.find("::"));
    std::filesystem::path path = root / std::string(file_part);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return unexpected(WorkerError::other(format("file or directory not found: {}", arg)));
    }
    std::string abs = absolute_dir_text(path);
    std::string rel = relative_dir(std::filesystem::path(abs), absolute_dir_text(root));
    if (rel.starts_with('/') || rel.starts_with("..")) {
      continue;  // outside the project: its ids would name nothing of it
    }
    std::size_t first = out.size();
    if (S_ISDIR(st.st_mode)) {
      VARNOSET_TRY(walker.walk(path.native(), rel, abs, false));
    } else {
      std::size_t slash = rel.rfind('/');
      std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
      std::string rel_dir = slash == std::string::npos ? std::string() : rel.substr(0, slash);
      walker.visit_file(path.native(), name, rel_dir, abs, true);
    }
    if (file_part.size() == arg.size()) {
      continue;
    }
    // "file::name": only what the names select, and the file's whole-file item.
    std::string wanted = rel + std::string(arg).substr(file_part.size());
    auto cut = std::remove_if(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
                              [&](const CollectedItem& item) {
                                return item.node_id != rel && item.node_id != wanted &&
                                       !extends_id(item.node_id, wanted);
                              });
    out.erase(cut, out.end());
  }
  if (paths.size() > 1) {
    // A file named twice, or named and below a folder named too: pytest collects it once.
    std::unordered_set<std::string> seen;
    std::erase_if(out,
                  [&](const CollectedItem& item) { return !seen.insert(item.node_id).second; });
  }
  return {};
}

}  // namespace

Result<std::vector<CollectedItem>, WorkerError> collect_test_items(
    CollectorRegexes& regexes, const std::filesystem::path& root, const CollectOptions& options) {
  std::vector<CollectedItem> items;
  // Read once per collection: the root's configuration names the test files for the whole tree.
  PytestInvocation invocation = read_pytest_invocation(root);
  TestFileRule rule = test_file_rule(invocation.config, invocation.words);
  Walker walker(regexes, rule, options, items);
  if (invocation.paths.empty()) {
    VARNOSET_TRY(walker.walk(root.native(), "", absolute_dir_text(root), true));
  } else {
    VARNOSET_TRY(walk_paths(walker, invocation.paths, root, items));
  }
  sort_items_by_file(items);
  return items;
}

Result<void, WorkerError> walk_test_files(CollectorRegexes& regexes,
                                          const std::filesystem::path& dir,
                                          const std::filesystem::path& root,
                                          std::vector<CollectedItem>& out,
                                          const CollectOptions& options) {
  // Read once per walk: the root's configuration names the test files for the whole tree.
  TestFileRule rule = read_test_file_rule(root);
  Walker walker(regexes, rule, options, out);
  return walker.walk(dir.native(), relative_dir(dir, root), absolute_dir_text(dir), true);
}

CollectedItem file_item(std::string_view rel_path) {
  return CollectedItem{std::string(rel_path), std::string(rel_path), std::nullopt, Style::Function};
}

bool is_skipped_dir(std::string_view name) {
  return std::find(std::begin(kSkippedDirs), std::end(kSkippedDirs), name) !=
         std::end(kSkippedDirs);
}

bool is_test_file_name(std::string_view name) { return TestFileRule().matches(name); }

bool has_unknown_base(std::string_view bases) {
  std::size_t start = 0;
  while (start <= bases.size()) {
    std::size_t comma = bases.find(',', start);
    std::size_t end = comma == std::string_view::npos ? bases.size() : comma;
    std::string_view part = trim_white_space(bases.substr(start, end - start));
    start = end + 1;
    if (part.empty() || part.find('=') != std::string_view::npos) {
      continue;
    }
    bool known = false;
    for (auto base : kKnownBases) {
      known = known || part == base;
    }
    if (!known) {
      return true;
    }
  }
  return false;
}

void scan_test_file(CollectorRegexes& regexes, std::string_view rel_path, std::string_view text,
                    std::vector<CollectedItem>& out) {
  if (text.starts_with(kByteOrderMark)) {
    text.remove_prefix(kByteOrderMark.size());
  }
  std::string_view open_delimiter;  // empty when no string is open
  OpenTestClass test_class;
  Candidate candidate;

  std::size_t pos = 0;
  while (pos < text.size()) {
    const void* newline = std::memchr(text.data() + pos, '\n', text.size() - pos);
    std::size_t end =
        newline != nullptr
            ? static_cast<std::size_t>(static_cast<const char*>(newline) - text.data())
            : text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = newline != nullptr ? end + 1 : text.size();
    if (newline != nullptr && line.ends_with('\r')) {
      line.remove_suffix(1);
    }

    if (!open_delimiter.empty()) {
      if (line.find(open_delimiter) != std::string_view::npos) {
        open_delimiter = {};
      }
      continue;
    }
    std::size_t indent = leading_white_space_bytes(line);
    if (indent == line.size() || line[indent] == '#') {
      continue;
    }
    if (count_runs(line, "\"\"\"") % 2 == 1) {
      open_delimiter = "\"\"\"";
      continue;
    }
    if (count_runs(line, "'''") % 2 == 1) {
      open_delimiter = "'''";
      continue;
    }

    // Every class line and def-test line is a block line, and a block line has "async", "def" or
    // "class" right after its indentation: most lines are settled by that first byte alone.
    std::string_view code = line.substr(indent);
    char first = code.front();
    bool is_block = (first == 'a' || first == 'c' || first == 'd') && regexes.block_re.search(line);
    bool is_class = is_block && code.starts_with("class") && regexes.class_re.search(line);
    bool is_func = is_block && !is_class &&
                   (code.starts_with("def") || code.starts_with("async")) &&
                   regexes.func_re.search(line);

    if (test_class.open && is_block && indent <= test_class.indent) {
      close_test_class(test_class, out);
    }
    if (candidate.open) {
      if (indent > candidate.indent) {
        if (is_func) {
          candidate.has_test = true;
        }
        continue;
      }
      if (is_block) {
        if (candidate.has_test) {
          append_class_item(out, rel_path, candidate.name, Style::UnresolvedClass);
        }
        candidate = {};
      }
    }
    if (is_class) {
      if (test_class.open) {
        continue;
      }
      std::string_view name = regexes.class_re.group(2).value_or(std::string_view{});
      std::string_view bases = regexes.class_re.group(3).value_or(std::string_view{});
      bool unittest = bases.find("TestCase") != std::string_view::npos;
      bool unknown_base = has_unknown_base(bases);
      if (!unittest && !name.starts_with("Test")) {
        if (unknown_base) {
          candidate = Candidate{true, name, indent, false};
        }
        continue;
      }
      if (unknown_base) {
        append_class_item(out, rel_path, name, Style::InheritedMethods);
      }
      test_class = OpenTestClass{true, name, indent, unittest, out.size()};
      continue;
    }
    if (is_func) {
      std::string_view func = regexes.func_re.group(2).value_or(std::string_view{});
      if (test_class.open && indent > test_class.indent) {
        std::string id;
        id.reserve(rel_path.size() + test_class.name.size() + func.size() + 4);
        id.append(rel_path).append("::").append(test_class.name).append("::").append(func);
        out.push_back({std::move(id), std::string(rel_path), std::string(test_class.name),
                       test_class.unittest ? Style::UnittestMethod : Style::ClassMethod});
      } else if (indent == 0) {
        std::string id;
        id.reserve(rel_path.size() + func.size() + 2);
        id.append(rel_path).append("::").append(func);
        out.push_back({std::move(id), std::string(rel_path), std::nullopt, Style::Function});
      }
    }
  }
  close_test_class(test_class, out);
  if (candidate.open && candidate.has_test) {
    append_class_item(out, rel_path, candidate.name, Style::UnresolvedClass);
  }
}

}  // namespace varnoset::core
