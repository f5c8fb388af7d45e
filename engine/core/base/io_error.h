// IoError: an operating-system failure (an errno) or an io failure with a text of its own, such as
// "stream did not contain valid UTF-8". Its display text is the system's strerror-style text, after
// the path or program it concerns when one was attached (errno alone never says where it happened).
#pragma once

#include <string>

namespace varnoset {

struct IoError {
  int code = 0;         // errno, or 0 when the error is only a text
  std::string message;  // the text, when the error is not an errno
  std::string subject;  // what failed, shown before the text ("{subject}: {text}"); may be empty

  static IoError from_errno(int err);
  static IoError from_text(std::string text);
  // The same error, naming what it concerns (a path, a program).
  IoError about(std::string what) &&;
  std::string display() const;
  bool operator==(const IoError &) const = default;
};

}  // namespace varnoset
