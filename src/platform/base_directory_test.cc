#include "platform/base_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "platform/env_testing.h"

namespace tervak::platform {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOkAndHolds;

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
    EXPECT_EQ(CleanPath(c.in, OS::kLinux), c.out);
  }
}

TEST(DefaultBaseDirectory, CleanPathOfBothPlatforms) {
  const struct {
    std::string in, linux_form, windows_form;
  } cases[] = {
      {"a/b/../c", "a/c", "a/c"},
      {"a\\b\\..\\c", "a\\b\\..\\c", "a/c"},
      {"C:\\Users\\u\\..\\v\\.\\x\\", "C:\\Users\\u\\..\\v\\.\\x\\", "C:/Users/v/x"},
      {"C:/Users\\u/.codex/config.toml", "C:/Users\\u/.codex/config.toml",
       "C:/Users/u/.codex/config.toml"},
      {"C:\\..", "C:\\..", "C:/"},
      {"C:", "C:", "C:."},
      {"C:a\\..\\..", "C:a\\..\\..", "C:.."},
      {"\\\\server\\share\\x\\..\\y", "\\\\server\\share\\x\\..\\y", "//server/share/y"},
      {"//server/share", "/server/share", "//server/share"},
      {"//server", "/server", "/server"},
      {"\\", "\\", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in, OS::kLinux), c.linux_form);
    EXPECT_EQ(CleanPath(c.in, OS::kWindows), c.windows_form);
  }
}

TEST(DefaultBaseDirectory, VolumeNamesAndDisplayPaths) {
  const struct {
    std::string in;
    size_t volume;  // under the Windows rules; always 0 under Linux's
    std::string windows_display;
  } cases[] = {
      {"/home/u/.config/Claude", 0, "\\home\\u\\.config\\Claude"},
      {"C:/Users/u/AppData/Roaming", 2, "C:\\Users\\u\\AppData\\Roaming"},
      {"c:", 2, "c:"},
      {"C:\\Users\\u/.codex/config.toml", 2, "C:\\Users\\u\\.codex\\config.toml"},
      {"\\\\server\\share\\folder", 14, "\\\\server\\share\\folder"},
      {"//server/share", 14, "\\\\server\\share"},
      {"//server/", 0, "\\\\server\\"},
      {"///x/y", 0, "\\\\\\x\\y"},
      {"1:/x", 0, "1:\\x"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(VolumeNameLength(c.in, OS::kWindows), c.volume);
    EXPECT_EQ(VolumeNameLength(c.in, OS::kLinux), 0u);
    EXPECT_EQ(DisplayPath(c.in, OS::kWindows), c.windows_display);
    EXPECT_EQ(DisplayPath(c.in, OS::kLinux), c.in);
  }
  EXPECT_EQ(DisplayPath("/a/b"), kWindows ? "\\a\\b" : "/a/b");
}

}  // namespace
}  // namespace tervak::platform
