/*
 * Tests the start-up sweep that deletes bridge exchange files left behind in each instance's
 * requests and responses folders. The SweepTest fixture builds files in an in-memory environment
 * whose clock the tests advance. It then runs Client::SweepLeftovers and checks the remaining
 * paths, the removal count and the reported problems. One case wraps the memory environment in
 * ErrorEnv to fail a single unlink or directory read. A last case runs a real client against a
 * fake plugin on disk to show that a live exchange survives the sweep.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/matchers.h"
#include "bridge/bridge.h"
#include "bridge/bridge_testing.h"
#include "fakeplugin/fakeplugin.h"
#include "platform/env_testing.h"

namespace tervak::bridge::bridge_test {
namespace {

using base::testing::IsOk;
using platform::testing::ErrorEnv;
using FileOp = platform::testing::Op;
using platform::testing::MemEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---------------------------------------------------------------------------
// The start-up sweep.

class SweepTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kBase = "/data";

  static std::string Dir(const std::string& id) {
    return std::string(kBase) + "/TERVAK/MCP/bridge/v1/instances/" + id;
  }
  // Sets createdAtMs to 5000 ms before the expiry, so RequestText("x", "c1", 10000) records
  // createdAtMs 5000 and expiresAtMs 10000.
  static std::string RequestText(const std::string& id, const std::string& instance,
                                 int64_t expires_at_ms) {
    return "{\"format\":\"tervak-mcp-request\",\"version\":1,\"requestId\":\"" + id +
           "\",\"instanceId\":\"" + instance +
           "\",\"operation\":\"get_json\",\"createdAtMs\":" + std::to_string(expires_at_ms - 5000) +
           ",\"expiresAtMs\":" + std::to_string(expires_at_ms) + "}\n";
  }
  static std::string ResponseText(const std::string& id, const std::string& instance) {
    return "{\"format\":\"tervak-mcp-response\",\"version\":1,\"requestId\":\"" + id +
           "\",\"instanceId\":\"" + instance + "\",\"operation\":\"get_json\",\"ok\":true}";
  }
  // A request made at the clock's time with the default time limit, as
  // Do would write it, and optionally its response.
  void Exchange(const std::string& instance, const std::string& id, bool answered) {
    // The expiry is the clock's time plus kDefaultTimeout, so these files become stale only as the
    // test advances env_.clock().
    const int64_t expires = base::UnixMillis(env_.Now() + kDefaultTimeout);
    env_.AddFile(Dir(instance) + "/requests/" + id + ".json", RequestText(id, instance, expires));
    if (answered) {
      env_.AddFile(Dir(instance) + "/responses/" + id + ".json", ResponseText(id, instance));
    }
  }
  int64_t NowMs() { return base::UnixMillis(env_.Now()); }

  // Each call builds a fresh Client, so repeated sweeps share nothing but the files in env_.
  SweepResult Sweep() { return Client(env_, std::string(kBase)).SweepLeftovers(); }

  MemEnv env_;
};

TEST_F(SweepTest, RemovesOnlyLeftovers) {
  const std::string c1 = Dir("c1");
  // An hour ago: exchanges that ended badly, and a long one still running.
  env_.AddFile(c1 + "/presence.json", "{}");
  // Staged names with sixteen lowercase hex digits after the prefix are swept in both folders,
  // even when the file is empty or holds a cut-off write.
  env_.AddFile(c1 + "/requests/.tervak-mcp-write-0123456789abcdef", "{\"form");
  env_.AddFile(c1 + "/responses/.tervak-mcp-write-fedcba9876543210", "");
  Exchange("c1", "old-pair", /*answered=*/true);
  Exchange("c1", "old-unanswered", /*answered=*/false);
  // This response has no request; after the hour's advance it is removed, unlike fresh-late, which
  // is added afterwards.
  env_.AddFile(c1 + "/responses/answered-late.json", ResponseText("answered-late", "c1"));
  // It expires two hours (7200000 ms) after now, so an hour later it is still live and stays,
  // whether or not it was answered.
  env_.AddFile(c1 + "/requests/live.json", RequestText("live", "c1", NowMs() + 7200000));
  env_.AddFile(c1 + "/requests/live-answered.json",
               RequestText("live-answered", "c1", NowMs() + 7200000));
  env_.AddFile(c1 + "/responses/live-answered.json", ResponseText("live-answered", "c1"));
  // Not ours, or not plain files: whatever their age, they stay.
  const std::vector<std::string> foreign = {
      c1 + "/requests/.tervak-mcp-write-0123",  // not the writer's pattern
      c1 + "/requests/.tervak-mcp-write-0123456789ABCDEF",
      c1 + "/requests/.plugin-tmp-1",
      c1 + "/requests/notes.txt",
      c1 + "/requests/empty.json",
      c1 + "/requests/other-format.json",
      c1 + "/requests/other-instance.json",
      c1 + "/requests/renamed.json",  // its requestId is another
      c1 + "/requests/no-expiry.json",
      c1 + "/responses/unanswerable.json",  // its request is not ours
  };
  // Each foreign path stays: a short or upper-case staged suffix, another prefix, a non-JSON name,
  // an empty file, another format, a request of instance c2, a requestId that differs from its
  // file name, and a request without expiresAtMs.
  env_.AddFile(foreign[0], "");
  env_.AddFile(foreign[1], "");
  env_.AddFile(foreign[2], "");
  env_.AddFile(foreign[3], "");
  env_.AddFile(foreign[4], "");
  env_.AddFile(foreign[5],
               "{\"format\":\"someone-else\",\"version\":1,\"requestId\":\"other-format\","
               "\"instanceId\":\"c1\",\"expiresAtMs\":1}");
  env_.AddFile(foreign[6], RequestText("other-instance", "c2", NowMs()));
  env_.AddFile(foreign[7], RequestText("renamed-before", "c1", NowMs()));
  env_.AddFile(foreign[8],
               "{\"format\":\"tervak-mcp-request\",\"version\":1,"
               "\"requestId\":\"no-expiry\",\"instanceId\":\"c1\"}");
  // Because this request cannot be parsed, its matching response counts as unowned, so neither
  // file is removed.
  env_.AddFile(c1 + "/requests/unanswerable.json", "{");
  env_.AddFile(foreign[9], ResponseText("unanswerable", "c1"));
  env_.AddFile(std::string(kBase) + "/elsewhere/requests/gone.json",
               RequestText("gone", "c2", NowMs()));
  // A symlink and a directory named like request files are left alone, and the request inside the
  // directory is never reached.
  env_.AddSymlink(c1 + "/requests/link.json", std::string(kBase) + "/elsewhere/requests/gone.json");
  env_.AddDir(c1 + "/requests/folder.json");
  env_.AddFile(c1 + "/requests/folder.json/inner.json", RequestText("inner", "c1", NowMs()));
  // An instance folder that is a link is not swept through.
  env_.AddSymlink(Dir("c2"), std::string(kBase) + "/elsewhere");

  // Ages everything added so far by one hour; the gone list below expects one hour to exceed
  // kLeftoverAge plus kDefaultTimeout for the old exchanges.
  env_.clock().Advance(std::chrono::hours(1));
  // Just now: exchanges in flight, and an old exchange's file touched again.
  env_.AddFile(c1 + "/requests/.tervak-mcp-write-aaaaaaaaaaaaaaaa", "");
  Exchange("c1", "fresh-pair", /*answered=*/true);
  Exchange("c1", "fresh-unanswered", /*answered=*/false);
  env_.AddFile(c1 + "/responses/fresh-late.json", ResponseText("fresh-late", "c1"));
  // Its expiresAtMs is an hour in the past, yet the file was just written, so it stays: a past
  // expiry alone does not make a file a leftover.
  env_.AddFile(c1 + "/requests/touched.json", RequestText("touched", "c1", NowMs() - 3600000));

  // want is before minus the gone paths, kept in before's order, so the comparison also shows that
  // nothing else vanished.
  const std::vector<std::string> before = env_.Paths();
  SweepResult result = Sweep();
  EXPECT_THAT(result.problems, IsEmpty());

  const std::vector<std::string> gone = {
      c1 + "/requests/.tervak-mcp-write-0123456789abcdef",
      c1 + "/requests/old-pair.json",
      c1 + "/requests/old-unanswered.json",
      c1 + "/responses/.tervak-mcp-write-fedcba9876543210",
      c1 + "/responses/answered-late.json",
      c1 + "/responses/old-pair.json",
  };
  std::vector<std::string> want;
  for (const std::string& p : before) {
    if (std::find(gone.begin(), gone.end(), p) == gone.end()) want.push_back(p);
  }
  EXPECT_EQ(env_.Paths(), want);
  EXPECT_EQ(result.removed, static_cast<int>(gone.size()));
  EXPECT_EQ(before.size() - want.size(), gone.size());  // every leftover named was there

  // A second sweep finds nothing more.
  result = Sweep();
  // Nothing further qualifies once the leftovers are gone, so the second pass removes nothing and
  // changes no path.
  EXPECT_EQ(result.removed, 0);
  EXPECT_EQ(env_.Paths(), want);
}

// A response whose request never appears survives exactly kLeftoverAge plus kDefaultTimeout and is
// removed one millisecond later, so the bound is strict.
TEST_F(SweepTest, ALoneResponseWaitsOutOneMoreTimeLimit) {
  env_.AddFile(Dir("c1") + "/responses/late.json", ResponseText("late", "c1"));
  env_.clock().Advance(kLeftoverAge + kDefaultTimeout);
  EXPECT_EQ(Sweep().removed, 0);
  env_.clock().Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(Sweep().removed, 1);
}

// Sets up two leftovers in c1 (pair a) and one in c2 (request b), all an hour old.
TEST_F(SweepTest, ProblemsAreReportedAndTheSweepGoesOn) {
  Exchange("c1", "a", /*answered=*/true);
  Exchange("c2", "b", /*answered=*/false);
  env_.clock().Advance(std::chrono::hours(1));
  ErrorEnv faults(env_);
  // Fails the first unlink with EACCES. The expected text shows it lands on c1's response, and the
  // sweep still removes the other two files, hence removed is 2.
  faults.Fail(FileOp::kUnlink, 1, EACCES);
  SweepResult result = Client(faults, std::string(kBase)).SweepLeftovers();
  ASSERT_EQ(result.problems.size(), 1u);
  EXPECT_EQ(result.problems[0].text(),
            "sweep bridge leftovers: unlink " + Dir("c1") + "/responses/a.json: permission denied");
  EXPECT_EQ(result.removed, 2);
  // The file whose unlink failed keeps its contents.
  EXPECT_EQ(env_.Contents(Dir("c1") + "/responses/a.json"), ResponseText("a", "c1"));

  faults.Reset();
  // Fails the first directory read, which is the instances listing itself. No instance is visited
  // and nothing is removed, even though c1's response from the first pass is still present.
  faults.Fail(FileOp::kReadDir, 1, EIO);
  result = Client(faults, std::string(kBase)).SweepLeftovers();
  ASSERT_EQ(result.problems.size(), 1u);
  EXPECT_EQ(result.problems[0].text(),
            "sweep bridge leftovers: read bridge instances: readdirent " + std::string(kBase) +
                "/TERVAK/MCP/bridge/v1/instances: input/output error");
  EXPECT_EQ(result.removed, 0);

  // No bridge folder at all is nothing to do.
  MemEnv empty;
  // An environment without the bridge folder yields neither removals nor problems.
  result = Client(empty, std::string(kBase)).SweepLeftovers();
  EXPECT_EQ(result.removed, 0);
  EXPECT_THAT(result.problems, IsEmpty());
}

// The sweep on this machine's files leaves a live exchange alone.
TEST_F(BridgeTest, SweepLeavesARunningExchangeAlone) {
  // The fake plugin for c1 never answers, so the client's request stays live until its one-second
  // timeout.
  fakeplugin::FakePlugin plugin(FakeConfig("c1"));
  ASSERT_THAT(plugin.Start(), IsOk());
  fakeplugin::Fault silent;
  silent.silent = true;
  plugin.AddFault("*", silent);
  ClientOptions o;
  o.timeout = std::chrono::seconds(1);
  Client client = MakeClient(o);
  // Do runs on another thread and blocks; WaitForRequests ensures its request file exists before
  // the sweep runs.
  auto call = std::async(std::launch::async, [&] {
    return client.Do(base::Context::Background(), "c1", Op(kGetJSON));
  });
  ASSERT_TRUE(plugin.WaitForRequests(1, std::chrono::seconds(5)));
  // Staged request files left by a process that died long ago.
  const std::string leftover = InstanceDir("c1") + "/requests/.tervak-mcp-write-00000000000000ff";
  WriteAll(leftover, "{");
  // Sets the access and modification times to one second after the epoch, so the staged file looks
  // long abandoned.
  const struct timespec old_times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, leftover.c_str(), old_times, 0), 0);

  SweepResult result = client.SweepLeftovers();
  EXPECT_THAT(result.problems, IsEmpty());
  EXPECT_EQ(result.removed, 1);
  // Only the live request file remains in requests.
  EXPECT_THAT(Names(InstanceDir("c1") + "/requests"),
              ElementsAre(plugin.Requests()[0].request_id + ".json"));
  // The instance folder keeps its presence file and both exchange folders.
  EXPECT_THAT(Names(InstanceDir("c1")), ElementsAre("presence.json", "requests", "responses"));
  plugin.Stop();
  // Do still ends with BRIDGE_TIMEOUT, showing that the sweep did not disturb the pending wait.
  DoResult r = call.get();
  EXPECT_EQ(CodeOf(r.error()), "BRIDGE_TIMEOUT");
}

}  // namespace
}  // namespace tervak::bridge::bridge_test
