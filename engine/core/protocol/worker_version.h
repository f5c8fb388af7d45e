// The digest of the worker script this engine was built beside. Every worker's ready frame may
// carry its own ("version"); a different one means a copy from another tree (an install older than
// the engine), which would answer requests its own way, so it is refused.
#pragma once

namespace varnoset::core {

extern const char* const kWorkerVersion;

}  // namespace varnoset::core
