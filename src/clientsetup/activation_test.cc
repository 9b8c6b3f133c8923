/*
 * Tests activation receipts against an in-memory environment whose integration root is /root and
 * whose executable is a small file. The cases cover the exact receipt text and ids or empty values
 * that write nothing. They also cover a missing executable, reuse of the kept hash until the file
 * is replaced, concurrent records, and the checks ReadReceipt makes when reading back.
 */
#include "clientsetup/activation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/testing/matchers.h"
#include "platform/env_testing.h"

namespace tervak::clientsetup {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using base::testing::IsOkAndHolds;
using platform::testing::ErrorEnv;
using platform::testing::MemEnv;
using platform::testing::Op;
using ::testing::IsEmpty;

constexpr char kExe[] = "/opt/tervak/tervak-mcp";
// This is where ReceiptPath puts openai-native's receipt once the fixture points the integration
// root at /root.
constexpr char kReceipt[] = "/root/activation/openai-native.json";

class ActivationTest : public ::testing::Test {
 protected:
  // Sets TERVAK_MCP_INTEGRATION_ROOT, under which every receipt path in these tests resolves.
  ActivationTest() {
    env_.SetEnv("TERVAK_MCP_INTEGRATION_ROOT", "/root");
    env_.AddFile(kExe, "program v1", 0755);
  }

  // The package hash "h1" and runtime "1.0.11" are fixed; only the id and nonce vary per test.
  ActivationRecorder Recorder(platform::Env& env, std::string id = "openai-native",
                              std::string nonce = "n1") {
    return ActivationRecorder(env, std::move(id), std::move(nonce), "h1", "1.0.11", kExe);
  }
  // Returns the error text in place of a hash, so a failed read shows up in the mismatch message.
  std::string ReceiptHash() {
    base::Result<Receipt> r = ReadReceipt(env_, "openai-native");
    return r.ok() ? r->executable_hash : r.error().text();
  }

  MemEnv env_;
};

TEST_F(ActivationTest, RecordWritesTheWholeReceipt) {
  ActivationRecorder recorder = Recorder(env_);
  ASSERT_THAT(recorder.Record(), IsOk());
  EXPECT_EQ(env_.ModeOf(kReceipt), 0600);
  // The whole file is compared, which pins key order, the two-space indent, the trailing newline
  // and an observedAt taken from the test clock.
  EXPECT_EQ(env_.Contents(kReceipt),
            "{\n"
            "  \"format\": \"tervak-native-activation\",\n"
            "  \"version\": 1,\n"
            "  \"integrationId\": \"openai-native\",\n"
            "  \"activationNonce\": \"n1\",\n"
            "  \"runtimeVersion\": \"1.0.11\",\n"
            "  \"executableHash\": \"" +
                base::SHA256Hex("program v1") +
                "\",\n"
                "  \"packageHash\": \"h1\",\n"
                "  \"observedAt\": \"2024-01-02T03:04:05Z\"\n"
                "}\n");
  base::Result<Receipt> back = ReadReceipt(env_, "openai-native");
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->observed_at, "2024-01-02T03:04:05Z");
  EXPECT_EQ(back->package_hash, "h1");
}

TEST_F(ActivationTest, RecordWithoutIdentityOrWithABadIdWritesNothing) {
  struct Row {
    std::string id, nonce, error;
  };
  const std::vector<Row> rows = {
      {"", "n1", ""},
      {"openai-native", "", ""},
      {"../openai-native", "n", "unknown native integration \"../openai-native\""},
      {"a/b", "n", "unknown native integration \"a/b\""},
      {"a\\b", "n", "unknown native integration \"a\\\\b\""},
      {".", "n", "unknown native integration \".\""},
      {"..", "n", "unknown native integration \"..\""},
      {"codex", "n", "unknown native integration \"codex\""},
  };
  // Every row must leave /root absent, whether Record succeeds quietly or fails on the id.
  // Backslashes, dot names and ids outside the catalogue all fail.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id + "/" + row.nonce);
    ActivationRecorder recorder = Recorder(env_, row.id, row.nonce);
    if (row.error.empty()) {
      EXPECT_THAT(recorder.Record(), IsOk());
    } else {
      EXPECT_THAT(recorder.Record(), HasErrorText(row.error));
    }
    EXPECT_FALSE(env_.Lstat("/root").ok()) << "nothing is written";
  }
  // A file existing at a receipt path does not make "../x" valid: the check is on the id, not on
  // what exists on disk.
  env_.AddFile(kReceipt, "{}");
  EXPECT_THAT(ReceiptPath(env_, "../x"), HasErrorText("unknown native integration \"../x\""));
}

TEST_F(ActivationTest, AnUnreadableExecutableFailsTheRecord) {
  ActivationRecorder recorder(env_, "openai-native", "n1", "h1", "1.0.11", "/opt/missing");
  EXPECT_THAT(recorder.Record(), HasErrorText("hash activation executable: stat /opt/missing: no "
                                              "such file or directory"));
  EXPECT_FALSE(env_.Lstat(kReceipt).ok());
}

// The hash is kept while the executable stays the same file, and taken
// again as soon as it is replaced.
TEST_F(ActivationTest, ExecutableHashIsKeptUntilTheFileChanges) {
  ErrorEnv counting(env_);
  ActivationRecorder recorder = Recorder(counting);
  ASSERT_THAT(recorder.Record(), IsOk());
  // After the first Record, the count includes the executable's read and the receipt's staged
  // file.
  const int reads = counting.Count(Op::kOpen);
  // Moving the clock changes observedAt but not the executable's stat identity.
  env_.clock().Advance(std::chrono::seconds(1));
  ASSERT_THAT(recorder.Record(), IsOk());
  EXPECT_EQ(counting.Count(Op::kOpen), reads + 1)
      << "the second call reads nothing of the executable (one open: the "
         "receipt's staged file)";
  EXPECT_EQ(ReceiptHash(), base::SHA256Hex("program v1"));

  // An update renames a new file over the old name: same size, new inode.
  ASSERT_THAT(env_.WriteFileAtomic(kExe, "program v2"), IsOk());
  ASSERT_THAT(recorder.Record(), IsOk());
  EXPECT_EQ(ReceiptHash(), base::SHA256Hex("program v2"));
}

// Eight threads share one recorder. results is sized beforehand, so each thread writes its own
// slot without reallocation.
TEST_F(ActivationTest, ConcurrentRecordsLeaveOneWholeReceipt) {
  ActivationRecorder recorder = Recorder(env_);
  std::vector<std::thread> threads;
  std::vector<base::Status> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = recorder.Record(); });
  }
  for (std::thread& t : threads) t.join();
  for (const base::Status& st : results) EXPECT_THAT(st, IsOk());
  // The file read back must be one whole receipt with the right hash, whichever write landed last.
  EXPECT_EQ(ReceiptHash(), base::SHA256Hex("program v1"));
}

TEST_F(ActivationTest, ReadChecksFormatAndVersion) {
  struct Row {
    std::string name, text, error;
  };
  const std::vector<Row> rows = {
      {"extra keys ignored",
       R"({"format":"tervak-native-activation","version":1,"packageHash":"p","x":1})", ""},
      {"version 2", R"({"format":"tervak-native-activation","version":2})",
       "unsupported activation receipt"},
      {"other format", R"({"format":"tervak-native","version":1})",
       "unsupported activation receipt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row replaces the receipt file before it is read.
    env_.AddFile(kReceipt, row.text);
    base::Result<Receipt> r = ReadReceipt(env_, "openai-native");
    if (row.error.empty()) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(r->package_hash, "p");
    } else {
      EXPECT_THAT(r, HasErrorText(row.error));
    }
  }
  // A missing receipt keeps ENOENT, so callers can tell absence apart from a bad file.
  base::Result<Receipt> missing = ReadReceipt(env_, "claude-code-native");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(platform::ErrnoOf(missing.error()), ENOENT);
  // claude-code-native is a catalogue id, so only the file is missing, not the path.
  EXPECT_THAT(ReceiptPath(env_, "claude-code-native"),
              IsOkAndHolds("/root/activation/claude-code-native.json"));
}

}  // namespace
}  // namespace tervak::clientsetup
