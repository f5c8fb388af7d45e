// JsonScanner: a single-pass reader of JSON text for the common case, fast enough for the large
// texts the daemon keeps (a state file or a run reply can hold millions of strings). It builds the
// same values and positions as parse_json, but it gives up (returns false) on anything it is
// unsure of: any malformed text, numbers that are not 64-bit integers, nesting deeper than
// kJsonMaxDepth. Callers then read the whole text again with parse_json, whose reader says
// precisely what is wrong, so accepted texts, values and failures stay those of parse_json.
//
// Besides whole values it reads piece by piece, so that a decoder can walk a large container and
// decode each element as soon as it is read instead of holding the whole tree.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/json/json_value.h"

namespace varnoset::core {

class JsonScanner {
 public:
  // `text` must outlive the scanner.
  explicit JsonScanner(std::string_view text);
  ~JsonScanner();
  JsonScanner(const JsonScanner&) = delete;
  JsonScanner& operator=(const JsonScanner&) = delete;

  // Reads one value (after any white space) into `out`, which must be a fresh JsonValue. `depth`
  // is the number of containers already open around it.
  bool read_value(JsonValue& out, std::size_t depth = 0);
  // Reads a string literal (after any white space) into `out`.
  bool read_string(std::string& out);
  // Skips white space; true, having consumed it, when the next character is `c`.
  bool consume(char c);
  // Skips white space; true when nothing is left.
  bool at_end();
  // From now on, string values anywhere inside a member named `key` are checked as usual but not
  // kept: an array leaves them out (its other elements stay), anywhere else they read as empty
  // strings. For callers that never look at a large list of texts (a state file's deps, a reply's
  // touched files): building millions of them costs more than the rest of the read. A list of
  // texts still reads as a list, and one with an element of another type still has that element,
  // so a check that it holds only texts decides as it would have.
  void skip_texts_under(std::string key);

  // The lists a scanner gathers container elements in (defined in the source).
  struct Scratch;

 private:
  JsonPosition here() const;
  void skip_space();
  bool literal(std::string_view word);
  bool number(JsonValue& out);
  bool hex4(const char*& p, char32_t& out) const;
  bool string_at(std::string& out);
  bool escape(const char*& p, std::string& out) const;
  bool open(JsonValue& out, JsonType type, std::size_t depth);
  bool close(JsonValue& out);
  bool array(JsonValue& out, std::size_t depth);
  bool object(JsonValue& out, std::size_t depth);

  const char* p_;
  const char* end_;
  std::size_t line_ = 1;
  const char* line_start_;
  // Per nesting depth, the elements of the array and the members of the object being read there;
  // each finished container moves them once into a list of the right size. Borrowed from the
  // thread for the scanner's life (see Scratch in the source).
  std::unique_ptr<Scratch> scratch_;
  std::string skipped_key_;
  // How many members named `skipped_key_` enclose the value being read.
  std::size_t skipping_ = 0;
  // Where skipped texts are read to; kept so that reading them allocates nothing.
  std::string discard_;
};

}  // namespace varnoset::core
