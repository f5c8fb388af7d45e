#include "cli/run_options.h"

#include <algorithm>
#include <cstdlib>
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

// The options that set how tests run. They do not travel to a daemon, which runs with its own
// settings; the selection, the report and -q do.
bool is_setting(std::string_view key) {
  static constexpr std::string_view kSettings[] = {"-n",
                                                   "--workers",
                                                   "--memory-limit",
                                                   "--strategy",
                                                   "--no-fork",
                                                   "--scheduler",
                                                   "--timeout",
                                                   "--optimistic",
                                                   "--no-optimistic",
                                                   "--shared-import",
                                                   "--no-shared-import",
                                                   "--shard-modules"};
  return std::find(std::begin(kSettings), std::end(kSettings), key) != std::end(kSettings);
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

Result<RunOptions, std::string> parse_run_options(std::span<const std::string> args,
                                                  const EnvLookup& env) {
  RunOptions options;
  options.config = default_run_config(env);
  core::RunConfig& config = options.config;
  bool have_path = false;
  bool memory_limit_given = false;  // then VARNOSET_MEMORY_LIMIT_MB is not used, nor checked

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const std::string_view key = std::string_view(arg).substr(0, arg.find('='));
    // Every value option reads its value the same way and stops the loop on a
    // missing one.
    auto value_of = [&](std::string_view long_name) { return option_value(args, &i, long_name); };
    if (is_setting(key) && std::find(options.daemon_ignored.begin(), options.daemon_ignored.end(),
                                     key) == options.daemon_ignored.end()) {
      options.daemon_ignored.emplace_back(key);
    }

    if (key == "-n" || key == "--workers") {
      auto value = value_of("--workers");
      VARNOSET_TRY(value);
      const auto n = parse_u64(*value);
      if (!n) {
        return unexpected(format("--workers expects a number, got {}", quoted_form(*value)));
      }
      if (*n == 0) {
        return unexpected(std::string("--workers must be at least 1"));
      }
      config.workers = to_worker_count(*n);
      config.workers_auto = false;
    } else if (key == "--memory-limit") {
      auto value = value_of("--memory-limit");
      VARNOSET_TRY(value);
      const auto mb = parse_u64(*value);
      if (!mb) {
        return unexpected(format("--memory-limit expects megabytes, got {}", quoted_form(*value)));
      }
      if (*mb == 0) {
        return unexpected(std::string("--memory-limit must be at least 1 MB"));
      }
      config.memory_limit_mb = *mb;
      memory_limit_given = true;
    } else if (key == "--strategy") {
      auto value = value_of("--strategy");
      VARNOSET_TRY(value);
      const auto strategy = core::parse_strategy(*value);
      if (!strategy) {
        return unexpected(unknown_strategy_error(*value));
      }
      config.strategy = *strategy;
    } else if (key == "--no-fork") {
      config.strategy = core::Strategy::Subprocess;
    } else if (key == "--scheduler") {
      auto value = value_of("--scheduler");
      VARNOSET_TRY(value);
      const auto kind = core::parse_scheduler_kind(*value);
      if (!kind) {
        return unexpected(unknown_scheduler_error(*value));
      }
      config.scheduler = *kind;
    } else if (key == "--timeout") {
      auto value = value_of("--timeout");
      VARNOSET_TRY(value);
      const auto ms = parse_u64(*value);
      if (!ms) {
        return unexpected(format("--timeout expects milliseconds, got {}", quoted_form(*value)));
      }
      if (*ms > core::kMaxTimeoutMs) {
        return unexpected(format("--timeout must be between 0 and {} milliseconds, got {}",
                                 core::kMaxTimeoutMs, quoted_form(*value)));
      }
      config.timeout_ms = *ms;
    } else if (key == "--optimistic") {
      config.optimistic = true;
    } else if (key == "--no-optimistic") {
      config.optimistic = false;
    } else if (key == "--shared-import") {
      config.shared_import = true;
    } else if (key == "--no-shared-import") {
      config.shared_import = false;
    } else if (key == "--shard-modules") {
      config.shard_modules = true;
    } else if (key == "-m" || key == "--markers") {
      auto value = value_of("--markers");
      VARNOSET_TRY(value);
      VARNOSET_TRY(expect_utf8_expression("--markers", *value));
      options.marker = std::move(*value);
    } else if (key == "-k" || key == "--keyword") {
      auto value = value_of("--keyword");
      VARNOSET_TRY(value);
      VARNOSET_TRY(expect_utf8_expression("--keyword", *value));
      options.keyword = std::move(*value);
    } else if (key == "--report") {
      auto value = value_of("--report");
      VARNOSET_TRY(value);
      options.report = std::filesystem::path(std::move(*value));
    } else if (key == "--strict-markers") {
      options.strict_markers = true;
    } else if (key == "-q" || key == "--quiet") {
      options.quiet = true;
    } else if (!key.empty() && key.starts_with('-')) {
      return unexpected(format("unknown option: {}", key));
    } else {
      if (have_path) {
        return unexpected(std::string("expected exactly one <path>"));
      }
      options.path = arg;
      have_path = true;
    }
  }

  if (!have_path) {
    return unexpected(std::string("missing <path>"));
  }
  if (!memory_limit_given) {
    VARNOSET_TRY(check_memory_limit_env(env));
  }
  // Presence alone counts, whatever the value (even empty or not UTF-8).
  options.no_daemon = env("VARNOSET_NO_DAEMON").has_value();
  return options;
}

core::PoolSelection selection_of(const RunOptions& options) {
  return core::PoolSelection{options.keyword, options.marker, options.strict_markers};
}

}  // namespace varnoset::cli
