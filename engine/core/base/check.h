// VARNOSET_CHECK: the one way to stop on a broken invariant. It stays active in release builds,
// prints the text on stderr and aborts; everything else is reported as an error value.
#pragma once

namespace varnoset {
[[noreturn]] void check_failed(const char* text, const char* file, int line);
}

#define VARNOSET_CHECK(cond, text)                          \
  do {                                                      \
    if (!(cond)) {                                          \
      ::varnoset::check_failed((text), __FILE__, __LINE__); \
    }                                                       \
  } while (false)
