// `varnoset-daemon probe`: asks the worker script, for every Python test file of the project,
// whether it can be imported in a sub-interpreter, and prints one verdict line per module. It
// collects directly (no collection cache) and needs no daemon context.
#pragma once

#include <string>

namespace varnoset::daemon {

int probe_command(const std::string& python, const std::string& shim, const std::string& root);

}  // namespace varnoset::daemon
