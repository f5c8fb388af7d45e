/*
 * Table-driven test of daemon_config_from_env. Each case sets or unsets four environment
 * variables, then checks the flags, optional paths and root in the built config. Only the exact
 * text "1" changes a flag. An empty or non-UTF-8 path gives no value, and the root argument passes
 * through unchanged.
 */
#include "engine/daemon_lib/pipeline/daemon_context.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/env_scope.h"

namespace varnoset::daemon {
namespace {

TEST(DaemonContextTest, ReadsItsConfigurationFromTheEnvironment) {
  // A missing optional means the variable is unset. The expect_ fields and optimistic are the
  // values the config should hold.
  struct Case {
    const char* name;
    std::optional<std::string> force_fork;
    std::optional<std::string> subinterp;
    std::optional<std::string> cache_dir;
    std::optional<std::string> socket;
    bool optimistic;
    bool expect_subinterp;
    std::optional<std::string> expect_cache_dir;
    std::optional<std::string> expect_socket;
  };
  const Case cases[] = {
      {"nothing set", {}, {}, {}, {}, true, false, {}, {}},
      {"exactly one", "1", "1", "/c", "/s.sock", false, true, "/c", "/s.sock"},
      {"other words", "true", "11", "", "", true, false, {}, {}},
      {"a blank before the one", " 1", "1 ", {}, {}, true, false, {}, {}},
      {"not UTF-8", "\xff", "\xff", "\xff", {}, true, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case sets or unsets all four variables, so no value from an earlier case carries over.
    varnoset::testing::EnvScope env;
    auto put = [&](const char* name, const std::optional<std::string>& value) {
      if (value) {
        env.set(name, *value);
      } else {
        env.unset(name);
      }
    };
    put("VARNOSET_FORCE_FORK", c.force_fork);
    put("VARNOSET_SUBINTERP", c.subinterp);
    put("VARNOSET_CACHE_DIR", c.cache_dir);
    put("VARNOSET_SOCKET", c.socket);
    // Only the root of these three arguments is checked.
    auto config = daemon_config_from_env("py", "shim.py", "rel/root");
    EXPECT_EQ(config.optimistic, c.optimistic);
    EXPECT_EQ(config.subinterp, c.expect_subinterp);
    EXPECT_EQ(config.cache_dir, c.expect_cache_dir);
    EXPECT_EQ(config.socket, c.expect_socket);
    EXPECT_EQ(config.root, "rel/root");
  }
}

}  // namespace
}  // namespace varnoset::daemon
