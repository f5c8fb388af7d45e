/*
 * Reads pytest's configuration section out of ini, cfg and TOML files. find_pytest_config walks
 * upward from a root, trying five file names in each folder. read_pytest_config_file instead picks
 * a reader by file extension. Both hand the text to read_ini_section or read_toml_pytest_table,
 * which return raw values in a ConfigSection. args turns a value into words, passing ini and TOML
 * string text through shell_split. TomlReader understands only the strings and string arrays those
 * values need and skips every other line.
 */
#include "engine/core/collect/pytest_config.h"

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "engine/core/base/utf8.h"
#include "engine/core/sys/regular_file.h"

namespace varnoset::core {

namespace {

// Newline is not a blank, so each caller decides whether line breaks count as space.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_blank(s.front()) || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Splits only on '\n', so a "\r" before it stays in the line for is_blank to drop. A final newline
// adds no empty line: "a\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A configuration file is text of kilobytes; the cap only keeps one planted to exhaust memory from
// being read.
constexpr std::uint64_t kConfigFileMaxBytes = std::uint64_t{1} << 30;

// When the file cannot be read this returns nothing, and find_pytest_config then moves on to the
// next name.
std::optional<std::string> read_config_file(const std::filesystem::path& path) {
  auto text = read_regular_file(path, kConfigFileMaxBytes);
  if (!text) {
    return std::nullopt;
  }
  return std::move(text).value();
}

// --- TOML -------------------------------------------------------------------------------------

// A cursor over the text after the table header; it stops at the next table header.
class TomlReader {
 public:
  explicit TomlReader(std::string_view text) : s_(text) {}

  // Reads "key = value" pairs until the text ends or a line starts with '['. A line whose key or
  // '=' is missing, or whose value is not a string or string array (a number, boolean or inline
  // table), is skipped whole. For a repeated key, the first value wins.
  ConfigSection read_table() {
    ConfigSection table;
    for (;;) {
      skip_space(true);
      if (pos_ >= s_.size() || s_[pos_] == '[') {
        return table;
      }
      auto key = read_key();
      skip_space(false);
      if (!key || pos_ >= s_.size() || s_[pos_] != '=') {
        skip_line();
        continue;
      }
      ++pos_;
      skip_space(false);
      auto value = read_value();
      if (value && !table.contains(*key)) {
        table.emplace(std::move(*key), std::move(*value));
      }
      if (!value) {
        skip_line();
      }
    }
  }

 private:
  void skip_line() {
    std::size_t end = s_.find('\n', pos_);
    pos_ = end == std::string_view::npos ? s_.size() : end + 1;
  }

  // With newlines true, this also passes line breaks and '#' comments, so a key, its '=' and the
  // start of its value must share one line.
  void skip_space(bool newlines) {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (is_blank(c) || (newlines && c == '\n')) {
        ++pos_;
      } else if (newlines && c == '#') {
        skip_line();
      } else {
        return;
      }
    }
  }

  // Bare keys are ASCII letters, digits, '_' and '-'. A dotted key such as "a.b" reads as "a" and
  // then meets '.' instead of '=', so its line is skipped.
  std::optional<std::string> read_key() {
    if (pos_ < s_.size() && (s_[pos_] == '"' || s_[pos_] == '\'')) {
      return read_string();
    }
    std::size_t start = pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
      if (!bare) {
        break;
      }
      ++pos_;
    }
    if (pos_ == start) {
      return std::nullopt;
    }
    return std::string(s_.substr(start, pos_ - start));
  }

  // One escape of a basic string, the backslash already taken.
  bool read_escape(std::string& out, bool multiline) {
    if (pos_ >= s_.size()) {
      return false;
    }
    char c = s_[pos_++];
    switch (c) {
      case 'b':
        out += '\b';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 'e':
        out += '\x1b';
        return true;
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case 'u':
      case 'U': {
        std::size_t digits = c == 'u' ? 4 : 8;
        if (pos_ + digits > s_.size()) {
          return false;
        }
        std::uint32_t cp = 0;
        for (std::size_t i = 0; i < digits; ++i) {
          char h = s_[pos_++];
          int v = (h >= '0' && h <= '9')   ? h - '0'
                  : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                  : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                           : -1;
          if (v < 0) {
            return false;
          }
          cp = cp * 16 + static_cast<std::uint32_t>(v);
        }
        if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
          return false;
        }
        append_utf8(out, static_cast<char32_t>(cp));
        return true;
      }
      default:
        // A line-ending backslash in a multi-line basic string swallows the white space after it.
        if (multiline && (is_blank(c) || c == '\n')) {
          // Steps back onto the blank, then requires only blanks before a newline, so a backslash
          // followed by "x" fails. From there every blank and newline is swallowed: a backslash, a
          // newline and "   b" after "a" read as "ab".
          --pos_;
          std::size_t save = pos_;
          while (pos_ < s_.size() && is_blank(s_[pos_])) {
            ++pos_;
          }
          if (pos_ >= s_.size() || s_[pos_] != '\n') {
            pos_ = save;
            return false;
          }
          while (pos_ < s_.size() && (is_blank(s_[pos_]) || s_[pos_] == '\n')) {
            ++pos_;
          }
          return true;
        }
        return false;
    }
  }

  // Called at an opening quote. Double quotes make a basic string that takes escapes; single
  // quotes make a literal string that keeps every byte. A single-line string fails at a newline,
  // and any string fails at the end of text.
  std::optional<std::string> read_string() {
    char quote = s_[pos_];
    bool basic = quote == '"';
    std::string delim(3, quote);
    bool multiline = s_.substr(pos_).starts_with(delim);
    pos_ += multiline ? 3 : 1;
    if (multiline && pos_ < s_.size() && s_[pos_] == '\n') {
      ++pos_;  // a newline right after the opening quotes is not part of the string
    } else if (multiline && s_.substr(pos_).starts_with("\r\n")) {
      pos_ += 2;
    }
    std::string out;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (multiline && s_.substr(pos_).starts_with(delim)) {
        // Up to two quotes right before the closing three belong to the string.
        std::size_t run = 0;
        while (pos_ + run < s_.size() && s_[pos_ + run] == quote) {
          ++run;
        }
        // A run of three closes the string, and four or five keep one or two quotes: a multi-line
        // string ending in five quotes after "a" reads as a followed by two quotes. A longer run
        // cannot close it validly.
        if (run > 5) {
          return std::nullopt;
        }
        out.append(run - 3, quote);
        pos_ += run;
        return out;
      }
      if (!multiline && c == quote) {
        ++pos_;
        return out;
      }
      if (!multiline && c == '\n') {
        return std::nullopt;
      }
      ++pos_;
      if (basic && c == '\\') {
        if (!read_escape(out, multiline)) {
          return std::nullopt;
        }
        continue;
      }
      out += c;
    }
    return std::nullopt;
  }

  // Arrays may span lines, hold comments and end with a comma: ["a", "b",] gives the list a, b,
  // and [] gives an empty list. Any element that is not a string fails the whole value.
  std::optional<ConfigValue> read_value() {
    if (pos_ >= s_.size()) {
      return std::nullopt;
    }
    ConfigValue value;
    char c = s_[pos_];
    if (c == '"' || c == '\'') {
      auto text = read_string();
      if (!text) {
        return std::nullopt;
      }
      value.text = std::move(*text);
      return value;
    }
    if (c != '[') {
      return std::nullopt;
    }
    ++pos_;
    value.is_list = true;
    for (;;) {
      skip_space(true);
      if (pos_ >= s_.size()) {
        return std::nullopt;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return value;
      }
      if (s_[pos_] != '"' && s_[pos_] != '\'') {
        return std::nullopt;
      }
      auto text = read_string();
      if (!text) {
        return std::nullopt;
      }
      value.list.push_back(std::move(*text));
      skip_space(true);
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
      } else if (pos_ >= s_.size() || s_[pos_] != ']') {
        return std::nullopt;
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

// A list is returned as it stands, while text is split: addopts = "-x 'a b'" gives "-x" and "a b".
std::optional<std::vector<std::string>> PytestConfig::args(std::string_view key) const {
  auto it = values.find(key);
  if (it == values.end()) {
    return std::nullopt;
  }
  if (it->second.is_list) {
    return it->second.list;
  }
  return shell_split(it->second.text);
}

// Quoted parts join with adjacent text, so a'b c'd gives the single word "ab cd". in_word is set
// before a quote is read, so '' yields one empty word. Inside single quotes nothing escapes.
std::optional<std::vector<std::string>> shell_split(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // also true for a word that is so far only an empty pair of quotes
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i++];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (in_word) {
        words.push_back(std::move(word));
        word.clear();
        in_word = false;
      }
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (i >= text.size()) {
        return std::nullopt;
      }
      word += text[i++];
    } else if (c == '\'') {
      std::size_t close = text.find('\'', i);
      if (close == std::string_view::npos) {
        return std::nullopt;
      }
      word.append(text.substr(i, close - i));
      i = close + 1;
    } else if (c == '"') {
      for (;;) {
        if (i >= text.size()) {
          return std::nullopt;
        }
        char d = text[i++];
        if (d == '"') {
          break;
        }
        // Inside double quotes a backslash escapes only a double quote or a backslash.
        if (d == '\\' && i < text.size() && (text[i] == '"' || text[i] == '\\')) {
          d = text[i++];
        }
        word += d;
      }
    } else {
      word += c;
    }
  }
  if (in_word) {
    words.push_back(std::move(word));
  }
  return words;
}

// An indented line after a key continues that key's value, joined with "\n". The first line may be
// empty: "addopts =" followed by indented lines "-x" and "-q" gives "-x\n-q". Only whole-line
// comments are dropped, so an inline ";" stays in a value. Section names compare exactly. A
// section that is present but empty gives an empty map rather than nothing.
std::optional<ConfigSection> read_ini_section(std::string_view text, std::string_view section) {
  bool found = false;
  bool inside = false;
  ConfigSection values;
  ConfigValue* last = nullptr;  // the value continuation lines extend, in any section
  for (std::string_view line : lines_of(text)) {
    std::string_view lead = line;
    while (!lead.empty() && (is_blank(lead.front()))) {
      lead.remove_prefix(1);
    }
    if (lead.empty() || lead.front() == '#' || lead.front() == ';') {
      continue;
    }
    while (!line.empty() && is_blank(line.back())) {
      line.remove_suffix(1);
    }
    // lead is non-empty, so line is too, and front() is safe. "[pytest] # note" counts as a
    // header, while a '[' line not ending in ']' falls through to the continuation handling.
    if (line.front() == '[') {
      std::string_view head = line.substr(0, line.find_first_of("#;"));
      while (!head.empty() && is_blank(head.back())) {
        head.remove_suffix(1);
      }
      if (!head.empty() && head.back() == ']') {
        inside = head.substr(1, head.size() - 2) == section;
        found = found || inside;
        last = nullptr;
        continue;
      }
      // Not a header: read as a continuation line, as pytest's reader does.
    } else if (!is_blank(line.front())) {
      // '=' separates key and value unless a ':' comes before it, so "a:b=c" gives key "a" and
      // value "b=c".
      std::size_t sep = line.find('=');
      if (sep == std::string_view::npos ||
          line.substr(0, sep).find(':') != std::string_view::npos) {
        sep = line.find(':');
      }
      last = nullptr;
      if (sep == std::string_view::npos || !inside) {
        continue;
      }
      std::string key(trim(line.substr(0, sep)));
      // A duplicate key keeps its first value. last stays null, so the duplicate's continuation
      // lines are dropped too.
      auto [it, fresh] = values.try_emplace(std::move(key));
      if (fresh) {
        it->second.text = std::string(trim(line.substr(sep + 1)));
        last = &it->second;
      }
      continue;
    }
    // A continuation after a header, after a comment-free key line outside the section, or after a
    // duplicate has no value to extend and is ignored.
    if (last != nullptr) {
      std::string_view data = trim(line);
      if (!last->text.empty()) {
        last->text += '\n';
      }
      last->text.append(data);
    }
  }
  if (!found) {
    return std::nullopt;
  }
  return values;
}

// Finds the header by scanning lines. Only the text up to the first ']' is compared after
// trimming, so "[ tool.pytest.ini_options ] # x" matches. "[[" array-of-tables headers are never
// taken.
std::optional<ConfigSection> read_toml_pytest_table(std::string_view text) {
  std::size_t offset = 0;
  for (std::string_view line : lines_of(text)) {
    std::size_t next = offset + line.size() + 1;
    std::string_view stripped = trim(line);
    if (stripped.starts_with('[') && !stripped.starts_with("[[")) {
      std::size_t close = stripped.find(']');
      if (close != std::string_view::npos &&
          trim(stripped.substr(1, close - 1)) == "tool.pytest.ini_options") {
        // next is one past the text's end when the header is the last line and has no newline; min
        // keeps substr in range.
        return TomlReader(text.substr(std::min(next, text.size()))).read_table();
      }
    }
    offset = next;
  }
  return std::nullopt;
}

// The file is recorded even when it cannot be read or has no section, so it still counts as the
// configuration. An extension other than the three gives no values.
PytestConfig read_pytest_config_file(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(file, ec).lexically_normal();
  PytestConfig config{path, {}};
  auto text = read_config_file(path);
  if (!text) {
    return config;
  }
  const std::string suffix = path.extension().string();
  std::optional<ConfigSection> section;
  if (suffix == ".ini") {
    section = read_ini_section(*text, "pytest");
  } else if (suffix == ".cfg") {
    section = read_ini_section(*text, "tool:pytest");
  } else if (suffix == ".toml") {
    section = read_toml_pytest_table(*text);
  }
  if (section) {
    config.values = std::move(*section);
  }
  return config;
}

void PytestConfig::override_value(std::string_view key, std::string_view text) {
  // Replaces any earlier value, list or text, with text that args will shell-split.
  values.insert_or_assign(std::string(key), ConfigValue{false, std::string(text), {}});
}

// Trailing slashes are dropped first: "/a/b/" becomes "/a/b". In each folder the first file
// holding pytest's section wins. pytest.ini and .pytest.ini count even without a section; tox.ini,
// pyproject.toml and setup.cfg count only with one.
PytestConfig find_pytest_config(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::absolute(root, ec).lexically_normal();
  if (ec) {
    return {};
  }
  if (!base.has_filename() && base.has_parent_path() && base != base.root_path()) {
    base = base.parent_path();
  }
  for (;;) {
    for (const char* name :
         {"pytest.ini", ".pytest.ini", "pyproject.toml", "tox.ini", "setup.cfg"}) {
      std::filesystem::path path = base / name;
      auto text = read_config_file(path);
      if (!text) {
        continue;
      }
      std::string_view file_name = name;
      std::optional<ConfigSection> section;
      if (file_name == "pyproject.toml") {
        section = read_toml_pytest_table(*text);
      } else if (file_name == "setup.cfg") {
        section = read_ini_section(*text, "tool:pytest");
      } else {
        section = read_ini_section(*text, "pytest");
        // pytest.ini is the configuration even without a [pytest] section.
        if (!section && file_name != "tox.ini") {
          section = ConfigSection{};
        }
      }
      if (section) {
        return PytestConfig{path, std::move(*section)};
      }
    }
    // The filesystem root was searched without a match, so the result is an empty configuration
    // with no file.
    if (!base.has_parent_path() || base.parent_path() == base) {
      return {};
    }
    base = base.parent_path();
  }
}

// The file's words come first. An addopts value or PYTEST_ADDOPTS text that cannot be split (an
// unclosed quote) contributes no words.
std::vector<std::string> pytest_addopts(const PytestConfig& config, const char* env_addopts) {
  std::vector<std::string> words = config.args("addopts").value_or(std::vector<std::string>{});
  if (env_addopts != nullptr) {
    auto env_words = shell_split(env_addopts);
    if (env_words) {
      words.insert(words.end(), env_words->begin(), env_words->end());
    }
  }
  return words;
}

}  // namespace varnoset::core
