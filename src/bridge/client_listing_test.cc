/*
 * Tests how a bridge Client lists live plugin instances. Each test lays out instance folders and
 * presence files under the fixture's base folder, mostly through the fakeplugin writers, and
 * usually pins the fixture clock with machine_.Fix(FixedNow()). It then checks what ListInstances
 * returns. The cases cover a missing or unreadable instances folder, the lease boundary, which
 * entries are silently dropped, the sort order, retries of failed presence opens, and
 * cancellation. File failures are injected per operation kind through env_, whose Count gives how
 * often an operation ran; table rows call env_.Reset before injecting their own failures.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/matchers.h"
#include "bridge/bridge.h"
#include "bridge/bridge_testing.h"
#include "fakeplugin/fakeplugin.h"
#include "platform/env_testing.h"

namespace tervak::bridge::bridge_test {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using FileOp = platform::testing::Op;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Listing.

fakeplugin::PresenceFile LivePresence(std::string id, std::string product, std::string display,
                                      int64_t lease = kNowMs + 15000) {
  // Stamps the presence as written at kNowMs with a lease 15000 ms later by default, so it is live
  // under the fixed clock; format and version keep the PresenceFile defaults, which tests override
  // to build invalid entries.
  fakeplugin::PresenceFile p;
  p.instance_id = std::move(id);
  p.product = std::move(product);
  p.display_name = std::move(display);
  p.updated_at_ms = kNowMs;
  p.lease_until_ms = lease;
  return p;
}

// Keeps only the ids, in listing order, so order can be checked with ElementsAre.
std::vector<std::string> IDs(const std::vector<Presence>& list) {
  std::vector<std::string> ids;
  for (const Presence& p : list) ids.push_back(p.instance_id);
  return ids;
}

// A missing instances folder is not an error: the listing is simply empty.
TEST_F(BridgeTest, ListWithoutInstancesFolderIsEmpty) {
  Client client = MakeClient();
  EXPECT_THAT(client.ListInstances(base::Context::Background()),
              base::testing::IsOkAndHolds(IsEmpty()));
}

// A plain file where the instances folder belongs fails the whole listing, with the open error
// behind the prefix.
TEST_F(BridgeTest, ListUnreadableInstancesFolderFails) {
  fs::create_directories(base_ + "/TERVAK/MCP/bridge/v1");
  WriteAll(base_ + "/TERVAK/MCP/bridge/v1/instances", "not a folder");
  Client client = MakeClient();
  EXPECT_THAT(client.ListInstances(base::Context::Background()),
              HasErrorText(StartsWith("read bridge instances: open ")));
}

TEST_F(BridgeTest, ListLeaseEdge) {
  // A lease that ends exactly at now counts as expired, while one ending a single millisecond
  // later is live, so only one-later is listed.
  ASSERT_THAT(
      fakeplugin::WritePresenceFile(base_, "at-now", LivePresence("at-now", "Pulvo", "a", kNowMs)),
      IsOk());
  ASSERT_THAT(fakeplugin::WritePresenceFile(base_, "one-later",
                                            LivePresence("one-later", "Pulvo", "b", kNowMs + 1)),
              IsOk());
  machine_.Fix(FixedNow());
  Client client = MakeClient();
  // Clock reads are counted from here so that only those made by ListInstances count; one read
  // must serve every presence compared.
  const int clock_reads = machine_.now_reads();
  base::Result<std::vector<Presence>> list = client.ListInstances(base::Context::Background());
  ASSERT_THAT(list, IsOk());
  EXPECT_THAT(IDs(*list), ElementsAre("one-later"));
  EXPECT_EQ(machine_.now_reads() - clock_reads, 1);
}

TEST_F(BridgeTest, ListKeepsOnlyValidPresences) {
  // Writes an encoded, valid presence; raw below writes the given bytes as they stand.
  auto write = [&](const std::string& folder, const fakeplugin::PresenceFile& p) {
    ASSERT_THAT(fakeplugin::WritePresenceFile(base_, folder, p), IsOk());
  };
  auto raw = [&](const std::string& folder, std::string_view bytes) {
    ASSERT_THAT(fakeplugin::WriteRawPresenceFile(base_, folder, bytes), IsOk());
  };
  // Only good survives; each other entry breaks exactly one rule and is dropped without failing
  // the listing.
  write("good", LivePresence("good", "Cordane", "g"));
  write("Case", LivePresence("case", "Cordane", "c"));  // folder differs in letter case
  fakeplugin::PresenceFile p = LivePresence("format", "Cordane", "f");
  // A different format string drops the entry.
  p.format = "tervak-mcp-instance2";
  write("format", p);
  p = LivePresence("version", "Cordane", "v");
  // A version other than the default drops the entry.
  p.version = 2;
  write("version", p);
  // An empty product drops the entry.
  write("noproduct", LivePresence("noproduct", "", "n"));
  std::string extra = fakeplugin::EncodePresence(LivePresence("extra", "Cordane", "e"));
  // Inserting just after the opening brace adds an undeclared key, which drops the entry.
  extra.insert(1, "\"extra\":1,");
  raw("extra", extra);
  std::string twice = fakeplugin::EncodePresence(LivePresence("twice", "Cordane", "t"));
  // Two objects back to back are trailing JSON, which drops the entry.
  raw("twice", twice + twice);
  raw("broken", "{");
  // A folder name with a space is not a safe identifier.
  write("bad name", LivePresence("bad name", "Cordane", "b"));
  // A link to a valid instance folder, and a plain file, are not instances.
  ASSERT_EQ(::symlink((InstanceDir("good")).c_str(), InstanceDir("link").c_str()), 0);
  WriteAll(InstanceDir("file"), "x");
  // A presence file that is a FIFO must not hang the listing.
  fs::create_directories(InstanceDir("fifo"));
  ASSERT_EQ(::mkfifo((InstanceDir("fifo") + "/presence.json").c_str(), 0600), 0);
  // A presence file that links elsewhere is not followed.
  fs::create_directories(InstanceDir("linked"));
  write("elsewhere", LivePresence("linked", "Cordane", "l"));
  ASSERT_EQ(::symlink((InstanceDir("elsewhere") + "/presence.json").c_str(),
                      (InstanceDir("linked") + "/presence.json").c_str()),
            0);

  machine_.Fix(FixedNow());
  Client client = MakeClient();
  base::Result<std::vector<Presence>> list = client.ListInstances(base::Context::Background());
  ASSERT_THAT(list, IsOk());
  EXPECT_THAT(IDs(*list), ElementsAre("good"));
}

// The listing sorts by product, then display name, then id, comparing bytes: Arvelo first, then
// Cordane's "Keys" entries c1 and c2 by id, then "keys" c3, then Pulvo.
TEST_F(BridgeTest, ListSortsByProductDisplayNameAndID) {
  for (const auto& p :
       {LivePresence("p2", "Pulvo", "Drums"), LivePresence("c3", "Cordane", "keys"),
        LivePresence("c2", "Cordane", "Keys"), LivePresence("c1", "Cordane", "Keys"),
        LivePresence("a1", "Arvelo", "zz")}) {
    ASSERT_THAT(fakeplugin::WritePresenceFile(base_, p.instance_id, p), IsOk());
  }
  machine_.Fix(FixedNow());
  Client client = MakeClient();
  base::Result<std::vector<Presence>> list = client.ListInstances(base::Context::Background());
  ASSERT_THAT(list, IsOk());
  // Byte order: upper case before lower case.
  EXPECT_THAT(IDs(*list), ElementsAre("a1", "c1", "c2", "c3", "p2"));
  // The entry's other fields come through from the presence file unchanged.
  EXPECT_EQ((*list)[4].display_name, "Drums");
  EXPECT_EQ((*list)[4].lease_until_ms, kNowMs + 15000);
}

// Busy (EWOULDBLOCK) and permission (EACCES) failures on opening a presence file are retried, up
// to four opens in all. Three failures still list the instance after four opens, four failures
// drop it without an error, and EIO drops it after a single open.
TEST_F(BridgeTest, ListRetriesBusyAndPermissionFailures) {
  ASSERT_THAT(fakeplugin::WritePresenceFile(base_, "c1", LivePresence("c1", "Cordane", "k")),
              IsOk());
  machine_.Fix(FixedNow());
  struct Row {
    std::string name;
    int errnum;  // of each failed open of the presence file
    int failures;
    int want_calls;
    bool want_listed;
  } rows[] = {
      {"busy three times", EWOULDBLOCK, 3, 4, true},
      {"busy four times", EWOULDBLOCK, 4, 4, false},
      {"permission three times", EACCES, 3, 4, true},
      {"other failure not retried", EIO, 1, 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    env_.Reset();
    // Fails the first row.failures opens, one failure per nth open.
    for (int n = 1; n <= row.failures; ++n) env_.Fail(FileOp::kOpen, n, row.errnum);
    ClientOptions o;
    // A short retry delay keeps the table fast.
    o.presence_retry_delay = std::chrono::microseconds(100);
    Client client = MakeClient(o);
    base::Result<std::vector<Presence>> list = client.ListInstances(base::Context::Background());
    ASSERT_THAT(list, IsOk());
    EXPECT_EQ(env_.Count(FileOp::kOpen), row.want_calls);
    EXPECT_EQ(list->size(), row.want_listed ? 1u : 0u);
  }
}

TEST_F(BridgeTest, ListFailsWhenTheInstancesFolderCannotBeRead) {
  // InstanceDir("") gives the instances folder itself.
  fs::create_directories(InstanceDir(""));
  // Unlike a bad presence, a failed directory read fails the whole listing, naming the folder and
  // the error.
  env_.Fail(FileOp::kReadDir, 1, EACCES);
  EXPECT_THAT(MakeClient().ListInstances(base::Context::Background()),
              HasErrorText("read bridge instances: readdirent " + base_ +
                           "/TERVAK/MCP/bridge/v1/instances: permission denied"));
}

TEST_F(BridgeTest, ListEndsWithTheContext) {
  ASSERT_THAT(fakeplugin::WritePresenceFile(base_, "c1", LivePresence("c1", "Cordane", "k")),
              IsOk());
  machine_.Fix(FixedNow());
  ClientOptions o;
  // With a ten-second retry delay and every open busy, only cancellation can end the listing soon;
  // returning within 5 s shows the wait honours the context.
  o.presence_retry_delay = std::chrono::seconds(10);
  env_.Fail(FileOp::kOpen, 1, EWOULDBLOCK, /*sticky=*/true);  // always busy
  Client client = MakeClient(o);

  // Cancelled while waiting to read a busy presence again.
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  base::Result<std::vector<Presence>> list = client.ListInstances(ctx);
  canceller.join();
  EXPECT_THAT(list, HasErrorText("context canceled"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Already ended: no entry is read.
  env_.Reset();
  // A zero timeout yields a context already past its deadline; ListInstances stops before opening
  // any presence file, so the open count stays zero.
  base::Context done = base::Context::WithTimeout(base::Context::Background(), {});
  EXPECT_THAT(MakeClient().ListInstances(done), HasErrorText("context deadline exceeded"));
  EXPECT_EQ(env_.Count(FileOp::kOpen), 0);
}

}  // namespace
}  // namespace tervak::bridge::bridge_test
