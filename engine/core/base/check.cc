/*
 * Reports a failed VARNOSET_CHECK on stderr, with its text and source position, and then aborts.
 */
#include "engine/core/base/check.h"

#include <cstdio>
#include <cstdlib>

namespace varnoset {

void check_failed(const char* text, const char* file, int line) {
  std::fprintf(stderr, "varnoset: invariant broken: %s (%s:%d)\n", text, file, line);
  std::abort();
}

}  // namespace varnoset
