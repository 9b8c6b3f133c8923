/*
 * Tests Capture, Refresh and FileHash on an in-memory Env whose executable at kExe holds "old
 * binary". One table of receipt files covers when Capture finds a receipt, and checks that Refresh
 * later rewrites only a receipt that was found. Other tests refuse a link at each of the three
 * receipt elements, follow one captured receipt through three kinds of change before Refresh, and
 * check FileHash's regular-file rule.
 */
#include "selfupdate/receipt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>

#include "base/crypto.h"
#include "base/testing/matchers.h"
#include "platform/env_testing.h"

namespace tervak::selfupdate {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using base::testing::IsOkAndHolds;
using ::testing::Eq;
using ::testing::Optional;

constexpr char kExe[] = "/opt/tervak/tervak-mcp";
constexpr char kDir[] = "/cfg/Tervak/MCP/installer";
constexpr char kPathFile[] = "/cfg/Tervak/MCP/installer/runtime.path";
constexpr char kHashFile[] = "/cfg/Tervak/MCP/installer/runtime.sha256";

// The digest of kExe's contents as NewEnv creates them.
std::string OldHash() { return base::SHA256Hex("old binary"); }

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// An Env with the installed executable and an empty configuration folder.
std::unique_ptr<platform::testing::MemEnv> NewEnv() {
  auto env = std::make_unique<platform::testing::MemEnv>();
  // Both variables point at /cfg, so the receipt folder is kDir whichever build runs the test.
  env->SetEnv("XDG_CONFIG_HOME", "/cfg");
  env->SetEnv("APPDATA", "/cfg");  // the configuration folder of a Windows build
  env->AddFile(kExe, "old binary", 0755);
  return env;
}

class ReceiptTest : public ::testing::Test {
 protected:
  void WriteReceipt(const std::string& path, const std::string& hash) {
    env_.AddFile(kPathFile, path);
    env_.AddFile(kHashFile, hash);
  }

  // owned_ is declared before env_, so it is built first and env_ can refer to the MemEnv it owns.
  std::unique_ptr<platform::testing::MemEnv> owned_ = NewEnv();
  platform::testing::MemEnv& env_ = *owned_;
};

TEST(ReceiptCaptureTest, FindsOnlyAnExactMatchAndRefreshesOnlyThat) {
  using Files = std::map<std::string, std::string>;
  struct Row {
    const char* name;
    Files files;
    bool matches;
  };
  const std::vector<Row> rows = {
      {"no folder", {}, false},
      {"path file only", {{kPathFile, kExe}}, false},
      {"hash file only", {{kHashFile, OldHash()}}, false},
      {"other capitals in the path",
       {{kPathFile, "/opt/Tervak/tervak-mcp"}, {kHashFile, OldHash()}},
       false},
      {"upper-case hash", {{kPathFile, kExe}, {kHashFile, Upper(OldHash())}}, false},
      {"another file's hash", {{kPathFile, kExe}, {kHashFile, base::SHA256Hex("x")}}, false},
      {"match, white space around",
       {{kPathFile, std::string(" ") + kExe + "\n"}, {kHashFile, OldHash() + "\r\n"}},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh Env, so no row's files reach the next one.
    auto env = NewEnv();
    for (const auto& [path, data] : row.files) env->AddFile(path, data);
    base::Result<std::optional<Receipt>> got = Capture(*env, kExe);
    ASSERT_THAT(got, IsOk());
    if (row.matches) {
      EXPECT_THAT(*got, Optional(Receipt{kDir, kExe, OldHash()}));
    } else {
      EXPECT_EQ(*got, std::nullopt);
    }
    // After the replacement, only a matched receipt takes the new hash.
    env->AddFile(kExe, "new binary", 0755);
    // Refresh with no receipt returns Ok and writes nothing, so unmatched rows must keep their
    // files exactly as written.
    EXPECT_THAT(Refresh(*env, *got), IsOk());
    Files want = row.files;
    if (row.matches) want[kHashFile] = base::SHA256Hex("new binary") + "\n";
    Files have;
    // Only files that exist are collected, so a row lacking one of them compares without that key.
    for (const std::string& p : {std::string(kPathFile), std::string(kHashFile)}) {
      if (std::optional<std::string> c = env->Contents(p)) have[p] = *c;
    }
    EXPECT_EQ(have, want);
    if (row.matches) {
      EXPECT_EQ(env->ModeOf(kHashFile), 0600u);
    }
  }
}

TEST(ReceiptCaptureTest, RefusesALinkAnywhereInTheReceipt) {
  for (const std::string link : {kDir, kPathFile, kHashFile}) {
    SCOPED_TRACE(link);
    auto env = NewEnv();
    // A receipt that would match, reached through the one link.
    env->AddFile("/elsewhere/runtime.path", kExe);
    env->AddFile("/elsewhere/runtime.sha256", OldHash());
    if (link == kDir) {
      env->AddSymlink(kDir, "/elsewhere");
    } else {
      env->AddFile(kPathFile, kExe);
      env->AddFile(kHashFile, OldHash());
      (void)env->RemoveFile(link);
      // The text after the last slash is the file name, so for example
      // "/cfg/Tervak/MCP/installer/runtime.path" points at "/elsewhere/runtime.path".
      env->AddSymlink(link, "/elsewhere/" + link.substr(link.rfind('/') + 1));
    }
    EXPECT_THAT(Capture(*env, kExe), HasErrorText("installer receipt must not be a symbolic link"));
  }
}

TEST_F(ReceiptTest, RefreshPreservesAReceiptChangedMeanwhile) {
  WriteReceipt(kExe, OldHash());
  base::Result<std::optional<Receipt>> got = Capture(env_, kExe);
  ASSERT_THAT(got, IsOkAndHolds(Optional(Receipt{kDir, kExe, OldHash()})));

  env_.AddFile(kExe, "new binary", 0755);
  // A rewrite of the hash file between Capture and Refresh, which Refresh must leave as it found
  // it.
  env_.AddFile(kHashFile, "written by the installer\n");
  EXPECT_THAT(Refresh(env_, *got),
              HasErrorText("installer receipt changed during update; preserving it"));
  EXPECT_EQ(env_.Contents(kHashFile), "written by the installer\n");

  // The hash file is restored, so the link on the path file is the only change left.
  env_.AddFile(kHashFile, OldHash());
  (void)env_.RemoveFile(kPathFile);
  env_.AddSymlink(kPathFile, "/elsewhere");
  EXPECT_THAT(Refresh(env_, *got),
              HasErrorText("installer receipt changed to a symbolic link during update"));

  (void)env_.RemoveFile(kPathFile);
  // Refresh passes missing_ok false, so a file that has vanished is an Lstat error, not an absent
  // receipt.
  EXPECT_THAT(Refresh(env_, *got),
              HasErrorText("lstat " + std::string(kPathFile) + ": no such file or directory"));
}

TEST_F(ReceiptTest, FileHashWantsARegularFile) {
  EXPECT_THAT(FileHash(env_, kExe), IsOkAndHolds(Eq(OldHash())));
  // A link is refused even though its target is a regular file, because FileHash does not follow
  // it.
  env_.AddSymlink("/opt/link", kExe);
  EXPECT_THAT(FileHash(env_, "/opt/link"), HasErrorText("runtime must be a regular file"));
  EXPECT_THAT(FileHash(env_, "/opt"), HasErrorText("runtime must be a regular file"));
}

}  // namespace
}  // namespace tervak::selfupdate
