/*
 * Serializes the daemon protocol records into compact JSON, and into a record-style debug text
 * used in messages. encode_request and encode_response write an opening brace, then the tag
 * ("method" or "status") taken from a wire-name table by the variant's position. After that comes
 * a nested params or data object, chosen by std::get_if or std::visit on the active alternative.
 * Every result begins with append_result_head: the short ran form closes it at once, while
 * append_test_result adds the ran_full members. fmt_rpc_response_debug walks the same variants,
 * escaping text with append_debug_text instead of the JSON writers.
 */
#include "engine/daemon_lib/rpc/rpc_types.h"

#include "engine/core/base/text.h"
#include "engine/core/base/utf8.h"
#include "engine/daemon_lib/state/json_writer.h"

namespace varnoset::daemon {
namespace {

// {"strategy":..,"scheduler":..,"workers":..,"timeout_ms":..,"optimistic":..,"shared_import":..,
// "shard_modules":..}: what a run's header shows of its settings.
void append_ran_with(std::string& out, const core::RunConfig& config) {
  // Strategy and scheduler are enum texts and go through the JSON string writer; the other five
  // members are numbers or bool literals, so one format call writes them unquoted.
  out += "{\"strategy\":";
  core::append_json_string(out, core::to_text(config.strategy));
  out += ",\"scheduler\":";
  core::append_json_string(out, core::to_text(config.scheduler));
  out += format(
      ",\"workers\":{},\"timeout_ms\":{},\"optimistic\":{},\"shared_import\":{},"
      "\"shard_modules\":{}",
      config.workers, config.timeout_ms, config.optimistic ? "true" : "false",
      config.shared_import ? "true" : "false", config.shard_modules ? "true" : "false");
  out += '}';
}

// The order must match RpcRequest::Variant, since request_wire_name indexes this table by
// value.index(); reordering either one renames requests on the wire.
constexpr std::string_view kRequestNames[] = {"discover", "run",    "run_full",
                                              "recycle",  "health", "shutdown"};
// Same rule against RpcResponse::Variant: position 4 is ShuttingDown, so "shutting_down" must stay
// fifth.
constexpr std::string_view kResponseNames[] = {"discovered", "ran",           "ran_full",
                                               "healthy",    "shutting_down", "error"};

// An absent value becomes the literal null, so the key is always written and a reader can tell
// "not given" from an empty string.
void append_optional_string(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    append_json_string_lossy(out, *value);
  } else {
    out += "null";
  }
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

std::string_view outcome_debug_name(core::Outcome outcome) {
  switch (outcome) {
    case core::Outcome::Passed:
      return "Passed";
    case core::Outcome::Failed:
      return "Failed";
    case core::Outcome::Skipped:
      return "Skipped";
    case core::Outcome::XFail:
      return "XFail";
    case core::Outcome::XPass:
      return "XPass";
    case core::Outcome::Error:
      return "Error";
  }
  // Reached only for a value outside the listed enumerators, since the switch has no default.
  return "Error";
}

// A text between quotation marks with the escapes of a record-style debug rendering.
void append_debug_text(std::string& out, std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  // lossy owns the repaired copy that text views, so it must live until the loop below ends.
  std::string lossy;
  std::string_view text = raw;
  // Invalid UTF-8 is repaired first, so decode_utf8 only ever walks valid text.
  if (!core::is_valid_utf8(raw)) {
    lossy = core::utf8_lossy(raw);
    text = lossy;
  }
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = core::decode_utf8(text, pos);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        // C0 and C1 control characters are not printable.
        if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {
          out += "\\u{";
          std::string digits;
          do {
            digits.insert(digits.begin(), kHex[cp & 15]);
            cp >>= 4;
          } while (cp != 0);
          out += digits;
          out += '}';
        } else {
          out.append(text.substr(start, pos - start));
        }
    }
  }
  out += '"';
}

void append_debug_optional_uint(std::string& out, const std::optional<std::uint64_t>& value) {
  if (value) {
    // Rendered as Some(n) or None.
    out += format("Some({})", *value);
  } else {
    out += "None";
  }
}

// Members appear in a fixed order. Text members go through append_debug_text, so quotes,
// backslashes and control characters are escaped as above.
void append_debug_test_result(std::string& out, const core::TestResult& r) {
  auto texts = [&](const std::vector<std::string>& items) {
    append_list(out, items, ", ", [&](const std::string& s) { append_debug_text(out, s); });
  };
  out += "TestResult { node_id: NodeId(";
  append_debug_text(out, r.node_id);
  out += "), outcome: ";
  out += outcome_debug_name(r.outcome);
  out += format(", duration_ms: {}, detail: ", r.duration_ms());
  append_debug_text(out, r.detail);
  out += ", touched_files: ";
  texts(r.touched_files);
  out += ", pure: ";
  // pure has three states, each rendered differently: unknown is None, and a known value is
  // wrapped in Some.
  out += !r.pure ? "None" : (*r.pure ? "Some(true)" : "Some(false)");
  out += format(", must_fork: {}, skip_origin: ", r.must_fork);
  if (r.skip_origin) {
    out += "Some(";
    append_debug_text(out, *r.skip_origin);
    out += ')';
  } else {
    out += "None";
  }
  out += format(", expanded: {}, keywords: ", r.expanded);
  texts(r.keywords);
  out += ", worker: ";
  append_debug_optional_uint(out, r.worker);
  out += ", unit: ";
  append_debug_optional_uint(out, r.unit);
  out += ", unit_started_ms: ";
  append_debug_optional_uint(out, r.unit_started_ms);
  out += ", unit_ended_ms: ";
  append_debug_optional_uint(out, r.unit_ended_ms);
  out += ", worker_peak_rss_mb: ";
  append_debug_optional_uint(out, r.worker_peak_rss_mb);
  out += " }";
}

// About the length of a reply's text, so that a large full reply is built in one buffer instead
// of being copied each time it outgrows one.
std::size_t encoded_size_hint(const RpcResponse& response) {
  // The 128 bytes serve every reply except ran_full, which is the only kind whose size grows with
  // the number of results.
  std::size_t size = 128;
  const auto* full = std::get_if<RpcResponse::RanFull>(&response.value);
  if (full == nullptr) {
    return size;
  }
  // Example: a touched file "a.py" adds 4 + 3 = 7 bytes.
  constexpr std::size_t kQuoted = 3;  // quotation marks and a separator
  for (const auto& r : full->results) {
    // Keys, punctuation and the numbers of a result come to under 256 bytes.
    size += r.node_id.size() + r.detail.size() + 256 + (r.skip_origin ? r.skip_origin->size() : 0);
    for (const auto& file : r.touched_files) {
      size += file.size() + kQuoted;
    }
    for (const auto& keyword : r.keywords) {
      size += keyword.size() + kQuoted;
    }
  }
  return size;
}

}  // namespace

std::uint64_t RpcResult::microseconds() const {
  // A stored microsecond count wins; without one, the millisecond count is converted.
  return duration_us ? *duration_us : core::us_from_ms(duration_ms);
}

std::optional<std::uint64_t> reply_duration_us(std::uint64_t us) {
  // Example: 12000 µs gives nothing, because duration_ms 12 already says it; 12345 µs is returned,
  // because the extra 345 would otherwise be lost.
  if (us % 1000 == 0) {
    return std::nullopt;
  }
  return us;
}

std::string_view request_wire_name(const RpcRequest& request) {
  return kRequestNames[request.value.index()];
}

std::string_view response_wire_name(const RpcResponse& response) {
  return kResponseNames[response.value.index()];
}

std::string encode_request(const RpcRequest& request) {
  std::string out;
  // 128 bytes covers the method and small params; a long node_ids list makes the string grow.
  out.reserve(128);
  out += '{';
  append_json_key(out, "method", true);
  append_json_string_lossy(out, request_wire_name(request));
  // Only Run and RunFull carry params; the other four requests are just {"method":...}.
  if (const auto* run = std::get_if<RpcRequest::Run>(&request.value)) {
    append_json_key(out, "params");
    out += '{';
    append_json_key(out, "node_ids", true);
    append_json_string_array(out, run->node_ids);
    out += '}';
  } else if (const auto* full = std::get_if<RpcRequest::RunFull>(&request.value)) {
    append_json_key(out, "params");
    out += '{';
    append_json_key(out, "keyword", true);
    append_optional_string(out, full->keyword);
    append_json_key(out, "marker");
    append_optional_string(out, full->marker);
    append_json_key(out, "strict_markers");
    out += bool_text(full->strict_markers);
    // The key is written only when false. The default request therefore reads exactly as one from
    // a client that never sends it, and a daemon that ignores the key keeps sending touched files.
    if (!full->touched_files) {
      append_json_key(out, "touched_files");
      out += bool_text(false);
    }
    out += '}';
  }
  out += '}';
  return out;
}

// The members every result starts with, after its opening brace: node_id, outcome, duration_ms
// and duration_us when there is one.
void append_result_head(std::string& out, std::string_view node_id, core::Outcome outcome,
                        std::uint64_t duration_ms, std::optional<std::uint64_t> duration_us) {
  out += '{';
  append_json_key(out, "node_id", true);
  append_json_string_lossy(out, node_id);
  append_json_key(out, "outcome");
  append_json_string_lossy(out, core::to_text(outcome));
  append_json_key(out, "duration_ms");
  out += std::to_string(duration_ms);
  if (duration_us) {
    append_json_key(out, "duration_us");
    out += std::to_string(*duration_us);
  }
}

void append_test_result(std::string& out, const core::TestResult& r) {
  append_result_head(out, r.node_id, r.outcome, r.duration_ms(), reply_duration_us(r.duration_us));
  append_json_key(out, "detail");
  append_json_string_lossy(out, r.detail);
  // Empty lists and false flags are left out entirely, which keeps a large learned-project reply
  // short.
  if (!r.touched_files.empty()) {
    append_json_key(out, "touched_files");
    append_json_string_array(out, r.touched_files);
  }
  if (r.pure) {
    append_json_key(out, "pure");
    out += bool_text(*r.pure);
  }
  if (r.must_fork) {
    append_json_key(out, "must_fork");
    out += "true";
  }
  if (r.skip_origin) {
    append_json_key(out, "skip_origin");
    append_json_string_lossy(out, *r.skip_origin);
  }
  if (r.expanded) {
    append_json_key(out, "expanded");
    out += "true";
  }
  if (!r.keywords.empty()) {
    append_json_key(out, "keywords");
    append_json_string_array(out, r.keywords);
  }
  // These four members are always written and use null when unknown, so a reader always finds the
  // keys.
  append_json_key(out, "worker");
  append_json_optional_uint(out, r.worker);
  append_json_key(out, "unit");
  append_json_optional_uint(out, r.unit);
  append_json_key(out, "unit_started_ms");
  append_json_optional_uint(out, r.unit_started_ms);
  append_json_key(out, "unit_ended_ms");
  append_json_optional_uint(out, r.unit_ended_ms);
  // Unlike the four members above, a missing peak RSS omits the key rather than writing null.
  if (r.worker_peak_rss_mb) {
    append_json_key(out, "worker_peak_rss_mb");
    out += std::to_string(*r.worker_peak_rss_mb);
  }
  out += '}';
}

std::string encode_response(const RpcResponse& response) {
  std::string out;
  // Reserving from the estimate lets a large ran_full reply be built in one allocation.
  out.reserve(encoded_size_hint(response));
  out += '{';
  append_json_key(out, "status", true);
  append_json_string_lossy(out, response_wire_name(response));
  // ShuttingDown carries no data, so the outer object closes right after "status". The visitor
  // below therefore needs no branch for it.
  if (std::holds_alternative<RpcResponse::ShuttingDown>(response.value)) {
    out += '}';
    return out;
  }
  append_json_key(out, "data");
  out += '{';
  // Each branch writes its first member with the first-member flag set, so no comma follows the
  // data object's opening brace.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, RpcResponse::Discovered>) {
          append_json_key(out, "node_ids", true);
          append_json_string_array(out, v.node_ids);
        } else if constexpr (std::is_same_v<T, RpcResponse::Ran>) {
          append_json_key(out, "results", true);
          append_list(out, v.results, ",", [&](const RpcResult& r) {
            append_result_head(out, r.node_id, r.outcome, r.duration_ms, r.duration_us);
            out += '}';
          });
        } else if constexpr (std::is_same_v<T, RpcResponse::RanFull>) {
          append_json_key(out, "results", true);
          append_list(out, v.results, ",", [&](const auto& r) { append_test_result(out, r); });
          if (v.learned) {
            append_json_key(out, "learned");
            // learned is a fixed object of two numbers, built inline rather than through the key
            // writer.
            out += "{\"must_fork\":" + std::to_string(v.learned->must_fork) +
                   ",\"durations\":" + std::to_string(v.learned->durations) + '}';
          }
          if (v.config) {
            append_json_key(out, "config");
            append_ran_with(out, *v.config);
          }
          if (!v.notes.empty()) {
            append_json_key(out, "notes");
            append_json_string_array(out, v.notes);
          }
        } else if constexpr (std::is_same_v<T, RpcResponse::Healthy>) {
          append_json_key(out, "pid", true);
          out += std::to_string(v.pid);
          append_json_key(out, "warm");
          out += bool_text(v.warm);
          if (v.env) {
            append_json_key(out, "env");
            out += '{';
            bool first = true;
            // std::map iterates in name order, so env members appear sorted and equal fingerprints
            // encode to equal bytes. first is cleared after the first entry so that later keys get
            // a comma.
            for (const auto& [name, digest] : *v.env) {
              append_json_key(out, name, first);
              append_json_string_lossy(out, digest);
              first = false;
            }
            out += '}';
          }
        } else if constexpr (std::is_same_v<T, RpcResponse::Error>) {
          append_json_key(out, "message", true);
          append_json_string_lossy(out, v.message);
        }
      },
      response.value);
  // Closes data, then the outer object.
  out += "}}";
  return out;
}

// Renders only the active variant, with no status wrapper, so the text reads as the record's own
// name.
std::string fmt_rpc_response_debug(const RpcResponse& response) {
  std::string out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, RpcResponse::Discovered>) {
          out += "Discovered { node_ids: ";
          append_list(out, v.node_ids, ", ",
                      [&](const std::string& s) { append_debug_text(out, s); });
          out += " }";
        } else if constexpr (std::is_same_v<T, RpcResponse::Ran>) {
          out += "Ran { results: ";
          append_list(out, v.results, ", ", [&](const RpcResult& r) {
            out += "RpcResult { node_id: ";
            append_debug_text(out, r.node_id);
            out += ", outcome: ";
            out += outcome_debug_name(r.outcome);
            // The short rendering shows duration_ms only; duration_us is not shown.
            out += format(", duration_ms: {} }", r.duration_ms);
          });
          out += " }";
        } else if constexpr (std::is_same_v<T, RpcResponse::RanFull>) {
          out += "RanFull { results: ";
          append_list(out, v.results, ", ",
                      [&](const core::TestResult& r) { append_debug_test_result(out, r); });
          if (v.learned) {
            out += format(", learned: { must_fork: {}, durations: {} }", v.learned->must_fork,
                          v.learned->durations);
          }
          if (v.config) {
            out += ", config: ";
            // config appears as the same JSON object that encode_response writes, not in record
            // style.
            append_ran_with(out, *v.config);
          }
          if (!v.notes.empty()) {
            out += ", notes: [";
            append_list(out, v.notes, ", ",
                        [&](const std::string& s) { append_debug_text(out, s); });
            out += "]";
          }
          out += " }";
        } else if constexpr (std::is_same_v<T, RpcResponse::Healthy>) {
          // env is left out of the debug rendering.
          out += format("Healthy { pid: {}, warm: {} }", v.pid, v.warm);
        } else if constexpr (std::is_same_v<T, RpcResponse::ShuttingDown>) {
          out += "ShuttingDown";
        } else {
          out += "Error { message: ";
          append_debug_text(out, v.message);
          out += " }";
        }
      },
      response.value);
  return out;
}

}  // namespace varnoset::daemon
