// What the interpreter is: its version word for the outcome cache's fingerprints (the last word
// `python --version` prints, on stdout, or on stderr when stdout is empty, or "unknown"), and the
// paths of its installation, which a replay compares as one input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnoset::core {

// Runs `python --version` (stdin empty, both outputs captured) and waits for it; its exit status
// is ignored. Never fails.
std::string python_version_word(const std::string& python);

// The interpreter's own file and the directories of its installation (standard library and site
// directories), real paths, as the worker finds them; empty when it cannot be asked. Starts the
// interpreter once and waits for it.
std::vector<std::string> python_installation_paths(const std::string& python);

// The last word of `stdout_text`, or of `stderr_text` when stdout is empty, split at Unicode white
// space after invalid UTF-8 is replaced; "unknown" when there is none.
std::string last_version_word(std::string_view stdout_text, std::string_view stderr_text);

}  // namespace varnoset::core
