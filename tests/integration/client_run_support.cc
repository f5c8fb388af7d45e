/*
 * Builds the scaffolding for end-to-end runs of the client. It copies a fixture project into a
 * temp directory beside its own tmp directory, and the base environment points TMPDIR at that tmp
 * directory. A launcher starts the client through /usr/bin/env, first dropping inherited
 * VARNOSET_* and TMPDIR and then adding the test's variables. Parsers then read the client's
 * stdout outcome lines and its stderr header.
 */
#include "tests/integration/client_run_support.h"

#include <cstring>
#include <sstream>

extern char** environ;

namespace varnoset::testing {

namespace fs = std::filesystem;

void make_fixture_project(RunProject& project, const std::string& fixture) {
  project.root = project.dir.path() / "project";
  project.tmp = project.dir.path() / "tmp";
  // The throwing overload is used, so a missing fixture directory ends the test with a
  // filesystem_error.
  fs::copy(fs::path(VARNOSET_FIXTURES_DIR) / fixture, project.root, fs::copy_options::recursive);
  fs::create_directory(project.tmp);
}

void make_run_project(RunProject& project) { make_fixture_project(project, "run_project"); }

bool shim_available() { return fs::exists(VARNOSET_SHIM_PATH); }

std::map<std::string, std::string> base_env(const RunProject& project) {
  return {{"VARNOSET_PYTHON", VARNOSET_TEST_PYTHON},
          {"VARNOSET_SHIM", VARNOSET_SHIM_PATH},
          {"VARNOSET_NO_DAEMON", "1"},
          {"TMPDIR", project.tmp.string()},
          {"PYTHONDONTWRITEBYTECODE", "1"}};
}

CommandOutput run_client(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
  // env(1) removes what the developer's shell may hold, then sets exactly what the test wants.
  std::vector<std::string> argv{"/usr/bin/env"};
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    // This is the text before the first '='. An entry with no '=' yields the whole string, since
    // find returns npos.
    std::string_view name = kv.substr(0, kv.find('='));
    if (name.starts_with("VARNOSET_") || name == "TMPDIR") {
      argv.emplace_back("-u");
      argv.emplace_back(name);
    }
  }
  for (const auto& [name, value] : env) {
    argv.push_back(name + "=" + value);
  }
  argv.emplace_back(VARNOSET_CLIENT_BIN);
  argv.emplace_back("run");
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv);
}

std::map<std::string, std::string> outcome_words(const std::string& out) {
  std::map<std::string, std::string> words;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // Four-space lines are detail text under a result. Other lines split at the first tab, so
    // "FAIL\tx::t" maps x::t to FAIL, and a repeated id keeps its last word.
    if (line.starts_with("    ")) {
      continue;
    }
    auto tab = line.find('\t');
    if (tab != std::string::npos) {
      words[line.substr(tab + 1)] = line.substr(0, tab);
    }
  }
  return words;
}

std::optional<std::string> header_of(const std::string& err) {
  std::istringstream lines(err);
  std::string line;
  const std::string prefix = "varnoset: strategy=";
  while (std::getline(lines, line)) {
    if (line.starts_with(prefix)) {
      // Only "varnoset: " is cut from the first matching line, so the result still begins with
      // "strategy=".
      return line.substr(std::strlen("varnoset: "));
    }
  }
  return std::nullopt;
}

std::map<std::string, std::string> full_run_words() {
  return {{kPasses, "PASS"},   {kFails, "FAIL"},  {kSkipped, "SKIP"}, {kXfail, "XFAIL"},
          {kSlow, "PASS"},     {kParam1, "PASS"}, {kParam2, "PASS"},  {kSelection, "PASS"},
          {kUnittest, "PASS"}, {kStrict, "PASS"}, {kThread, "PASS"}};
}

}  // namespace varnoset::testing
