/*
 * Checks the bounded JSON reader's results and error texts across a table of file contents and
 * limits, its refusal of anything but a regular file, how open and read failures are reported, and
 * which errors the busy-file predicate treats as transient.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/testing/matchers.h"
#include "bridge/bridge.h"
#include "bridge/bridge_testing.h"
#include "platform/env_testing.h"

namespace tervak::bridge::bridge_test {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using FileOp = platform::testing::Op;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Bounded JSON reading.

TEST_F(BridgeTest, ReadJSONFileWithLimit) {
  struct Row {
    std::string name;
    std::string content;
    size_t limit;
    // An error only has to start with `want`, so rows that end in ": " leave the parser's own
    // message unchecked.
    std::string want;  // "" for success
  } rows[] = {
      {"valid with white space", " {\"format\":\"f\",\"version\":1}\n", 100, ""},
      {"keys in other case", "{\"FORMAT\":\"f\"}", 100, ""},
      {"exactly at the limit", "{\"format\":\"f\"}", 14, ""},
      {"one byte over", "{\"format\":\"f\"}", 13, "p.json exceeds 13 bytes"},
      {"undeclared key", "{\"format\":\"f\",\"extra\":1}", 100,
       "decode p.json: json: unknown field \"extra\""},
      {"wrong type", "{\"version\":\"1\"}", 100,
       "decode p.json: json: cannot unmarshal string into field version of type int64"},
      {"second object", "{\"format\":\"f\"} {\"format\":\"g\"}", 100,
       "p.json contains trailing JSON"},
      {"second object without space", "{\"format\":\"f\"}{}", 100, "p.json contains trailing JSON"},
      {"trailing garbage", "{\"format\":\"f\"} x", 100, "decode trailing p.json data: "},
      {"trailing half object", "{\"format\":\"f\"} {", 100, "decode trailing p.json data: "},
      {"syntax error", "{\"format\":}", 100, "decode p.json: "},
      {"empty file", "", 100, "decode p.json: "},
      {"braces inside strings", "{\"format\":\"}{\\\"\"}", 100, ""},
      {"escaped backslash ends the string", "{\"format\":\"]\\\\\"}{}", 100,
       "p.json contains trailing JSON"},
  };
  std::string path = base_ + "/p.json";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteAll(path, row.content);
    Presence p;
    // Set beforehand so that the success check shows the read replaced it.
    p.display_name = "stale";
    base::Status st = ReadJSONFileWithLimit(env_, path, &p, row.limit);
    if (row.want.empty()) {
      EXPECT_THAT(st, IsOk());
      EXPECT_EQ(p.display_name, "");  // the target is cleared first
    } else {
      EXPECT_THAT(st, HasErrorText(StartsWith(row.want)));
    }
  }
}

TEST_F(BridgeTest, ReadJSONFileAcceptsOnlyRegularFiles) {
  std::string target = base_ + "/target.json";
  WriteAll(target, "{}");
  ASSERT_EQ(::symlink(target.c_str(), (base_ + "/link.json").c_str()), 0);
  ASSERT_EQ(::mkfifo((base_ + "/fifo.json").c_str(), 0600), 0);
  fs::create_directory(base_ + "/dir.json");

  // A link, a FIFO and a directory all give the same base-name message and carry the not-regular
  // tag.
  for (std::string name : {"link.json", "fifo.json", "dir.json"}) {
    SCOPED_TRACE(name);
    Presence p;
    base::Status st = ReadJSONFile(env_, base_ + "/" + name, &p);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), name + " is not a regular file");
    EXPECT_TRUE(platform::IsNotRegular(st.error()));
  }
  Presence p;
  base::Status missing = ReadJSONFile(env_, base_ + "/missing.json", &p);
  ASSERT_FALSE(missing.ok());
  // The missing file's error starts with "open ", so it is not rewritten and names the full path
  // rather than the base name.
  EXPECT_EQ(missing.error().text(), "open " + base_ + "/missing.json: no such file or directory");
  EXPECT_EQ(platform::ErrnoOf(missing.error()), ENOENT);

  // A failure after the open names the file, keeping the errno.
  env_.Fail(FileOp::kRead, 1, EIO);
  base::Status broken = ReadJSONFile(env_, target, &p);
  ASSERT_FALSE(broken.ok());
  // Two layers: the package's "read target.json" over the Env's "read <full path>", with the
  // injected EIO underneath.
  EXPECT_EQ(broken.error().text(), "read target.json: read " + target + ": input/output error");
  EXPECT_EQ(platform::ErrnoOf(broken.error()), EIO);
}

TEST(BusyFileTest, Predicate) {
  EXPECT_TRUE(IsTransientResponseReadError(BusyFileError("held")));
  EXPECT_TRUE(IsTransientResponseReadError(base::Error::Wrap("read x", BusyFileError("held"))));
  // EWOULDBLOCK counts as transient even on an open, while EACCES does not, and neither does an
  // error with no errno or busy tag.
  EXPECT_TRUE(IsTransientResponseReadError(platform::ErrnoError("open x", EWOULDBLOCK)));
  EXPECT_FALSE(IsTransientResponseReadError(platform::ErrnoError("open x", EACCES)));
  EXPECT_FALSE(IsTransientResponseReadError(base::Error("other")));
}

}  // namespace
}  // namespace tervak::bridge::bridge_test
