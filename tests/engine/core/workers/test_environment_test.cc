/*
 * Tests the environment fingerprint and its comparison. env_fingerprint turns a null-terminated
 * envp into name -> 16-character digest, keeping only variables that can reach tests;
 * env_differences lists, in name order, each name whose digest differs or that exists on one side
 * only.
 */
#include "engine/core/workers/test_environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnoset::core {
namespace {

// Builds a null-terminated char* array over the strings; entries is held by value, so the pointers
// stay valid for the call.
EnvFingerprint fingerprint_of(std::vector<std::string> entries) {
  std::vector<char*> envp;
  for (auto& entry : entries) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  return env_fingerprint(envp.data());
}

TEST(TestEnvironmentTest, OnlyWhatReachesTestsCounts) {
  // Session variables (PWD, SHLVL, SSH_TTY, TERM), VARNOSET_SHIM and the nameless entry are
  // dropped, while VARNOSET_PYTHON and the empty EMPTY= are kept.
  auto fp = fingerprint_of({"APP_MODE=fine", "PYTHONPATH=/src", "PWD=/home/a", "SHLVL=2",
                            "SSH_TTY=/dev/pts/1", "TERM=xterm", "VARNOSET_SHIM=/x/shim.py",
                            "VARNOSET_PYTHON=/usr/bin/python3", "EMPTY=", "=nameless"});
  std::vector<std::string> names;
  for (const auto& [name, digest] : fp) {
    names.push_back(name);
    EXPECT_EQ(digest.size(), 16u) << name;
  }
  // Names come out sorted, whatever order the entries came in.
  EXPECT_EQ(names,
            (std::vector<std::string>{"APP_MODE", "EMPTY", "PYTHONPATH", "VARNOSET_PYTHON"}));
}

TEST(TestEnvironmentTest, DifferencesNameEveryVariableThatDiffers) {
  struct Case {
    const char* name;
    std::vector<std::string> client;
    std::vector<std::string> daemon;
    std::vector<std::string> want;
  };
  // The session variables PWD and TERM are ignored even when their values differ or one side lacks
  // them.
  const Case cases[] = {
      {"same", {"APP_MODE=fine", "HOME=/h"}, {"HOME=/h", "APP_MODE=fine"}, {}},
      {"another value", {"APP_MODE=broken", "HOME=/h"}, {"APP_MODE=fine", "HOME=/h"}, {"APP_MODE"}},
      {"only the client's", {"A=1", "B=2"}, {"B=2"}, {"A"}},
      {"only the daemon's", {"B=2"}, {"B=2", "C=3"}, {"C"}},
      {"empty is a value", {"A="}, {}, {"A"}},
      {"a session variable", {"PWD=/a", "TERM=dumb"}, {"PWD=/b"}, {}},
      {"several, in name order", {"Z=1", "B=1", "M=1"}, {"Z=2", "M=1"}, {"B", "Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(env_differences(fingerprint_of(c.client), fingerprint_of(c.daemon)), c.want);
  }
}

}  // namespace
}  // namespace varnoset::core
