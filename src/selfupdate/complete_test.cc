/*
 * Tests the completion step and the deferred install against an in-memory environment. BusyEnv
 * wraps that environment to fail a chosen number of renames of the staged file and to report the
 * parent as running for a chosen number of waits, so retries and waits can be counted exactly.
 * CompleteTest's Run calls Complete through BusyEnv with 50 attempts, while the row-based tests
 * build a fresh MemEnv for each row so that no row sees another's files. DeferredTest checks
 * staging, the started helper's command line and folder, the cleanup of old helper copies, and
 * what each failure leaves behind.
 */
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
using base::testing::IsOkAndHolds;
using platform::testing::ErrorEnv;
using platform::testing::MemEnv;
using platform::testing::Op;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr char kExe[] = "/opt/tervak/tervak-mcp";
// The staged name ends in the parent ID 77, the ID the tests pass as the first word.
constexpr char kStaged[] = "/opt/tervak/tervak-mcp.update-77";
// This equals CompletionLogPath(kStaged): the staged path with ".error.log" appended.
constexpr char kLog[] = "/opt/tervak/tervak-mcp.update-77.error.log";
// The receipt's hash file lies under the configuration folder, which the fixtures set to /cfg.
constexpr char kHashFile[] = "/cfg/Tervak/MCP/installer/runtime.sha256";

// Fails the first `busy` renames of the staged file, as a file still in use
// would, and lets the parent end after `parent_waits` waits.
class BusyEnv : public platform::testing::ForwardingEnv {
 public:
  explicit BusyEnv(platform::Env& target) : ForwardingEnv(target) {}

  // Renames still to fail; each failure uses up one.
  int busy = 0;
  int renames_tried = 0;
  // Waits that report the parent as still running before one reports it gone.
  int parent_waits = 0;
  int waits = 0;

  // Only renames from the staged path are counted and possibly failed, with ETXTBSY, whose text
  // appears as "text file busy" in the expected errors.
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
    // Any process but 77 is refused, so a wrong ID reaching the wait surfaces as an "open parent
    // process" error.
    if (pid != 77) return base::Error("waited for the wrong process");
    // Every wait is counted; with parent_waits 3, the first three calls return false and the
    // fourth returns true.
    return ++waits > parent_waits;
  }
};

class CompleteTest : public ::testing::Test {
 protected:
  CompleteTest() {
    mem_.SetEnv("XDG_CONFIG_HOME", "/cfg");
    mem_.SetEnv("APPDATA", "/cfg");  // the configuration folder of a Windows build
    mem_.AddFile(kExe, "old", 0755);
    mem_.AddFile(kStaged, "new", 0755);
  }
  // Defaults to a valid command line: parent 77, the staged file and the installed file.
  base::Status Run(std::vector<std::string> args = {"77", kStaged, kExe}) {
    return Complete(env_, args, CompleteOptions{.attempts = 50, .retry_delay = delay_});
  }

  platform::testing::MemEnv mem_;
  // This is declared after mem_, which it forwards to, because members are initialized in
  // declaration order.
  BusyEnv env_{mem_};
  std::chrono::nanoseconds delay_ = std::chrono::milliseconds(100);
};

TEST_F(CompleteTest, RefusesBadArgumentsBeforeAnythingElse) {
  // An old log that must survive, since the checks run before Complete removes it.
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
    // Each row is named by its first word, or by "none" for the empty list.
    SCOPED_TRACE(row.args.empty() ? "none" : row.args[0]);
    EXPECT_THAT(Run(row.args), HasErrorText(row.error));
  }
  // The log is unchanged and no wait happened, so every row failed before any side effect.
  EXPECT_EQ(mem_.Contents(kLog), "from an earlier run\n");
  EXPECT_EQ(mem_.Contents(kExe), "old");
  EXPECT_EQ(env_.waits, 0);
}

TEST_F(CompleteTest, WaitsForTheParentThenReplaces) {
  mem_.AddFile(kLog, "from an earlier run\n");
  // Three waits report the parent still running and the fourth reports it gone, hence waits == 4.
  env_.parent_waits = 3;
  EXPECT_THAT(Run(), IsOk());
  EXPECT_EQ(env_.waits, 4);
  EXPECT_EQ(mem_.Contents(kExe), "new");
  // The rename moved the staged file away, and the success removed the earlier log.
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
  // Three renames are busy and the fourth succeeds, hence renames_tried == 4.
  env_.busy = 3;
  EXPECT_THAT(Run(), IsOk());
  EXPECT_EQ(env_.renames_tried, 4);
  EXPECT_EQ(mem_.Contents(kExe), "new");
  EXPECT_EQ(mem_.Contents(kLog), std::nullopt);
}

TEST_F(CompleteTest, GivesUpAfterFiftyAttemptsAndKeepsEverything) {
  // There are more failures than attempts, so all 50 tries fail.
  env_.busy = 1000;
  const auto start = mem_.MonotonicNow();
  const std::string want =
      "replace executable: rename " + std::string(kStaged) + " " + kExe + ": text file busy";
  EXPECT_THAT(Run(), HasErrorText(want));
  EXPECT_EQ(env_.renames_tried, 50);
  // Expects 50 sleeps of 100 ms on the in-memory clock, one after each failed try including the
  // last.
  EXPECT_EQ(mem_.MonotonicNow() - start, 50 * delay_);
  EXPECT_EQ(mem_.Contents(kStaged), "new");
  EXPECT_EQ(mem_.Contents(kExe), "old");
  // The log holds the last rename error with a line feed and is readable by its owner only.
  EXPECT_EQ(mem_.Contents(kLog), want + "\n");
  EXPECT_EQ(mem_.ModeOf(kLog), 0600u);
}

TEST_F(CompleteTest, KeepsTheReceiptTrue) {
  // A receipt naming kExe with the hash of the old contents.
  mem_.AddFile("/cfg/Tervak/MCP/installer/runtime.path", kExe);
  mem_.AddFile(kHashFile, base::SHA256Hex("old"));
  EXPECT_THAT(Run(), IsOk());
  // After the replacement, the hash file holds the hash of the new contents followed by a line
  // feed.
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
         // The installer folder is a link, which receipt capture refuses before any replacement.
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
    mem.SetEnv("APPDATA", "/cfg");
    mem.AddFile(kExe, "old", 0755);
    mem.AddFile(kStaged, "new", 0755);
    row.setup(mem);
    // Two attempts with no delay keep the missing-staged-file row short; its error is the last
    // rename's.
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
  // The first process wait fails with EPERM.
  env.Fail(platform::testing::Op::kWait, 1, EPERM);
  base::Status s = Complete(env, {"77", kStaged, kExe});
  EXPECT_THAT(s, HasErrorText(StartsWith("open parent process: ")));
  // The log holds exactly the returned error text plus a line feed.
  EXPECT_EQ(mem.Contents(kLog), s.error().text() + "\n");
  EXPECT_EQ(mem.Contents(kExe), "old");
}

// The installed and the staged file, and a configuration folder.
void Prepare(MemEnv& mem) {
  mem.SetEnv("XDG_CONFIG_HOME", "/cfg");
  mem.SetEnv("APPDATA", "/cfg");
  mem.AddFile(kExe, "old", 0755);
  mem.AddFile(kStaged, "new", 0755);
}

TEST_F(CompleteTest, OnlyACompletionCopyAsksToBeRemovedAtRestart) {
  struct Row {
    const char* executable;
    std::vector<std::string> removals;
  };
  const std::vector<Row> rows = {
      {"/tmp/tervak-mcp-updater-4242.exe", {"/tmp/tervak-mcp-updater-4242.exe"}},
      {"C:\\Temp\\tervak-mcp-updater-7.exe", {"C:\\Temp\\tervak-mcp-updater-7.exe"}},
      // Run from the installed file itself, which now holds the new release.
      {kExe, {}},
      {"/tmp/tervak-mcp-updater-.exe", {}},
      {"/tmp/tervak-mcp-updater-12x.exe", {}},
      {"/usr/bin/tervak-mcp", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.executable);
    MemEnv mem;
    Prepare(mem);
    // Rows named like a completion copy, with only digits between the prefix and ".exe", expect
    // their path to be listed; the installed file and other names expect none.
    mem.SetExecutablePath(row.executable);
    EXPECT_THAT(Complete(mem, {"77", kStaged, kExe}), IsOk());
    EXPECT_EQ(mem.RemovalsAtRestart(), row.removals);
  }
  // A refusal (a user who is no administrator) changes nothing.
  MemEnv mem;
  Prepare(mem);
  mem.SetExecutablePath("/tmp/tervak-mcp-updater-4242.exe");
  ErrorEnv env(mem);
  // The first restart-removal request fails with EACCES, yet Complete still succeeds after making
  // exactly one request.
  env.Fail(Op::kAtRestart, 1, EACCES);
  EXPECT_THAT(Complete(env, {"77", kStaged, kExe}), IsOk());
  EXPECT_EQ(env.Count(Op::kAtRestart), 1);
  EXPECT_EQ(mem.Contents(kExe), "new");
}

constexpr char kInstalled[] = "/opt/tervak/tervak-mcp.exe";
constexpr char kExtracted[] = "/tmp/tervak-mcp-update-9/tervak-mcp.exe";
// The staged name InstallDeferred derives from kInstalled and process ID 77.
constexpr char kDeferredStage[] = "/opt/tervak/tervak-mcp.exe.update-77";

// Text that is `before`, a completion copy's path in `dir`, then `after`.
::testing::Matcher<std::string> WithHelper(std::string before, std::string dir,
                                           std::string after = "") {
  return ::testing::Truly([=](const std::string& text) {
    const std::string head = before + dir + "/tervak-mcp-updater-";
    const std::string tail = ".exe" + after;
    // At least one character must lie between head and tail, so "tervak-mcp-updater-.exe" does not
    // match.
    if (text.size() <= head.size() + tail.size() || !text.starts_with(head) ||
        !text.ends_with(tail)) {
      return false;
    }
    // Every character between the prefix and ".exe" must be a decimal digit.
    for (size_t i = head.size(); i < text.size() - tail.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
  });
}

class DeferredTest : public ::testing::Test {
 protected:
  DeferredTest() {
    mem_.AddFile(kInstalled, "old release", 0755);
    mem_.AddFile(kExtracted, "new release", 0755);
  }
  base::Result<Installed> Install(platform::Env& env) {
    return InstallDeferred(env, kExtracted, kInstalled, 77);
  }
  // The completion copies in /tmp.
  std::vector<std::string> Helpers() const {
    std::vector<std::string> out;
    // Collects every path in /tmp that starts with the helper prefix.
    for (const auto& [path, data] : mem_.FilesUnder("/tmp/tervak-mcp-updater-"))
      out.push_back(path);
    return out;
  }
  MemEnv mem_;
};

TEST_F(DeferredTest, StagesTheReleaseAndStartsACopyOfTheOldOne) {
  base::Result<Installed> done = Install(mem_);
  ASSERT_THAT(done, IsOk());
  EXPECT_TRUE(done->deferred);
  EXPECT_EQ(mem_.Contents(kDeferredStage), "new release");
  EXPECT_EQ(mem_.ModeOf(kDeferredStage), 0755u);
  EXPECT_EQ(mem_.Contents(kInstalled), "old release");
  // Exactly one helper, named with digits, was created in /tmp.
  ASSERT_THAT(Helpers(), ElementsAre(WithHelper("", "/tmp")));
  const std::string helper = Helpers()[0];
  EXPECT_EQ(mem_.Contents(helper), "old release");
  // The helper is started with the completion command, the parent ID, the staged path and the
  // installed path, in the installed file's folder.
  EXPECT_EQ(mem_.DetachedStarts(),
            (std::vector<MemEnv::DetachedStart>{
                {helper, {"_complete-update", "77", kDeferredStage, kInstalled}, "/opt/tervak"}}));
}

TEST_F(DeferredTest, TheHelperRunsInTheInstalledFilesFolder) {
  struct Row {
    const char* installed;
    const char* folder;
  };
  // A file at a root keeps the root's separator in its folder: "/" and "C:\".
  const std::vector<Row> rows = {
      {"/opt/tervak/tervak-mcp.exe", "/opt/tervak"},
      {"/tervak-mcp.exe", "/"},
      {"C:\\Program Files\\Tervak\\tervak-mcp.exe", "C:\\Program Files\\Tervak"},
      {"C:\\tervak-mcp.exe", "C:\\"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.installed);
    MemEnv mem;
    mem.AddFile(row.installed, "old", 0755);
    mem.AddFile(kExtracted, "new", 0755);
    mem.AddDir(row.folder);
    ASSERT_THAT(InstallDeferred(mem, kExtracted, row.installed, 5), IsOk());
    ASSERT_EQ(mem.DetachedStarts().size(), 1u);
    EXPECT_EQ(mem.DetachedStarts()[0].working_dir, row.folder);
  }
}

TEST_F(DeferredTest, RemovesOnlyOldCompletionCopies) {
  mem_.AddFile("/tmp/tervak-mcp-updater-123.exe", "old copy");
  mem_.AddFile("/tmp/tervak-mcp-updater-abc.exe", "not ours");
  mem_.AddDir("/tmp/tervak-mcp-updater-124.exe");
  // Two hours pass after the first copies, so 123 is older than an hour, while 456, made
  // afterwards, is new.
  mem_.clock().Advance(std::chrono::hours(2));
  mem_.AddFile("/tmp/tervak-mcp-updater-456.exe", "a copy that may still start");
  ASSERT_THAT(Install(mem_), IsOk());
  EXPECT_EQ(mem_.Contents("/tmp/tervak-mcp-updater-123.exe"), std::nullopt);
  // A name with non-digits is kept even when old, as is the old directory, and so is the copy made
  // after the clock moved.
  EXPECT_EQ(mem_.Contents("/tmp/tervak-mcp-updater-abc.exe"), "not ours");
  EXPECT_TRUE(mem_.ModeOf("/tmp/tervak-mcp-updater-124.exe").has_value());
  EXPECT_EQ(mem_.Contents("/tmp/tervak-mcp-updater-456.exe"), "a copy that may still start");
}

TEST_F(DeferredTest, EachFailureRemovesWhatItMade) {
  struct Row {
    const char* name;
    std::function<void(MemEnv&, ErrorEnv&)> setup;
    ::testing::Matcher<std::string> error;
    bool staged_kept;  // and the helper: the process was started
  };
  const std::string dir = "/tmp/work";
  const std::vector<Row> rows = {
      {"a staged file left over",
       [](MemEnv& m, ErrorEnv&) { m.AddFile(kDeferredStage, "from a process of the same ID"); },
       std::string("stage downloaded binary: open ") + kDeferredStage + ": file exists", false},
      {"no temporary folder", [](MemEnv& m, ErrorEnv&) { (void)m.RemoveDir("/tmp/work"); },
       WithHelper("create update helper: open ", dir, ": no such file or directory"), false},
      // The second close: the staged file's comes first.
      {"the helper's close", [](MemEnv&, ErrorEnv& e) { e.Fail(Op::kClose, 2, EIO); },
       WithHelper("close ", dir, ": input/output error"), false},
      // The sixth open: the two copies of the staged file, its two hashes
      // and the helper's name come first.
      {"the installed file unreadable", [](MemEnv&, ErrorEnv& e) { e.Fail(Op::kOpen, 6, EACCES); },
       std::string("prepare update helper: open ") + kInstalled + ": permission denied", false},
      {"the start", [](MemEnv&, ErrorEnv& e) { e.Fail(Op::kDetach, 1, EACCES); },
       WithHelper("start update helper: start ", dir, ": permission denied"), false},
      {"the release", [](MemEnv&, ErrorEnv& e) { e.Fail(Op::kRelease, 1, EIO); },
       WithHelper("release update helper: release ", dir, ": input/output error"), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemEnv mem;
    mem.AddFile(kInstalled, "old release", 0755);
    mem.AddFile(kExtracted, "new release", 0755);
    mem.AddDir("/tmp/work");
    // Points the temporary folder at /tmp/work so that helper copies land where each row counts
    // them.
    mem.SetEnv("TMPDIR", "/tmp/work");
    ErrorEnv env(mem);
    row.setup(mem, env);
    EXPECT_THAT(InstallDeferred(env, kExtracted, kInstalled, 77), HasErrorText(row.error));
    // Only the release row expects the staged file and one helper copy to remain.
    EXPECT_EQ(mem.Contents(kDeferredStage).has_value(), row.staged_kept);
    // Counts the helper copies left in the temporary folder.
    EXPECT_EQ(mem.FilesUnder("/tmp/work/").size(), row.staged_kept ? 1u : 0u);
    EXPECT_EQ(mem.Contents(kInstalled), "old release");
  }
}

}  // namespace
}  // namespace tervak::selfupdate
