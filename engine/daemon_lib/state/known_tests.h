// Known tests: the tests a test file's whole-file item ran (the ones the scan cannot see, such as
// tests a class factory or a loop makes), remembered so that a later run schedules them as items
// of their own, spread over lanes and weighed by their durations like any scanned test. They are
// trusted only while the file, the conftest.py files above it and the root's configuration files
// are as they were when the tests ran: any change there can change the ids, so the file then runs
// whole again and its list is learned afresh.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "engine/core/model/node_id.h"
#include "engine/core/model/test_result.h"
#include "engine/daemon_lib/state/state_file.h"

namespace varnoset::daemon {

// For each test file that has a whole-file item in `items`: the text its known tests are recorded
// against, built from the hashes of the file, of every conftest.py from its folder up to the root
// and of the root's configuration files.
std::map<std::string, std::string> known_test_keys(const std::filesystem::path& root,
                                                   std::span<const core::CollectedItem> items);

// Replaces the whole-file item of each file whose recorded key equals its key in `keys` by one item
// per known test, in the recorded order, where the whole-file item stood. Ids the scan already
// gives are not added twice. Returns the files so replaced.
std::set<std::string> expand_known_tests(std::vector<core::CollectedItem>& items,
                                         const std::map<std::string, KnownTests>& known,
                                         const std::map<std::string, std::string>& keys);

// What a run taught about the files in `keys` (the run's test files and their keys when it was
// planned): the results that no scanned item of `scanned` (the items as collected, before any
// expansion) reports become the file's known tests. A file with none, or whose whole-file item
// answered for itself (a collection problem, a lost worker), loses its entry. True when the state
// changed. A run under a -k or -m selection ran only part of each file and must not call this.
bool record_known_tests(PersistedState& state, std::span<const core::CollectedItem> scanned,
                        const std::map<std::string, std::string>& keys,
                        std::span<const core::TestResult> results);

}  // namespace varnoset::daemon
