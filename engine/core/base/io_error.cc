#include "engine/core/base/io_error.h"

#include <cstring>

namespace varnoset {

IoError IoError::from_errno(int err) { return IoError{err, {}}; }

IoError IoError::from_text(std::string text) { return IoError{0, std::move(text)}; }

std::string IoError::display() const {
  if (!message.empty()) {
    return message;
  }
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = ::strerror_r(code, buf, sizeof buf);
  return text;
}

}  // namespace varnoset
