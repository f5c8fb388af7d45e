#include "engine/core/collect/pytest_invocation.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "engine/core/base/text.h"

namespace varnoset::core {

namespace {

namespace fs = std::filesystem;

// pytest's own options that take a value (as its parser defines them), and those of the plugins
// projects commonly put in addopts. A word after one of these is its value, never a path.
constexpr std::string_view kValueOptions[] = {
    "--assert", "--basetemp", "--cache-show", "--capture", "--code-highlight", "--color",
    "--confcutdir", "--debug", "--deselect", "--doctest-glob", "--doctest-report", "--durations",
    "--durations-min", "--ignore", "--ignore-glob", "--import-mode", "--junit-prefix",
    "--junit-xml", "--junitprefix", "--junitxml", "--last-failed-no-failures", "--lfnf",
    "--log-auto-indent", "--log-cli-date-format", "--log-cli-format", "--log-cli-level",
    "--log-date-format", "--log-file", "--log-file-date-format", "--log-file-format",
    "--log-file-level", "--log-format", "--log-level", "--maxfail", "--override-ini", "--pastebin",
    "--pdbcls", "--pythonwarnings", "--rootdir", "--show-capture", "--tb", "--verbosity",
    "--config-file",
    // pytest-xdist, pytest-cov, pytest-timeout, pytest-randomly, pytest-asyncio,
    // pytest-rerunfailures, pytest-django, hypothesis
    "--numprocesses", "--maxprocesses", "--dist", "--tx", "--rsyncdir", "--rsyncignore",
    "--max-worker-restart", "--cov", "--cov-report", "--cov-config", "--cov-fail-under",
    "--cov-context", "--timeout", "--timeout-method", "--timeout_method", "--randomly-seed",
    "--asyncio-mode", "--reruns", "--reruns-delay", "--only-rerun", "--ds", "--dc", "--liveserver",
    "--hypothesis-profile", "--hypothesis-seed", "--hypothesis-verbosity", "--testrunuid"};

// pytest's own long options that take no value: a word after one of these is never its value.
constexpr std::string_view kFlagOptions[] = {
    // collection and running
    "--cache-clear", "--co", "--collect-in-virtualenv", "--collect-only", "--collectonly",
    "--continue-on-collection-errors", "--doctest-continue-on-failure",
    "--doctest-ignore-import-errors", "--doctest-modules", "--exitfirst", "--failed-first", "--ff",
    "--keep-duplicates", "--keepduplicates", "--last-failed", "--lf", "--new-first", "--nf",
    "--noconftest", "--pyargs", "--runxfail", "--setup-only", "--setup-plan", "--setup-show",
    "--setuponly", "--setupplan", "--setupshow", "--stepwise", "--stepwise-skip", "--strict",
    "--strict-config", "--strict-markers", "--sw", "--sw-skip",
    // output, help and debugging
    "--help", "--version", "--quiet", "--verbose", "--no-header", "--no-summary", "--showlocals",
    "--no-showlocals", "--full-trace", "--fulltrace", "--markers", "--fixtures",
    "--fixtures-per-test", "--funcargs", "--pdb", "--trace", "--trace-config", "--traceconfig",
    "--disable-pytest-warnings", "--disable-warnings"};

// Short options that take a value ("-k EXPR", "-kEXPR") and those that take none ("-x", "-vv").
constexpr std::string_view kShortValue = "Wckmoprn";
constexpr std::string_view kShortFlag = "Vhlqsvxdf";

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.empty() || text.size() > 18) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

bool has_magic(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// os.path.split: the head loses its trailing slashes unless it is all slashes.
std::pair<std::string, std::string> split_path(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::size_t cut = slash == std::string_view::npos ? 0 : slash + 1;
  std::string head(path.substr(0, cut));
  std::string tail(path.substr(cut));
  if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
    while (head.ends_with('/')) {
      head.pop_back();
    }
  }
  return {head, tail};
}

std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty()) {
    return std::string(name);
  }
  if (!name.empty() && name.front() == '/') {
    return std::string(name);
  }
  std::string out(dir);
  if (!out.ends_with('/')) {
    out += '/';
  }
  out.append(name);
  return out;
}

fs::path at(const fs::path& base, std::string_view rel) {
  return rel.empty() ? base : base / std::string(rel);
}

// The names in `dir` (those of folders only with `dironly`); nothing when it cannot be listed.
std::vector<std::string> list_names(const fs::path& dir, bool dironly) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return names;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      break;
    }
    if (dironly && !is_dir(it->path())) {
      continue;
    }
    names.push_back(it->path().filename().native());
  }
  return names;
}

void glob_one(const fs::path& base, std::string_view dir, std::string_view pattern, bool dironly,
              std::vector<std::string>& out) {
  bool hidden = !pattern.empty() && pattern.front() == '.';
  std::string pat(pattern);
  for (const std::string& name : list_names(at(base, dir), dironly)) {
    if (!hidden && name.starts_with('.')) {
      continue;
    }
    if (::fnmatch(pat.c_str(), name.c_str(), FNM_NOESCAPE) == 0) {
      out.push_back(name);
    }
  }
}

// Every path below `dir` (relative to it), folders before what they hold; hidden names left out.
void list_below(const fs::path& base, const std::string& dir, const std::string& prefix,
                bool dironly, std::vector<std::string>& out) {
  for (const std::string& name : list_names(at(base, dir), dironly)) {
    if (name.starts_with('.')) {
      continue;
    }
    std::string rel = join(prefix, name);
    out.push_back(rel);
    if (is_dir(at(base, join(dir, name)))) {
      list_below(base, join(dir, name), rel, dironly, out);
    }
  }
}

// Python's glob._iglob.
std::vector<std::string> iglob(const fs::path& base, std::string_view pattern, bool dironly) {
  std::vector<std::string> out;
  auto [dirname, basename] = split_path(pattern);
  if (!has_magic(pattern)) {
    if (!basename.empty() ? path_exists(at(base, pattern)) : is_dir(at(base, dirname))) {
      out.emplace_back(pattern);
    }
    return out;
  }
  std::vector<std::string> dirs;
  if (dirname.empty()) {
    dirs.emplace_back();
  } else if (dirname != pattern && has_magic(dirname)) {
    dirs = iglob(base, dirname, true);
  } else {
    dirs.push_back(dirname);
  }
  for (const std::string& dir : dirs) {
    std::vector<std::string> names;
    if (basename == "**") {
      if (dironly || is_dir(at(base, dir))) {
        names.emplace_back();
      }
      list_below(base, dir, "", dironly, names);
    } else if (has_magic(basename)) {
      glob_one(base, dir, basename, dironly, names);
    } else if (basename.empty() ? is_dir(at(base, dir))
                                : path_exists(at(base, join(dir, basename)))) {
      names.push_back(basename);
    }
    for (const std::string& name : names) {
      out.push_back(dir.empty() ? name : join(dir, name));
    }
  }
  return out;
}

// The root as pytest run in it sees its folder: absolute, lexically normal, no trailing "/".
fs::path absolute_root(const fs::path& root) {
  std::error_code ec;
  fs::path base = fs::absolute(root, ec).lexically_normal();
  if (!base.has_filename() && base.has_parent_path() && base != base.root_path()) {
    base = base.parent_path();
  }
  return base;
}

// The rootdir pytest picks with no "--rootdir" to go by: the configuration file's folder, else the
// nearest folder holding a setup.py, else the root.
fs::path find_rootdir(const fs::path& root, const PytestConfig& config) {
  std::error_code ec;
  fs::path base = absolute_root(root);
  if (config.file) {
    return fs::absolute(*config.file, ec).lexically_normal().parent_path();
  }
  for (fs::path dir = base;; dir = dir.parent_path()) {
    struct stat st {};
    if (::stat((dir / "setup.py").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      return dir;
    }
    if (!dir.has_parent_path() || dir.parent_path() == dir) {
      break;
    }
  }
  return base;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Python's os.path.expandvars, which pytest applies to "--rootdir": "$NAME" and "${NAME}" of a
// variable that is set become its value; any other "$" stays as it stands.
std::string expand_vars(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t dollar = text.find('$', i);
    if (dollar == std::string_view::npos) {
      break;
    }
    out.append(text.substr(i, dollar - i));
    std::size_t end = dollar + 1;
    std::string name;
    if (end < text.size() && text[end] == '{') {
      std::size_t close = text.find('}', end);
      if (close != std::string_view::npos) {
        name = std::string(text.substr(end + 1, close - end - 1));
        end = close + 1;
      }
    } else {
      while (end < text.size() && is_name_char(text[end])) {
        ++end;
      }
      name = std::string(text.substr(dollar + 1, end - dollar - 1));
    }
    const char* set = name.empty() ? nullptr : std::getenv(name.c_str());
    if (set != nullptr) {
      out.append(set);
    } else {
      out.append(text.substr(dollar, end == dollar + 1 ? 1 : end - dollar));
    }
    i = end;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

// `given` as pytest run in the root takes a path: relative to the root, lexically normal.
fs::path absolute_in(const fs::path& base, std::string_view given) {
  return absolute_root(base / std::string(given));
}

bool same_dir(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) || a == b;
}

}  // namespace

PytestWords read_pytest_words(const std::vector<std::string>& words, const fs::path& root) {
  PytestWords out;
  auto listed = [](const auto& list, std::string_view option) {
    return std::find(std::begin(list), std::end(list), option) != std::end(list);
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (word == "--") {
      for (++i; i < words.size(); ++i) {
        out.positional.push_back(words[i]);
      }
      break;
    }
    if (word.size() < 2 || word.front() != '-') {
      out.positional.emplace_back(word);
      continue;
    }
    auto next_may_be_path = [&] {
      return i + 1 < words.size() && !words[i + 1].starts_with('-') &&
             path_exists(root / words[i + 1]);
    };
    std::optional<std::string_view> value;
    bool takes_value = false;
    std::string_view option;  // the long option, or empty
    char short_option = 0;    // the short option that takes a value, or 0
    if (word.starts_with("--")) {
      std::size_t eq = word.find('=');
      option = word.substr(0, eq);
      if (eq != std::string_view::npos) {
        value = word.substr(eq + 1);
      }
      takes_value = listed(kValueOptions, option);
      if (!takes_value && !value && !listed(kFlagOptions, option) && next_may_be_path()) {
        out.unsure = true;
      }
    } else {
      // A run of short flags, possibly ending in one that takes a value ("-vk expr", "-rA").
      for (std::size_t j = 1; j < word.size(); ++j) {
        char c = word[j];
        if (c == 'x') {
          out.max_failures = 1;
        }
        if (kShortValue.find(c) != std::string_view::npos) {
          takes_value = true;
          short_option = c;
          if (j + 1 < word.size()) {
            value = word.substr(j + 1);
          }
          break;
        }
        if (kShortFlag.find(c) == std::string_view::npos) {
          out.unsure = out.unsure || next_may_be_path();
          break;
        }
      }
    }
    if (takes_value && !value && i + 1 < words.size()) {
      value = words[++i];
    }
    if (option == "--exitfirst") {
      out.max_failures = 1;
    } else if (option == "--pyargs") {
      out.pyargs = true;
    } else if (!value) {
      continue;
    } else if (option == "--maxfail") {
      if (auto n = parse_count(*value)) {
        out.max_failures = *n;
      }
    } else if (short_option == 'c' || option == "--config-file") {
      out.config_file = std::string(*value);
    } else if (option == "--rootdir") {
      out.rootdir = std::string(*value);
    } else if (short_option == 'o' || option == "--override-ini") {
      out.overrides.emplace_back(*value);
    }
  }
  return out;
}

std::vector<std::string> python_glob(const fs::path& base, std::string_view pattern) {
  std::vector<std::string> out = iglob(base, pattern, false);
  std::sort(out.begin(), out.end());
  return out;
}

std::string rootdir_prefix(const fs::path& root, const fs::path& rootdir) {
  std::error_code ec;
  fs::path base = fs::weakly_canonical(fs::absolute(root, ec), ec);
  fs::path top = fs::weakly_canonical(rootdir, ec);
  if (ec || base == top) {
    return {};
  }
  fs::path rel = base.lexically_relative(top);
  std::string text = rel.generic_string();
  if (rel.empty() || text == "." || text.starts_with("..")) {
    return {};
  }
  return text + "/";
}

namespace {

// pytest collects a path outside the folder it runs in too, under ids relative to that path; a run
// covers its project alone, so each such path is named rather than dropped in silence.
void note_paths_outside(PytestInvocation& inv, const fs::path& base) {
  for (const std::string& arg : inv.paths) {
    std::string_view file_part = arg;
    file_part = file_part.substr(0, file_part.find("::"));
    const fs::path path = absolute_in(base, std::string(file_part)).lexically_normal();
    const std::string rel = path.lexically_relative(base).generic_string();
    if (rel.empty() || rel == ".." || rel.starts_with("../")) {
      inv.notes.push_back(
          format("{} names {}, outside {}: its tests are not run (pytest runs them)",
                 inv.paths_source, arg, base.string()));
    }
  }
}

}  // namespace

PytestInvocation read_pytest_invocation(const fs::path& root, const char* env_addopts) {
  PytestInvocation inv;
  const fs::path base = absolute_root(root);
  std::vector<std::string> env_words;
  if (env_addopts != nullptr) {
    env_words = shell_split(env_addopts).value_or(std::vector<std::string>{});
  }
  // pytest settles its configuration file, its rootdir and the values "-o" overrides from
  // PYTEST_ADDOPTS (and its command line, empty here) before it reads addopts: the same options
  // in addopts change none of them.
  PytestWords early = read_pytest_words(env_words, root);
  inv.config = early.config_file ? read_pytest_config_file(absolute_in(base, *early.config_file))
                                 : find_pytest_config(root);
  for (const std::string& pair : early.overrides) {
    if (std::size_t eq = pair.find('='); eq != std::string::npos) {
      inv.config.override_value(std::string_view(pair).substr(0, eq),
                                std::string_view(pair).substr(eq + 1));
    }
  }
  inv.rootdir = find_rootdir(root, inv.config);
  if (early.rootdir) {
    fs::path given = absolute_in(base, expand_vars(*early.rootdir));
    if (!is_dir(given)) {
      inv.notes.push_back(
          format("--rootdir {} is not a folder (pytest stops there); ids are "
                 "relative to {}",
                 *early.rootdir, inv.rootdir.string()));
    } else {
      inv.rootdir = given;
      if (!same_dir(given, base) && !rootdir_prefix(given, base).empty()) {
        // Inside the root, pytest's ids are relative to the rootdir for the files below it and to
        // the root for the others: the run keeps them all relative to the root.
        inv.notes.push_back(
            format("--rootdir {} lies inside the project and is not honoured: ids "
                   "are relative to {}",
                   *early.rootdir, base.string()));
      }
    }
  }
  inv.words = inv.config.args("addopts").value_or(std::vector<std::string>{});
  inv.words.insert(inv.words.end(), env_words.begin(), env_words.end());
  PytestWords words = read_pytest_words(inv.words, root);
  inv.max_failures = words.max_failures;
  // pytest reads testpaths only when it runs in its rootdir, and falls back to the folder it runs
  // in when none of them names anything.
  const std::vector<std::string> testpaths =
      same_dir(base, inv.rootdir)
          ? inv.config.args("testpaths").value_or(std::vector<std::string>{})
          : std::vector<std::string>{};
  if (words.pyargs && (!words.positional.empty() || !testpaths.empty())) {
    // Taking them as module names would need the project's import path worked out here.
    inv.notes.emplace_back(
        "--pyargs is not honoured: what pytest is given to collect is read as paths, never as "
        "module names");
  }
  if (words.unsure) {
    return inv;  // the whole root: the workers' pytest settles what it collects
  }
  if (!words.positional.empty()) {
    inv.paths = std::move(words.positional);
    inv.paths_source = "addopts";
  } else {
    for (const std::string& pattern : testpaths) {
      auto found = python_glob(root, pattern);
      inv.paths.insert(inv.paths.end(), found.begin(), found.end());
    }
    if (!inv.paths.empty()) {
      inv.paths_source = "testpaths";
    }
  }
  note_paths_outside(inv, base);
  return inv;
}

PytestInvocation read_pytest_invocation(const fs::path& root) {
  return read_pytest_invocation(root, std::getenv("PYTEST_ADDOPTS"));
}

}  // namespace varnoset::core
