#include "engine/core/base/io_error.h"

#include <cstring>

namespace varnoset {

IoError IoError::from_errno(int err) { return IoError{err, {}, {}}; }

IoError IoError::from_text(std::string text) { return IoError{0, std::move(text), {}}; }

IoError IoError::about(std::string what) && {
  subject = std::move(what);
  return std::move(*this);
}

std::string IoError::display() const {
  std::string text;
  if (!message.empty()) {
    text = message;
  } else {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    text = ::strerror_r(code, buf, sizeof buf);
  }
  return subject.empty() ? text : subject + ": " + text;
}

}  // namespace varnoset
