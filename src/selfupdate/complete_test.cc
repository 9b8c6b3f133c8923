#include "selfupdate/complete.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/testing/matchers.h"
#include "platform/env_testing.h"

namespace tervak::selfupdate {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::StartsWith;

constexpr char kExe[] = "/opt/tervak/tervak-mcp";
constexpr char kStaged[] = "/opt/tervak/tervak-mcp.update-77";
constexpr char kLog[] = "/opt/tervak/tervak-mcp.update-77.error.log";
constexpr char kHashFile[] = "/cfg/Tervak/MCP/installer/runtime.sha256";

// Fails the first `busy` renames of the staged file, as a file still in use
// would, and lets the parent end after `parent_waits` waits.
class BusyEnv : public platform::testing::ForwardingEnv {
 public:
  explicit BusyEnv(platform::Env& target) : ForwardingEnv(target) {}

  int busy = 0;
  int renames_tried = 0;
  int parent_waits = 0;
  int waits = 0;

  base::Status Rename(const std::string& from, const std::string& to) override {
    if (from == kStaged) {
      ++renames_tried;
      if (busy > 0) {
        --busy;
        return platform::ErrnoError("rename " + from + " " + to, ETXTBSY);
      }
    }
    return ForwardingEnv::Rename(from, to);
  }
  base::Result<bool> WaitForProcessExit(pid_t pid, std::chrono::nanoseconds) override {
    if (pid != 77) return base::Error("waited for the wrong process");
    return ++waits > parent_waits;
  }
};

class CompleteTest : public ::testing::Test {
 protected:
  CompleteTest() {
    mem_.SetEnv("XDG_CONFIG_HOME", "/cfg");
    mem_.AddFile(kExe, "old", 0755);
    mem_.AddFile(kStaged, "new", 0755);
  }
  base::Status Run(std::vector<std::string> args = {"77", kStaged, kExe}) {
    return Complete(env_, args, CompleteOptions{.attempts = 50, .retry_delay = delay_});
  }

  platform::testing::MemEnv mem_;
  BusyEnv env_{mem_};
  std::chrono::nanoseconds delay_ = std::chrono::milliseconds(100);
};

TEST_F(CompleteTest, RefusesBadArgumentsBeforeAnythingElse) {
  mem_.AddFile(kLog, "from an earlier run\n");
  struct Row {
    std::vector<std::string> args;
    const char* error;
  };
  const std::vector<Row> rows = {
      {{"77", kStaged}, "invalid deferred update arguments"},
      {{"77", kStaged, kExe, "extra"}, "invalid deferred update arguments"},
      {{}, "invalid deferred update arguments"},
      {{"abc", kStaged, kExe}, "invalid parent process ID"},
      {{"4294967296", kStaged, kExe}, "invalid parent process ID"},
      {{"-1", kStaged, kExe}, "invalid parent process ID"},
      {{"+5", kStaged, kExe}, "invalid parent process ID"},
      {{" 5", kStaged, kExe}, "invalid parent process ID"},
      {{"", kStaged, kExe}, "invalid parent process ID"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.empty() ? "none" : row.args[0]);
    EXPECT_THAT(Run(row.args), HasErrorText(row.error));
  }
  EXPECT_EQ(mem_.Contents(kLog), "from an earlier run\n");
  EXPECT_EQ(mem_.Contents(kExe), "old");
  EXPECT_EQ(env_.waits, 0);
}

TEST_F(CompleteTest, WaitsForTheParentThenReplaces) {
  mem_.AddFile(kLog, "from an earlier run\n");
  env_.parent_waits = 3;
  EXPECT_THAT(Run(), IsOk());
  EXPECT_EQ(env_.waits, 4);
  EXPECT_EQ(mem_.Contents(kExe), "new");
  EXPECT_EQ(mem_.Contents(kStaged), std::nullopt);
  EXPECT_EQ(mem_.Contents(kLog), std::nullopt);
}

TEST_F(CompleteTest, AParentAlreadyGoneProceeds) {
  // The largest ID that fits; the machine has no such process.
  platform::testing::MemEnv& mem = mem_;
  EXPECT_THAT(Complete(mem, {"4294967295", kStaged, kExe}), IsOk());
  EXPECT_EQ(mem_.Contents(kExe), "new");
}

TEST_F(CompleteTest, RetriesABusyExecutable) {
  env_.busy = 3;
  EXPECT_THAT(Run(), IsOk());
  EXPECT_EQ(env_.renames_tried, 4);
  EXPECT_EQ(mem_.Contents(kExe), "new");
  EXPECT_EQ(mem_.Contents(kLog), std::nullopt);
}

TEST_F(CompleteTest, GivesUpAfterFiftyAttemptsAndKeepsEverything) {
  env_.busy = 1000;
  const auto start = mem_.MonotonicNow();
  const std::string want =
      "replace executable: rename " + std::string(kStaged) + " " + kExe + ": text file busy";
  EXPECT_THAT(Run(), HasErrorText(want));
  EXPECT_EQ(env_.renames_tried, 50);
  EXPECT_EQ(mem_.MonotonicNow() - start, 50 * delay_);
  EXPECT_EQ(mem_.Contents(kStaged), "new");
  EXPECT_EQ(mem_.Contents(kExe), "old");
  EXPECT_EQ(mem_.Contents(kLog), want + "\n");
  EXPECT_EQ(mem_.ModeOf(kLog), 0600u);
}

TEST_F(CompleteTest, KeepsTheReceiptTrue) {
  mem_.AddFile("/cfg/Tervak/MCP/installer/runtime.path", kExe);
  mem_.AddFile(kHashFile, base::SHA256Hex("old"));
  EXPECT_THAT(Run(), IsOk());
  EXPECT_EQ(mem_.Contents(kHashFile), base::SHA256Hex("new") + "\n");
}

TEST(CompleteRecordTest, RecordsFailuresAfterTheChecks) {
  struct Row {
    const char* name;
    std::function<void(platform::testing::MemEnv&)> setup;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"receipt is a link",
       [](platform::testing::MemEnv& m) {
         m.AddDir("/elsewhere");
         m.AddDir("/cfg/Tervak/MCP");
         m.AddSymlink("/cfg/Tervak/MCP/installer", "/elsewhere");
       },
       "read installer ownership: installer receipt must not be a symbolic "
       "link"},
      {"staged file missing", [](platform::testing::MemEnv& m) { (void)m.RemoveFile(kStaged); },
       "replace executable: rename " + std::string(kStaged) + " " + kExe +
           ": no such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::testing::MemEnv mem;
    mem.SetEnv("XDG_CONFIG_HOME", "/cfg");
    mem.AddFile(kExe, "old", 0755);
    mem.AddFile(kStaged, "new", 0755);
    row.setup(mem);
    EXPECT_THAT(Complete(mem, {"77", kStaged, kExe}, {.attempts = 2, .retry_delay = {}}),
                HasErrorText(row.error));
    EXPECT_EQ(mem.Contents(kLog), row.error + "\n");
    EXPECT_EQ(mem.Contents(kExe), "old");
  }
}

TEST(CompleteWaitTest, AFailedWaitIsRecorded) {
  platform::testing::MemEnv mem;
  mem.AddFile(kExe, "old");
  mem.AddFile(kStaged, "new");
  platform::testing::ErrorEnv env(mem);
  env.Fail(platform::testing::Op::kWait, 1, EPERM);
  base::Status s = Complete(env, {"77", kStaged, kExe});
  EXPECT_THAT(s, HasErrorText(StartsWith("open parent process: ")));
  EXPECT_EQ(mem.Contents(kLog), s.error().text() + "\n");
  EXPECT_EQ(mem.Contents(kExe), "old");
}

}  // namespace
}  // namespace tervak::selfupdate
