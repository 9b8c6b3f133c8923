/*
 * Tests this machine's Env and error helpers: the config folder taken from XDG_CONFIG_HOME or
 * HOME, the executable path, the build platform texts, and an errno number kept through error
 * wrapping.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "base/testing/matchers.h"
#include "platform/env.h"

namespace tervak::platform {
namespace {

using base::testing::IsOkAndHolds;

TEST(PlatformTest, UserConfigDirFollowsXdgThenHome) {
  // Both variables are saved and restored at the end, so later tests see the environment they
  // started with; a variable that was unset is left unset.
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  std::string saved_xdg = old_xdg ? old_xdg : "";
  std::string saved_home = old_home ? old_home : "";

  setenv("HOME", "/home/musician", 1);
  setenv("XDG_CONFIG_HOME", "/xdg/config", 1);
  EXPECT_THAT(Env::Default().UserConfigDir(), IsOkAndHolds(std::string("/xdg/config")));
  setenv("XDG_CONFIG_HOME", "relative/config", 1);  // ignored: not absolute
  EXPECT_THAT(Env::Default().UserConfigDir(), IsOkAndHolds(std::string("/home/musician/.config")));
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  // With neither variable set there is no folder to give, so the call fails.
  EXPECT_FALSE(Env::Default().UserConfigDir().ok());

  if (old_xdg) setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  if (old_home) setenv("HOME", saved_home.c_str(), 1);
}

TEST(PlatformTest, FactsOfThisMachine) {
  auto exe = Env::Default().ExecutablePath();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ((*exe)[0], '/');
  EXPECT_NE(BuildPlatform().find('/'), std::string_view::npos);
  // The platform text starts with the OS text, as "linux" starts "linux/amd64".
  EXPECT_EQ(BuildPlatform().substr(0, BuildOS().size()), BuildOS());
}

TEST(PlatformTest, ErrnoErrorsKeepTheirNumber) {
  base::Error e = base::Error::Wrap("read presence", ErrnoError("open x", ENOENT));
  EXPECT_EQ(e.text(), "read presence: open x: no such file or directory");
  EXPECT_EQ(ErrnoOf(e), ENOENT);
  EXPECT_FALSE(ErrnoOf(base::Error("plain")).has_value());
}

}  // namespace
}  // namespace tervak::platform
