#include "engine/core/collect/test_file_rule.h"

#include <fnmatch.h>

#include <cstdint>
#include <utility>

#include "engine/core/sys/regular_file.h"

namespace varnoset::core {

namespace {

using Globs = std::vector<std::string>;
using Found = std::optional<std::optional<Globs>>;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && is_blank(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// White-space separated words; quotes and escapes (which pytest would take apart as a shell does)
// are beyond this reader.
std::optional<Globs> split_words(std::string_view value) {
  Globs words;
  std::string word;
  for (char c : value) {
    if (c == '"' || c == '\'' || c == '\\') {
      return std::nullopt;
    }
    if (is_blank(c) || c == '\n') {
      if (!word.empty()) {
        words.push_back(std::move(word));
        word.clear();
      }
    } else {
      word += c;
    }
  }
  if (!word.empty()) {
    words.push_back(std::move(word));
  }
  return words;
}

// "[ name ]" with the blanks inside the brackets dropped, or nothing for a line that is no header.
std::optional<std::string> header_name(std::string_view line) {
  line = trim(line);
  if (!line.starts_with('[')) {
    return std::nullopt;
  }
  std::size_t close = line.find(']');
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(trim(line.substr(1, close - 1)));
}

// One TOML string starting at `s[pos]` (basic or literal, no escapes, not multi-line); `pos` is
// left after its closing quote.
std::optional<std::string> toml_string(std::string_view s, std::size_t& pos) {
  char quote = s[pos];
  if (s.substr(pos).starts_with(std::string(3, quote))) {
    return std::nullopt;
  }
  std::size_t close = s.find(quote, pos + 1);
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view body = s.substr(pos + 1, close - pos - 1);
  if (body.find('\\') != std::string_view::npos || body.find('\n') != std::string_view::npos) {
    return std::nullopt;
  }
  pos = close + 1;
  return std::string(body);
}

// The value after "python_files =": `rest` holds the remainder of the line and every line after it.
std::optional<Globs> toml_value(std::string_view rest) {
  std::size_t pos = 0;
  auto skip = [&](bool newlines) {
    while (pos < rest.size()) {
      char c = rest[pos];
      if (is_blank(c) || (newlines && c == '\n')) {
        ++pos;
      } else if (newlines && c == '#') {
        std::size_t end = rest.find('\n', pos);
        pos = end == std::string_view::npos ? rest.size() : end;
      } else {
        break;
      }
    }
  };
  skip(false);
  if (pos >= rest.size()) {
    return std::nullopt;
  }
  if (rest[pos] == '"' || rest[pos] == '\'') {
    auto text = toml_string(rest, pos);
    if (!text) {
      return std::nullopt;
    }
    return split_words(*text);
  }
  if (rest[pos] != '[') {
    return std::nullopt;
  }
  ++pos;
  Globs globs;
  for (;;) {
    skip(true);
    if (pos >= rest.size()) {
      return std::nullopt;
    }
    if (rest[pos] == ']') {
      return globs;
    }
    if (rest[pos] != '"' && rest[pos] != '\'') {
      return std::nullopt;
    }
    auto text = toml_string(rest, pos);
    if (!text) {
      return std::nullopt;
    }
    globs.push_back(std::move(*text));
    skip(true);
    if (pos < rest.size() && rest[pos] == ',') {
      ++pos;
    } else if (pos >= rest.size() || rest[pos] != ']') {
      return std::nullopt;
    }
  }
}

// A configuration file is text of kilobytes; the cap only keeps one planted to exhaust memory
// from being read.
constexpr std::uint64_t kConfigFileMaxBytes = std::uint64_t{1} << 30;

// The file's text when it is a regular file, or nothing: a missing, unreadable or oversized file,
// or a FIFO or directory in its place, is no configuration.
std::optional<std::string> read_config_file(const std::filesystem::path& path) {
  auto text = read_regular_file(path, kConfigFileMaxBytes);
  if (!text) {
    return std::nullopt;
  }
  return std::move(text).value();
}

}  // namespace

TestFileRule::TestFileRule() : globs_{"test_*.py", "*_test.py"} {}

bool TestFileRule::matches(std::string_view name) const {
  if (!name.ends_with(".py")) {
    return false;
  }
  std::string text(name);
  for (const auto& glob : globs_) {
    if (::fnmatch(glob.c_str(), text.c_str(), 0) == 0) {
      return true;
    }
  }
  return false;
}

Found python_files_from_ini(std::string_view text, std::string_view section) {
  bool found = false;
  bool inside = false;
  std::optional<std::string> value;  // of the key being read, continuation lines included
  bool in_value = false;
  for (std::string_view line : lines_of(text)) {
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    std::string_view stripped = trim(line);
    if (stripped.empty() || stripped.starts_with('#') || stripped.starts_with(';')) {
      continue;
    }
    if (in_value && is_blank(line.front())) {
      *value += '\n';
      *value += stripped;
      continue;
    }
    in_value = false;
    if (auto name = header_name(line)) {
      inside = *name == section;
      found = found || inside;
      continue;
    }
    if (!inside) {
      continue;
    }
    std::size_t sep = line.find('=');
    if (sep == std::string_view::npos) {
      sep = line.find(':');
    }
    if (sep == std::string_view::npos || trim(line.substr(0, sep)) != "python_files") {
      continue;
    }
    value = std::string(trim(line.substr(sep + 1)));
    in_value = true;
  }
  if (!found) {
    return std::nullopt;
  }
  if (!value) {
    return std::optional<Globs>();
  }
  return split_words(*value);
}

Found python_files_from_toml(std::string_view text) {
  bool found = false;
  bool inside = false;
  std::size_t offset = 0;
  for (std::string_view line : lines_of(text)) {
    std::size_t line_start = offset;
    offset += line.size() + 1;
    std::string_view stripped = trim(line);
    if (stripped.starts_with('[')) {
      auto name = header_name(stripped);
      inside = name && *name == "tool.pytest.ini_options";
      found = found || inside;
      continue;
    }
    if (!inside || !stripped.starts_with("python_files")) {
      continue;
    }
    std::string_view after = trim(stripped.substr(std::string_view("python_files").size()));
    if (!after.starts_with('=')) {
      continue;
    }
    std::size_t eq = text.find('=', line_start);
    return std::optional<Globs>(toml_value(text.substr(eq + 1)));
  }
  if (!found) {
    return std::nullopt;
  }
  return std::optional<Globs>();
}

TestFileRule read_test_file_rule(const std::filesystem::path& root) {
  std::optional<std::optional<Globs>> found;
  if (auto text = read_config_file(root / "pytest.ini")) {
    // pytest.ini is the configuration even when it has no [pytest] section.
    found = python_files_from_ini(*text, "pytest").value_or(std::optional<Globs>());
  }
  if (!found) {
    if (auto text = read_config_file(root / "pyproject.toml")) {
      found = python_files_from_toml(*text);
    }
  }
  if (!found) {
    if (auto text = read_config_file(root / "tox.ini")) {
      found = python_files_from_ini(*text, "pytest");
    }
  }
  if (!found) {
    if (auto text = read_config_file(root / "setup.cfg")) {
      found = python_files_from_ini(*text, "tool:pytest");
    }
  }
  if (found && *found) {
    return TestFileRule(std::move(**found));
  }
  return TestFileRule();
}

}  // namespace varnoset::core
