/*
 * Checks how the base folder is chosen as variables are set and cleared on one MemEnv, and checks
 * CleanPath's lexical rules on a table of paths.
 */
#include "platform/base_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "platform/env_testing.h"

namespace tervak::platform {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOkAndHolds;

// Each step adds or removes a variable on the same MemEnv. HOME alone gives HOME/.config,
// XDG_CONFIG_HOME overrides it, an empty TERVAK_MCP_APP_DATA is ignored, and a set one is cleaned
// without being made absolute, so "relative/../../up" stays "../up".
TEST(DefaultBaseDirectory, EnvironmentThenConfigFolder) {
  testing::MemEnv env;
  env.SetEnv("HOME", "/home/u");
  EXPECT_THAT(DefaultBaseDirectory(env), IsOkAndHolds("/home/u/.config"));
  env.SetEnv("XDG_CONFIG_HOME", "/xdg");
  EXPECT_THAT(DefaultBaseDirectory(env), IsOkAndHolds("/xdg"));
  env.SetEnv("TERVAK_MCP_APP_DATA", "");
  EXPECT_THAT(DefaultBaseDirectory(env), IsOkAndHolds("/xdg"));
  env.SetEnv("TERVAK_MCP_APP_DATA", "/srv//tervak/./data/../app/");
  EXPECT_THAT(DefaultBaseDirectory(env), IsOkAndHolds("/srv/tervak/app"));
  env.SetEnv("TERVAK_MCP_APP_DATA", "relative/../../up");
  EXPECT_THAT(DefaultBaseDirectory(env), IsOkAndHolds("../up"));

  env.UnsetEnv("TERVAK_MCP_APP_DATA");
  env.UnsetEnv("XDG_CONFIG_HOME");
  env.UnsetEnv("HOME");
  EXPECT_THAT(DefaultBaseDirectory(env),
              HasErrorText("resolve user configuration directory: neither "
                           "$XDG_CONFIG_HOME nor $HOME are defined"));
}

// ".." at the root stays at the root, leading ".." of a relative path are kept, and a path that
// cleans to nothing becomes ".".
TEST(DefaultBaseDirectory, CleanPath) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"a/b/..", "a"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a//b///c/", "a/b/c"},
      {"/a/./b/../../c", "/c"},
      {"a/..", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.out);
  }
}

}  // namespace
}  // namespace tervak::platform
