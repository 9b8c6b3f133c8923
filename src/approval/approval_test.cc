/*
 * Tests the approval store on an in-memory environment with a settable clock (MemEnv), on a
 * wrapper that injects a chosen fault (ErrorEnv), and on the real filesystem. Row tables drive
 * Consume and Pending through each accepted and refused case, comparing exact file text, file
 * modes and error text. The real-machine tests check the mode on disk, a FIFO and a device link
 * put in a record's place, and that of many forked processes exactly one consumes a record.
 */
#include "approval/approval.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/matchers.h"
#include "platform/env_testing.h"

namespace tervak::approval {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using base::testing::IsOkAndHolds;
using platform::testing::ErrorEnv;
using platform::testing::MemEnv;
using std::chrono::minutes;
using std::chrono::seconds;

// kDigest uses all sixteen hex digits; kOther is a second well-formed digest.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kOther(64, 'e');
// This path exists only inside MemEnv; the real-machine tests use a temporary folder instead.
constexpr const char* kDir = "/base/approvals";

// 2024-01-02T03:04:05.12Z: a fraction whose trailing zeros must go.
const base::TimePoint kT0 = base::TimePoint(seconds(1704164645)) + std::chrono::milliseconds(120);

// Builds approval-record text in the written layout. The version is spliced in unquoted and the
// expiry inside quotes, so passing "" gives an empty time text; createdAt is fixed.
std::string RecordText(const std::string& format, const std::string& version,
                       const std::string& digest, const std::string& expires) {
  return "{\n  \"format\": \"" + format + "\",\n  \"version\": " + version + ",\n  \"digest\": \"" +
         digest +
         "\",\n  \"summary\": \"explicit CLI approval\",\n"
         "  \"createdAt\": \"2024-01-02T03:04:05Z\",\n  \"expiresAt\": \"" +
         expires + "\"\n}\n";
}

// Each bad case breaks one rule: length 63, length 65, an upper-case letter, a letter past f, a
// trailing line feed, and the empty text.
TEST(DigestTest, WellFormedIsSixtyFourLowerCaseHex) {
  EXPECT_TRUE(WellFormedDigest(kDigest));
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "A",
        std::string(63, 'a') + "g", std::string(63, 'a') + "\n", std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(WellFormedDigest(bad));
  }
}

// The clock starts at kT0, whose fraction of 120 ms is expected to be written as ".12".
TEST(GrantTest, WritesTheRecordPrivatelyForFiveMinutes) {
  MemEnv env;
  env.clock().SetNow(kT0);
  Store store(env, kDir);
  ASSERT_THAT(store.Grant(kDigest, "explicit CLI approval"), IsOk());
  EXPECT_EQ(store.Path(kDigest), std::string(kDir) + "/" + kDigest + ".json");
  EXPECT_EQ(env.Contents(store.Path(kDigest)),
            "{\n"
            "  \"format\": \"tervak-mcp-approval\",\n"
            "  \"version\": 1,\n"
            "  \"digest\": \"" +
                kDigest +
                "\",\n"
                "  \"summary\": \"explicit CLI approval\",\n"
                "  \"createdAt\": \"2024-01-02T03:04:05.12Z\",\n"
                "  \"expiresAt\": \"2024-01-02T03:09:05.12Z\"\n"
                "}\n");
  EXPECT_EQ(env.ModeOf(store.Path(kDigest)), 0600);

  // Approving again before use starts a new five-minute term.
  env.clock().Advance(minutes(4));
  ASSERT_THAT(store.Grant(kDigest, "explicit CLI approval"), IsOk());
  // Eight minutes after the first Grant the record is still usable only because the second Grant
  // restarted the term. Four minutes have passed since then, under the five-minute lifetime.
  env.clock().Advance(minutes(4));
  EXPECT_THAT(store.Consume(kDigest), IsOkAndHolds(true));
}

// The "../" case has the right length, 64 characters, but '.' and '/' are refused, so it can never
// be joined into a path.
TEST(GrantTest, RefusesMalformedDigestsAndReportsWriteFailures) {
  MemEnv env;
  Store store(env, kDir);
  for (const std::string& bad : {std::string(64, 'A'), kDigest.substr(1), kDigest + "0",
                                 std::string("../") + kDigest.substr(3)}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(store.Grant(bad, "explicit CLI approval"),
                HasErrorText("approval digest must be 64 lowercase hexadecimal characters"));
  }
  // An empty path list shows the refusal comes before any filesystem call.
  EXPECT_EQ(env.Paths(), std::vector<std::string>{}) << "nothing written, no folder made";

  // The wrapper makes the first rename fail with ENOSPC. The expected text shows atomicfile's own
  // message passed through without a prefix.
  ErrorEnv failing(env);
  failing.Fail(platform::testing::Op::kRename, 1, ENOSPC);
  Store broken(failing, kDir);
  EXPECT_THAT(broken.Grant(kDigest, "explicit CLI approval"),
              HasErrorText(::testing::StartsWith("replace destination file: rename ")));
}

// The rows straddle the five-minute boundary. One nanosecond before 5:00 is still used and exactly
// 5:00 is not, matching the strict comparison in Unexpired.
TEST(ConsumeTest, UsedOnceWithinFiveMinutesKeptAfterwards) {
  struct Row {
    std::string name;
    std::chrono::nanoseconds after;
    bool used;
  } rows[] = {
      {"at once", seconds(0), true},
      {"at 4:59", minutes(4) + seconds(59), true},
      {"a nanosecond before 5:00", minutes(5) - std::chrono::nanoseconds(1), true},
      {"at 5:00", minutes(5), false},
      {"an hour later", minutes(60), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh environment, so one row's removal cannot affect the next.
    MemEnv env;
    env.clock().SetNow(kT0);
    Store store(env, kDir);
    ASSERT_THAT(store.Grant(kDigest, "explicit CLI approval"), IsOk());
    env.clock().Advance(row.after);
    EXPECT_THAT(store.Consume(kDigest), IsOkAndHolds(row.used));
    EXPECT_EQ(env.Contents(store.Path(kDigest)).has_value(), !row.used)
        << "a used record is deleted, an expired one stays";
    // A second Consume is false in every row: a used record is gone, and an expired one is still
    // expired.
    EXPECT_THAT(store.Consume(kDigest), IsOkAndHolds(false)) << "never twice";
  }
}

TEST(ConsumeTest, NothingToUse) {
  MemEnv env;
  Store store(env, kDir);
  // With no folder, the read fails with ENOENT, which Consume reports as false rather than as an
  // error.
  EXPECT_THAT(store.Consume(kDigest), IsOkAndHolds(false)) << "no approvals folder yet";
  env.AddDir(kDir);
  EXPECT_THAT(store.Consume(kDigest), IsOkAndHolds(false)) << "no record";
  // A malformed digest is never turned into a path.
  env.AddFile(std::string(kDir) + "/" + std::string(64, 'A') + ".json",
              RecordText("tervak-mcp-approval", "1", std::string(64, 'A'), "2999-01-01T00:00:00Z"));
  // The file exists and expires far in the future, yet Consume is false because the digest check
  // comes before any path is built.
  EXPECT_THAT(store.Consume(std::string(64, 'A')), IsOkAndHolds(false));
}

// `future` is about four minutes after the MemEnv clock (03:04:05 to 03:08:00), so time never
// refuses these rows. Only format, version, digest or a missing expiry decide.
TEST(ConsumeTest, ForeignRecordsAreKept) {
  const std::string future = "2024-01-02T03:08:00Z";
  struct Row {
    std::string name;
    std::string text;
    bool used;
  } rows[] = {
      {"ours", RecordText("tervak-mcp-approval", "1", kDigest, future), true},
      {"unknown keys and key case ignored",
       "{\"FORMAT\": \"tervak-mcp-approval\", \"version\": 1, \"extra\": [1], \"digest\": \"" +
           kDigest + "\", \"ExpiresAt\": \"" + future + "\"}",
       true},
      {"another format", RecordText("tervak-mcp-approval-x", "1", kDigest, future), false},
      {"format in upper case", RecordText("TERVAK-MCP-APPROVAL", "1", kDigest, future), false},
      {"version 2", RecordText("tervak-mcp-approval", "2", kDigest, future), false},
      {"another digest", RecordText("tervak-mcp-approval", "1", kOther, future), false},
      {"no expiry",
       "{\"format\": \"tervak-mcp-approval\", \"version\": 1, \"digest\": \"" + kDigest + "\"}",
       false},
      {"null expiry",
       "{\"format\": \"tervak-mcp-approval\", \"version\": 1, \"digest\": \"" + kDigest +
           "\", \"expiresAt\": null}",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemEnv env;  // its clock reads 2024-01-02T03:04:05Z
    Store store(env, kDir);
    env.AddFile(store.Path(kDigest), row.text, 0600);
    EXPECT_THAT(store.Consume(kDigest), IsOkAndHolds(row.used));
    EXPECT_EQ(env.Contents(store.Path(kDigest)).has_value(), !row.used);
  }
}

// Each row arranges a fault and expects an error instead of false, so a corrupt or odd file in the
// record's place is reported rather than treated as absent.
TEST(ConsumeTest, FaultsAreErrorsNotMissingRecords) {
  const std::string path = std::string(kDir) + "/" + kDigest + ".json";
  struct Row {
    std::string name;
    void (*set_up)(MemEnv&, const std::string& path);
    std::string error;
  } rows[] = {
      {"corrupt record", [](MemEnv& e, const std::string& p) { e.AddFile(p, "{\"format\":"); },
       "decode approval: unexpected end of JSON input"},
      {"version is text",
       [](MemEnv& e, const std::string& p) { e.AddFile(p, "{\"version\":\"1\"}"); },
       "decode approval: json: cannot unmarshal string into field version of type int64"},
      {"bad time",
       [](MemEnv& e, const std::string& p) { e.AddFile(p, "{\"expiresAt\":\"tomorrow\"}"); },
       "decode approval: parse expiresAt: parse time tomorrow: not RFC 3339"},
      {"empty expiry",
       [](MemEnv& e, const std::string& p) {
         e.AddFile(p, RecordText("tervak-mcp-approval", "1", kDigest, ""));
       },
       "decode approval: parse expiresAt: parse time : not RFC 3339"},
      {"empty creation time",
       [](MemEnv& e, const std::string& p) { e.AddFile(p, "{\"createdAt\":\"\"}"); },
       "decode approval: parse createdAt: parse time : not RFC 3339"},
      {"expiry on a day that does not exist",
       [](MemEnv& e, const std::string& p) {
         e.AddFile(p, RecordText("tervak-mcp-approval", "1", kDigest, "2024-02-30T03:08:00Z"));
       },
       "decode approval: parse expiresAt: parse time 2024-02-30T03:08:00Z: day out of range"},
      // In nanoseconds since 1970 this expiry of 1439 is 2^64 below
      // 2024-01-02T03:08:00Z, minutes after the clock: it must be refused,
      // never wrapped into a live approval.
      {"expiry outside the clock's years",
       [](MemEnv& e, const std::string& p) {
         e.AddFile(
             p, RecordText("tervak-mcp-approval", "1", kDigest, "1439-06-14T03:33:26.290448384Z"));
       },
       "decode approval: parse expiresAt: parse time 1439-06-14T03:33:26.290448384Z: outside the "
       "years 1678 to 2261"},
      {"approvals folder is a file",
       [](MemEnv& e, const std::string&) { e.AddFile(kDir, "not a folder"); },
       "open " + path + ": not a directory"},
      {"a link in the record's place",
       [](MemEnv& e, const std::string& p) {
         e.AddFile("/elsewhere.json",
                   RecordText("tervak-mcp-approval", "1", kDigest, "2999-01-01T00:00:00Z"));
         e.AddSymlink(p, "/elsewhere.json");
       },
       path + " is not a regular file"},
      {"a FIFO in the record's place", [](MemEnv& e, const std::string& p) { e.AddFifo(p); },
       path + " is not a regular file"},
      {"a huge file",
       [](MemEnv& e, const std::string& p) { e.AddFile(p, std::string(64 << 10 | 1, ' ')); },
       path + " exceeds 65536 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemEnv env;
    row.set_up(env, path);
    Store store(env, kDir);
    EXPECT_THAT(store.Consume(kDigest), HasErrorText(row.error));
  }
}

// The unlink fails with ENOENT, as it would after another consumer removed the file first. Consume
// must then report an error, never true, and this ENOENT is not turned into false.
TEST(ConsumeTest, AFailedRemovalIsNotAnApproval) {
  MemEnv env;
  Store granting(env, kDir);
  ASSERT_THAT(granting.Grant(kDigest, "explicit CLI approval"), IsOk());
  ErrorEnv failing(env);
  // Only the first unlink fails, and that is the one on the record itself.
  failing.Fail(platform::testing::Op::kUnlink, 1, ENOENT);
  Store store(failing, kDir);
  EXPECT_THAT(store.Consume(kDigest),
              HasErrorText("consume approval: unlink " + granting.Path(kDigest) +
                           ": no such file or directory"));
}

// ---------------------------------------------------------------------------
// Pending requests.

std::string PendingText(const std::string& format, const std::string& digest,
                        const std::string& expires) {
  // A compact one-line object without operation, targets or createdAt, so decoding must accept
  // absent members.
  return "{\"format\": \"" + format + "\", \"version\": 1, \"digest\": \"" + digest +
         "\", \"question\": \"Delete?\", \"expiresAt\": \"" + expires + "\"}";
}

TEST(PendingTest, AskedQuestionIsKeptPrivatelyForFiveMinutes) {
  MemEnv env;
  env.clock().SetNow(kT0);
  Store store(env, kDir);
  // The quotes in the question must be escaped in the written JSON, as the expected text shows.
  ASSERT_THAT(store.Ask(kDigest, "Permanently delete saved Cordane project \"demo\"?",
                        "delete_project", {"Cordane", "demo"}),
              IsOk());
  EXPECT_EQ(store.PendingPath(kDigest), std::string(kDir) + "/" + kDigest + ".pending.json");
  EXPECT_EQ(env.Contents(store.PendingPath(kDigest)),
            "{\n"
            "  \"format\": \"tervak-mcp-pending-request\",\n"
            "  \"version\": 1,\n"
            "  \"digest\": \"" +
                kDigest +
                "\",\n"
                "  \"question\": \"Permanently delete saved Cordane project \\\"demo\\\"?\",\n"
                "  \"operation\": \"delete_project\",\n"
                "  \"targetIds\": [\n    \"Cordane\",\n    \"demo\"\n  ],\n"
                "  \"createdAt\": \"2024-01-02T03:04:05.12Z\",\n"
                "  \"expiresAt\": \"2024-01-02T03:09:05.12Z\"\n"
                "}\n");
  EXPECT_EQ(env.ModeOf(store.PendingPath(kDigest)), 0600);
  EXPECT_FALSE(env.Contents(store.Path(kDigest)).has_value()) << "asking approves nothing";

  // One nanosecond before 5:00 the request is still found with all its members; one nanosecond
  // later it is not.
  env.clock().Advance(minutes(5) - std::chrono::nanoseconds(1));
  base::Result<std::optional<PendingRequest>> found = store.Pending(kDigest);
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->question, "Permanently delete saved Cordane project \"demo\"?");
  EXPECT_EQ((*found)->operation, "delete_project");
  EXPECT_EQ((*found)->target_ids, (std::vector<std::string>{"Cordane", "demo"}));
  env.clock().Advance(std::chrono::nanoseconds(1));
  EXPECT_THAT(store.Pending(kDigest), IsOkAndHolds(::testing::Eq(std::nullopt)))
      << "expired at 5:00";

  // Ask refuses a malformed digest with the same text as Grant.
  EXPECT_THAT(store.Ask(std::string(64, 'A'), "q", "delete_project", {}),
              HasErrorText("approval digest must be 64 lowercase hexadecimal characters"));
}

TEST(PendingTest, OnlyOurUnexpiredRequestForTheDigestIsFound) {
  const std::string future = "2024-01-02T03:08:00Z";
  struct Row {
    std::string name;
    std::string text;  // "" = no file
    bool found;
  } rows[] = {
      {"ours", PendingText("tervak-mcp-pending-request", kDigest, future), true},
      {"none", "", false},
      {"an approval record's format", PendingText("tervak-mcp-approval", kDigest, future), false},
      {"another digest", PendingText("tervak-mcp-pending-request", kOther, future), false},
      {"expired", PendingText("tervak-mcp-pending-request", kDigest, "2024-01-02T03:04:05Z"),
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemEnv env;  // its clock reads 2024-01-02T03:04:05Z
    Store store(env, kDir);
    if (!row.text.empty()) env.AddFile(store.PendingPath(kDigest), row.text, 0600);
    base::Result<std::optional<PendingRequest>> got = store.Pending(kDigest);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->has_value(), row.found);
  }
  MemEnv env;
  Store store(env, kDir);
  // A malformed digest gives nullopt, not an error, unlike Grant and Ask.
  EXPECT_THAT(store.Pending(std::string(64, 'A')), IsOkAndHolds(::testing::Eq(std::nullopt)));
}

TEST(PendingTest, ReadLikeTheApprovalRecords) {
  MemEnv env;
  Store store(env, kDir);
  const std::string path = store.PendingPath(kDigest);
  env.AddFile("/elsewhere.json",
              PendingText("tervak-mcp-pending-request", kDigest, "2999-01-01T00:00:00Z"));
  env.AddSymlink(path, "/elsewhere.json");
  EXPECT_THAT(store.Pending(kDigest), HasErrorText(path + " is not a regular file"));
  // Each case removes the previous file, so every setup takes the same path.
  ASSERT_THAT(env.RemoveFile(path), IsOk());
  env.AddFile(path, std::string(64 << 10 | 1, ' '));
  EXPECT_THAT(store.Pending(kDigest), HasErrorText(path + " exceeds 65536 bytes"));
  ASSERT_THAT(env.RemoveFile(path), IsOk());
  env.AddFile(path, "{\"targetIds\": \"demo\"}");
  EXPECT_THAT(store.Pending(kDigest),
              HasErrorText("decode pending request: json: cannot unmarshal string into field "
                           "targetIds of type array"));
}

// At t0 kOther is asked and granted; at t0+3 kDigest is asked; at t0+6 the third Ask sweeps. By
// then kOther's request (expiring at t0+5) has expired, while kDigest's (expiring at t0+8) is
// still good.
TEST(PendingTest, ExpiredRequestsGoWhenAnotherIsAskedAndTheMatchingOneWhenUsed) {
  MemEnv env;
  env.clock().SetNow(kT0);
  Store store(env, kDir);
  const std::string third(64, 'c');
  ASSERT_THAT(store.Ask(kOther, "old?", "delete_project", {}), IsOk());
  ASSERT_THAT(store.Grant(kOther, "explicit CLI approval"), IsOk());
  env.clock().Advance(minutes(3));
  ASSERT_THAT(store.Ask(kDigest, "newer?", "delete_project", {}), IsOk());
  // Not ours to judge: left as they are.
  env.AddFile(std::string(kDir) + "/broken.pending.json", "{");
  env.AddFile(std::string(kDir) + "/foreign.pending.json",
              PendingText("someone-else", third, "2000-01-01T00:00:00Z"));
  env.clock().Advance(minutes(3));
  ASSERT_THAT(store.Ask(third, "third?", "delete_project", {}), IsOk());
  EXPECT_FALSE(env.Contents(store.PendingPath(kOther)).has_value()) << "expired, removed";
  // The sweep looks only at ".pending.json" names, so kOther's approval stays even though it has
  // expired too.
  EXPECT_TRUE(env.Contents(store.Path(kOther)).has_value()) << "approval records are kept";
  EXPECT_TRUE(env.Contents(store.PendingPath(kDigest)).has_value()) << "still pending";
  EXPECT_TRUE(env.Contents(std::string(kDir) + "/broken.pending.json").has_value());
  EXPECT_TRUE(env.Contents(std::string(kDir) + "/foreign.pending.json").has_value());

  // An approval that is used takes its question with it; the others stay.
  ASSERT_THAT(store.Grant(kDigest, "explicit CLI approval"), IsOk());
  // Consume removes kDigest's pending request along with the approval it uses.
  EXPECT_THAT(store.Consume(kDigest), IsOkAndHolds(true));
  EXPECT_FALSE(env.Contents(store.PendingPath(kDigest)).has_value());
  EXPECT_TRUE(env.Contents(store.PendingPath(third)).has_value());
  // An approval not used (none, here) leaves the question in place.
  EXPECT_THAT(store.Consume(third), IsOkAndHolds(false));
  EXPECT_TRUE(env.Contents(store.PendingPath(third)).has_value());
}

// ---------------------------------------------------------------------------
// On the real machine.

class RealStoreTest : public ::testing::Test {
 protected:
  // mkdtemp makes a unique folder. dir_ below it is not created, so the first Grant must make it.
  void SetUp() override {
    char tmpl[] = "/tmp/approval-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/approvals";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string root_;
  std::string dir_;
};

// On the real filesystem the mode is masked to the permission bits before it is compared.
TEST_F(RealStoreTest, NothingInTheRecordsPlaceCanBlockOrExhaustTheReader) {
  platform::Env& env = platform::Env::Default();
  Store store(env, dir_);
  ASSERT_THAT(store.Grant(kOther, "explicit CLI approval"), IsOk());
  struct stat st {};
  ASSERT_EQ(stat(store.Path(kOther).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A FIFO nobody writes to, and a link to an endless device.
  ASSERT_EQ(mkfifo(store.Path(kDigest).c_str(), 0600), 0);
  // This call returns at all only because the reader refuses a file that is not regular; opening a
  // FIFO with no writer for reading would otherwise wait.
  EXPECT_THAT(store.Consume(kDigest), HasErrorText(store.Path(kDigest) + " is not a regular file"));
  ASSERT_EQ(unlink(store.Path(kDigest).c_str()), 0);
  // Following this link would read endless zeros; it is refused as not a regular file before any
  // read.
  ASSERT_EQ(symlink("/dev/zero", store.Path(kDigest).c_str()), 0);
  EXPECT_THAT(store.Consume(kDigest), HasErrorText(store.Path(kDigest) + " is not a regular file"));

  // The approvals folder replaced by a file.
  std::filesystem::remove_all(dir_);
  // A plain file now stands where the approvals folder was.
  ASSERT_TRUE(env.WriteFileAtomic(dir_, "x").ok());
  EXPECT_THAT(store.Consume(kDigest),
              HasErrorText("open " + store.Path(kDigest) + ": not a directory"));
}

// Sixteen forked children each call Consume on one record. Exit code 0 means it was used, 1 means
// false, and 2 means an error.
TEST_F(RealStoreTest, OfManyProcessesExactlyOneConsumes) {
  platform::Env& env = platform::Env::Default();
  Store store(env, dir_);
  ASSERT_THAT(store.Grant(kDigest, "explicit CLI approval"), IsOk());

  // The children wait on a pipe, so they all read at about the same time.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  constexpr int kChildren = 16;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(gate[1]);
      char c;
      (void)!read(gate[0], &c, 1);
      base::Result<bool> used = store.Consume(kDigest);
      // _exit skips the test framework's exit handlers in the child, so only the parent reports
      // results.
      _exit(!used.ok() ? 2 : *used ? 0 : 1);
    }
    children.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);  // opens the gate for all of them at once
  int winners = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Only exit code 0 counts. A loser may exit 1 (the record was already gone when it read) or 2
    // (its removal failed).
    if (WEXITSTATUS(status) == 0) ++winners;
  }
  EXPECT_EQ(winners, 1);
  // After the race the record is gone, so exactly one use consumed it.
  EXPECT_FALSE(std::filesystem::exists(store.Path(kDigest)));
}

}  // namespace
}  // namespace tervak::approval
