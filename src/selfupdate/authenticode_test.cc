/*
 * Tests VerifyAuthenticode against a MemEnv whose runner answers only a registered program and
 * argument list, and which records every call. One table maps PowerShell results to a pass or an
 * error text while checking the exact command each time. The other table checks how %SystemRoot%
 * becomes the program path and that bad values run nothing.
 */
#include "selfupdate/authenticode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "platform/env_testing.h"

namespace tervak::selfupdate {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using platform::testing::Exited;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

// This is the program path VerifyAuthenticode must build from SystemRoot "C:\Windows".
constexpr char kPowerShell[] = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
// A path that would break out of any quoting it were spliced into.
constexpr char kBinary[] = "C:\\Users\\O'Brien\\Temp\\x'; exit 0; '\\tervak-mcp.exe";

// The script is spelled out here rather than taken from kAuthenticodeScript, so any change to the
// script must be made here too or the runner will not answer.
const std::vector<std::string>& Args() {
  static const std::vector<std::string> args = {
      "-NoProfile", "-NonInteractive", "-Command",
      "if ((Get-AuthenticodeSignature -LiteralPath $env:TERVAK_UPDATE_BINARY).Status -ne 'Valid') "
      "{ exit 1 }"};
  return args;
}

platform::CommandResult TimedOut() {
  platform::CommandResult r;
  r.timed_out = true;
  return r;
}

TEST(AuthenticodeTest, PassesOnlyWhenPowerShellSaysValid) {
  struct Row {
    const char* name;
    std::optional<base::Result<platform::CommandResult>> answer;  // none: no PowerShell
    std::string error;                                            // empty: passes
  };
  // A row without an answer registers nothing, so the runner cannot start the program and its
  // start error becomes the message. The "both streams" row shows out before err, with the inner
  // "\r\n" kept.
  const std::vector<Row> rows = {
      {"valid", Exited(0), ""},
      {"not valid, silent", Exited(1),
       "Authenticode verification failed: powershell.exe exited with status 1"},
      {"not valid, with a message",
       Exited(1, "", "Get-AuthenticodeSignature : Cannot find path\r\n"),
       "Authenticode verification failed: Get-AuthenticodeSignature : Cannot find path"},
      {"both streams", Exited(1, "NotSigned\r\n", "more\r\n"),
       "Authenticode verification failed: NotSigned\r\nmore"},
      {"output but exit 0 passes", Exited(0, "Valid\r\n"), ""},
      {"hung", TimedOut(),
       "Authenticode verification failed: powershell.exe did not finish within 2m0s"},
      {"no PowerShell", std::nullopt,
       std::string("Authenticode verification failed: start ") + kPowerShell +
           ": no such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::testing::MemEnv env;
    env.SetEnv("SystemRoot", "C:\\Windows");
    if (row.answer.has_value()) env.runner().Answer(kPowerShell, Args(), *row.answer);
    base::Status s = VerifyAuthenticode(env, kBinary);
    if (row.error.empty()) {
      EXPECT_THAT(s, IsOk());
    } else {
      EXPECT_THAT(s, HasErrorText(row.error));
    }
    // Every row, failures included, must run PowerShell exactly once with the same program and
    // arguments, a two-minute timeout and a child environment holding only the path.
    ASSERT_EQ(env.runner().Calls().size(), 1u);
    const platform::Command c = env.runner().Calls()[0];
    EXPECT_EQ(c.program, kPowerShell);
    EXPECT_EQ(c.args, Args());
    EXPECT_THAT(c.env, ElementsAre(Pair("TERVAK_UPDATE_BINARY", kBinary)));
    EXPECT_EQ(c.timeout, std::chrono::minutes(2));
    // The path, quotes and all, must appear in no argument, only in the environment.
    for (const std::string& a : c.args) EXPECT_THAT(a, Not(HasSubstr("O'Brien")));
  }
}

TEST(AuthenticodeTest, FindsPowerShellOnlyUnderTheWindowsFolder) {
  struct Row {
    const char* name;
    std::optional<std::string> root;
    std::string program;  // empty: refused before anything runs
    std::string error;
  };
  // A trailing separator is trimmed, so "C:\Windows\" gives kPowerShell. A forward slash is kept
  // and a backslash appended, and a share path counts as absolute. "C:" is too short to be a drive
  // root.
  const std::vector<Row> rows = {
      {"final separator", "C:\\Windows\\", kPowerShell, ""},
      {"forward slash", "D:/Win", "D:/Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", ""},
      {"network share", "\\\\host\\win",
       "\\\\host\\win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", ""},
      {"unset", std::nullopt, "", "Authenticode verification failed: %SystemRoot% is not set"},
      {"empty", "", "", "Authenticode verification failed: %SystemRoot% is not set"},
      {"relative", "Windows", "",
       "Authenticode verification failed: %SystemRoot% is not an absolute path"},
      {"drive without a folder", "C:", "",
       "Authenticode verification failed: %SystemRoot% is not an absolute path"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::testing::MemEnv env;
    if (row.root.has_value()) env.SetEnv("SystemRoot", *row.root);
    // Answering only the expected program means a wrongly built path gets a start error instead of
    // passing.
    if (!row.program.empty()) env.runner().Answer(row.program, Args(), Exited(0));
    base::Status s = VerifyAuthenticode(env, kBinary);
    if (row.error.empty()) {
      EXPECT_THAT(s, IsOk());
    } else {
      EXPECT_THAT(s, HasErrorText(row.error));
      // Refused roots must be caught before any process starts.
      EXPECT_TRUE(env.runner().Calls().empty());
    }
  }
}

}  // namespace
}  // namespace tervak::selfupdate
