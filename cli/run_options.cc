#include "cli/run_options.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <limits>

#include "engine/core/base/text.h"
#include "engine/core/base/utf8.h"
#include "engine/core/run/memory_budget.h"
#include "engine/core/run/run_loop.h"

namespace varnoset::cli {
namespace {

// Decodes the code point at text[*pos] and advances past it. Nothing (and one
// byte skipped) when the bytes there are not well-formed UTF-8, so quoted_form
// can show every stray byte on its own.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t* pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(*pos);
  if (lead < 0x80) {
    ++*pos;
    return lead;
  }
  // Sequence length, payload bits of the lead byte, and the smallest code point that needs it.
  struct Shape {
    std::size_t len;
    char32_t cp;
    char32_t min;
  };
  Shape shape{};
  if ((lead & 0xE0) == 0xC0) {
    shape = {2, static_cast<char32_t>(lead & 0x1F), 0x80};
  } else if ((lead & 0xF0) == 0xE0) {
    shape = {3, static_cast<char32_t>(lead & 0x0F), 0x800};
  } else if ((lead & 0xF8) == 0xF0) {
    shape = {4, static_cast<char32_t>(lead & 0x07), 0x10000};
  } else {
    ++*pos;
    return std::nullopt;
  }
  auto [len, cp, min] = shape;
  if (*pos + len > text.size()) {
    ++*pos;
    return std::nullopt;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char c = byte(*pos + i);
    if ((c & 0xC0) != 0x80) {
      ++*pos;
      return std::nullopt;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++*pos;
    return std::nullopt;
  }
  *pos += len;
  return cp;
}

// Characters that print as nothing visible or move the cursor: controls, format
// characters, separators and private use. They are shown as \u{...} so an error
// names the exact value.
bool is_unprintable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
         (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xE0000 && c <= 0xE007F) || c >= 0xF0000;
}

std::string hex_code_point(char32_t c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[c & 0xF]);
    c >>= 4;
  } while (c != 0);
  return "\\u{" + digits + "}";
}

std::optional<std::string> env_text(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value || !core::is_valid_utf8(*value)) {
    return std::nullopt;
  }
  return value;
}

unsigned to_worker_count(std::uint64_t n) {
  // A count past what the engine can hold means "as many as possible": the run
  // caps the lanes by the number of tests anyway.
  return n > std::numeric_limits<unsigned>::max() ? std::numeric_limits<unsigned>::max()
                                                  : static_cast<unsigned>(n);
}

std::string join_names(std::initializer_list<std::string_view> names) {
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) {
      out += ", ";
    }
    out += name;
  }
  return out;
}

// pytest refuses a -k or -m expression that is not UTF-8 text (it cannot even tokenize it); so
// does the client, before any worker sees it.
Result<void, std::string> expect_utf8_expression(std::string_view long_name,
                                                 std::string_view value) {
  if (!core::is_valid_utf8(value)) {
    return unexpected(format("{} expects UTF-8 text, got {}", long_name, quoted_form(value)));
  }
  return {};
}

// VARNOSET_MEMORY_LIMIT_MB is read like --memory-limit and refused the same way: a limit that is
// silently dropped leaves the user believing the workers are capped. Empty counts as unset.
Result<void, std::string> check_memory_limit_env(const EnvLookup& env) {
  constexpr const char* kName = "VARNOSET_MEMORY_LIMIT_MB";
  auto raw = env(kName);
  if (!raw) {
    return {};
  }
  const bool text = core::is_valid_utf8(*raw);
  if (text && core::trim_white_space(*raw).empty()) {
    return {};
  }
  const auto mb = text ? parse_u64(core::trim_white_space(*raw)) : std::nullopt;
  if (!mb) {
    return unexpected(format("{} expects megabytes, got {}", kName, quoted_form(*raw)));
  }
  if (*mb == 0) {
    return unexpected(format("{} must be at least 1 MB", kName));
  }
  return {};
}

}  // namespace

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) {
      return std::nullopt;
    }
    return std::string(value);
  };
}

unsigned available_cpus() { return core::available_parallelism(); }

core::RunConfig default_run_config(const EnvLookup& env) {
  core::RunConfig config;
  config.workers_auto = true;
  config.workers = available_cpus();
  if (auto limit = env_text(env, "VARNOSET_MEMORY_LIMIT_MB")) {
    config.memory_limit_mb = parse_memory_limit(*limit);
  }
  config.timeout_ms = 60000;
  config.optimistic = env_text(env, "VARNOSET_FORCE_FORK") != "1";
  config.shared_import = env_text(env, "VARNOSET_NO_SHARED_IMPORT") != "1";
  config.scheduler = core::SchedulerKind::Locality;
  config.shard_modules = false;
  config.strategy = core::Strategy::Fork;
  return config;
}

Result<std::string, std::string> option_value(std::span<const std::string> args,
                                              std::size_t* cursor, std::string_view long_name) {
  const std::string& arg = args[*cursor];
  if (const auto eq = arg.find('='); eq != std::string::npos) {
    return arg.substr(eq + 1);
  }
  if (*cursor + 1 >= args.size()) {
    return unexpected(format("{} requires a value", long_name));
  }
  ++*cursor;
  return args[*cursor];
}

std::string unknown_strategy_error(std::string_view value) {
  using core::Strategy;
  return format("unknown --strategy {} (expected one of: {})", quoted_form(value),
                join_names({core::to_text(Strategy::Fork), core::to_text(Strategy::Subinterp),
                            core::to_text(Strategy::Subprocess)}));
}

std::string unknown_scheduler_error(std::string_view value) {
  using core::SchedulerKind;
  return format("unknown --scheduler {} (expected one of: {})", quoted_form(value),
                join_names({core::to_text(SchedulerKind::Locality),
                            core::to_text(SchedulerKind::RoundRobin)}));
}

std::optional<std::uint64_t> parse_memory_limit(std::string_view text) {
  return core::parse_memory_limit_mb(text);
}

std::string quoted_form(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const auto c = decode_utf8(text, &pos);
    if (!c) {
      out += "\\u{fffd}";  // not UTF-8: the arguments are checked long before,
                           // so this is a guard
      continue;
    }
    switch (*c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (is_unprintable(*c)) {
          out += hex_code_point(*c);
        } else {
          out.append(text.substr(at, pos - at));
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// What the arguments have given so far.
struct ParsedArgs {
  RunOptions options;
  bool have_path = false;
  bool memory_limit_given = false;  // then VARNOSET_MEMORY_LIMIT_MB is not used, nor checked
};

using ApplyOption = Result<void, std::string> (*)(std::string value, ParsedArgs& parsed);

// One option of `varnoset run`. A flag's apply gets an empty value.
struct OptionRow {
  std::string_view short_name;  // empty when the option has none
  std::string_view long_name;   // also the name a missing or bad value is reported under
  bool takes_value;
  // Sets how tests run. Such an option does not travel to a daemon, which runs with its own
  // settings; the selection, the report and -q do.
  bool setting;
  ApplyOption apply;
};

// A whole number of at least 1 for option `name`: "{name} expects {unit}, got {value}" when it is
// not a number, "{name} must be at least {least}" when it is 0.
Result<std::uint64_t, std::string> positive_number(std::string_view name, std::string_view value,
                                                   std::string_view unit, std::string_view least) {
  const auto n = parse_u64(value);
  if (!n) {
    return unexpected(format("{} expects {}, got {}", name, unit, quoted_form(value)));
  }
  if (*n == 0) {
    return unexpected(format("{} must be at least {}", name, least));
  }
  return *n;
}

Result<void, std::string> apply_workers(std::string value, ParsedArgs& parsed) {
  const auto n = positive_number("--workers", value, "a number", "1");
  VARNOSET_TRY(n);
  parsed.options.config.workers = to_worker_count(*n);
  parsed.options.config.workers_auto = false;
  return {};
}

Result<void, std::string> apply_memory_limit(std::string value, ParsedArgs& parsed) {
  const auto mb = positive_number("--memory-limit", value, "megabytes", "1 MB");
  VARNOSET_TRY(mb);
  parsed.options.config.memory_limit_mb = *mb;
  parsed.memory_limit_given = true;
  return {};
}

// One of a fixed set of names (a strategy, a scheduler), read by `kParse` into a field of the
// config; `kUnknown` words the refusal of any other name.
template <auto kParse, auto kUnknown, auto kField>
Result<void, std::string> apply_choice(std::string value, ParsedArgs& parsed) {
  const auto chosen = kParse(value);
  if (!chosen) {
    return unexpected(kUnknown(value));
  }
  parsed.options.config.*kField = *chosen;
  return {};
}

Result<void, std::string> apply_timeout(std::string value, ParsedArgs& parsed) {
  const auto ms = parse_u64(value);
  if (!ms) {
    return unexpected(format("--timeout expects milliseconds, got {}", quoted_form(value)));
  }
  if (*ms > core::kMaxTimeoutMs) {
    return unexpected(format("--timeout must be between 0 and {} milliseconds, got {}",
                             core::kMaxTimeoutMs, quoted_form(value)));
  }
  parsed.options.config.timeout_ms = *ms;
  return {};
}

Result<void, std::string> apply_markers(std::string value, ParsedArgs& parsed) {
  VARNOSET_TRY(expect_utf8_expression("--markers", value));
  parsed.options.marker = std::move(value);
  return {};
}

Result<void, std::string> apply_keyword(std::string value, ParsedArgs& parsed) {
  VARNOSET_TRY(expect_utf8_expression("--keyword", value));
  parsed.options.keyword = std::move(value);
  return {};
}

// A flag that sets one field: the field and its value are fixed per row.
template <auto kField, auto kValue>
Result<void, std::string> set_flag(std::string /*value*/, ParsedArgs& parsed) {
  parsed.options.*kField = kValue;
  return {};
}

template <auto kField, auto kValue>
Result<void, std::string> set_config_flag(std::string /*value*/, ParsedArgs& parsed) {
  parsed.options.config.*kField = kValue;
  return {};
}

constexpr OptionRow kRunOptions[] = {
    {"-n", "--workers", true, true, apply_workers},
    {"", "--memory-limit", true, true, apply_memory_limit},
    {"", "--strategy", true, true,
     apply_choice<core::parse_strategy, unknown_strategy_error, &core::RunConfig::strategy>},
    {"", "--no-fork", false, true,
     set_config_flag<&core::RunConfig::strategy, core::Strategy::Subprocess>},
    {"", "--scheduler", true, true,
     apply_choice<core::parse_scheduler_kind, unknown_scheduler_error,
                  &core::RunConfig::scheduler>},
    {"", "--timeout", true, true, apply_timeout},
    {"", "--optimistic", false, true, set_config_flag<&core::RunConfig::optimistic, true>},
    {"", "--no-optimistic", false, true, set_config_flag<&core::RunConfig::optimistic, false>},
    {"", "--shared-import", false, true, set_config_flag<&core::RunConfig::shared_import, true>},
    {"", "--no-shared-import", false, true,
     set_config_flag<&core::RunConfig::shared_import, false>},
    {"", "--shard-modules", false, true, set_config_flag<&core::RunConfig::shard_modules, true>},
    {"-m", "--markers", true, false, apply_markers},
    {"-k", "--keyword", true, false, apply_keyword},
    {"", "--report", true, false,
     [](std::string value, ParsedArgs& parsed) -> Result<void, std::string> {
       parsed.options.report = std::filesystem::path(std::move(value));
       return {};
     }},
    {"", "--strict-markers", false, false, set_flag<&RunOptions::strict_markers, true>},
    {"-q", "--quiet", false, false, set_flag<&RunOptions::quiet, true>},
};

// The row for an argument's name (the text before any "="), or nothing.
const OptionRow* find_option(std::string_view key) {
  for (const OptionRow& row : kRunOptions) {
    if (key == row.long_name || (!row.short_name.empty() && key == row.short_name)) {
      return &row;
    }
  }
  return nullptr;
}

// A settings option given on the command line is named once, as typed, in daemon_ignored.
void note_daemon_ignored(std::string_view key, RunOptions& options) {
  if (std::find(options.daemon_ignored.begin(), options.daemon_ignored.end(), key) ==
      options.daemon_ignored.end()) {
    options.daemon_ignored.emplace_back(key);
  }
}

Result<void, std::string> parse_one_argument(std::span<const std::string> args, std::size_t* i,
                                             ParsedArgs& parsed) {
  const std::string& arg = args[*i];
  const std::string_view key = std::string_view(arg).substr(0, arg.find('='));
  if (const OptionRow* row = find_option(key)) {
    if (row->setting) {
      note_daemon_ignored(key, parsed.options);
    }
    std::string value;
    if (row->takes_value) {
      auto given = option_value(args, i, row->long_name);
      VARNOSET_TRY(given);
      value = std::move(*given);
    }
    return row->apply(std::move(value), parsed);
  }
  if (!key.empty() && key.starts_with('-')) {
    return unexpected(format("unknown option: {}", key));
  }
  if (parsed.have_path) {
    // Several paths are test files more often than not (a glob the shell expanded).
    return unexpected(
        format("run takes one path, the project's directory; it was given more: {} — run the "
               "project and pick tests with -k",
               arg));
  }
  parsed.options.path = arg;
  parsed.have_path = true;
  return {};
}

}  // namespace

Result<RunOptions, std::string> parse_run_options(std::span<const std::string> args,
                                                  const EnvLookup& env) {
  ParsedArgs parsed;
  parsed.options.config = default_run_config(env);
  for (std::size_t i = 0; i < args.size(); ++i) {
    VARNOSET_TRY(parse_one_argument(args, &i, parsed));
  }
  if (!parsed.have_path) {
    return unexpected(std::string("missing <path>"));
  }
  if (!parsed.memory_limit_given) {
    VARNOSET_TRY(check_memory_limit_env(env));
  }
  // Presence alone counts, whatever the value (even empty or not UTF-8).
  parsed.options.no_daemon = env("VARNOSET_NO_DAEMON").has_value();
  return std::move(parsed.options);
}

core::PoolSelection selection_of(const RunOptions& options) {
  return core::PoolSelection{options.keyword, options.marker, options.strict_markers};
}

std::optional<std::string> project_path_problem(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (std::filesystem::is_directory(status)) {
    return std::nullopt;
  }
  const std::string_view text = path;
  const auto id_start = text.find("::");
  if (id_start != std::string_view::npos) {
    // The test's own name, without its class or parameters: what -k matches it by.
    std::string_view name = text.substr(text.rfind("::") + 2);
    name = name.substr(0, name.find('['));
    return format(
        "run takes the project's directory, not a test: {} — run the project and pick tests with "
        "-k (here: -k {})",
        path, quoted_form(name));
  }
  if (!std::filesystem::exists(status)) {
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      return std::nullopt;  // the run's own reading of the path says what stands in the way
    }
    if (!path.ends_with(".py")) {
      return std::nullopt;  // a missing project: the collection's failure names it
    }
    // A test file that is not there, or a pattern the shell left alone: what -k would pick instead
    // is the file's name up to its first wildcard.
    std::string stem = std::filesystem::path(path).stem().string();
    stem = stem.substr(0, stem.find_first_of("*?["));
    if (stem.empty()) {
      return format("run takes the project's directory; there is nothing at {}", path);
    }
    return format(
        "run takes the project's directory; there is nothing at {} — run the project and pick "
        "tests with -k (here: -k {})",
        path, quoted_form(stem));
  }
  return format(
      "run takes the project's directory, not a file: {} — run the project and pick tests with -k "
      "(here: -k {})",
      path, quoted_form(std::filesystem::path(path).stem().string()));
}

}  // namespace varnoset::cli
