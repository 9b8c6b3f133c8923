#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/matchers.h"
#include "bridge/bridge.h"
#include "bridge/bridge_testing.h"
#include "fakeplugin/fakeplugin.h"
#include "platform/env.h"
#include "platform/env_testing.h"

namespace tervak::bridge::bridge_test {
namespace {

using base::testing::IsOk;
using FileOp = platform::testing::Op;
using platform::testing::MemEnv;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Waiting for the response: woken by its arrival, else polling.

// An Env that counts the looks at response files (their Lstat), so a test
// can tell a watched wait from a polling one and act after the first look.
class LookCountingEnv final : public platform::testing::ForwardingEnv {
 public:
  using ForwardingEnv::ForwardingEnv;
  base::Result<platform::FileInfo> Lstat(const std::string& path) override {
    if (path.find("/responses/") != std::string::npos) {
      std::lock_guard<std::mutex> lock(mu_);
      ++looks_;
      cv_.notify_all();
    }
    return ForwardingEnv::Lstat(path);
  }
  int looks() {
    std::lock_guard<std::mutex> lock(mu_);
    return looks_;
  }
  // Waits until at least `n` looks were made; false after ten seconds.
  bool WaitForLooks(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return looks_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int looks_ = 0;
};

// A poll interval far beyond what any of these exchanges should take, so
// that a response seen in time was seen through the watch.
constexpr std::chrono::seconds kLongPoll(2);
constexpr std::chrono::milliseconds kWellBeforeTheTick(1500);

// The plugin's side of one exchange: once the client has looked for the
// response once, and a little later (a polling client would look again
// several times meanwhile), the response is renamed into place.
std::thread AnswerAfterTheFirstLook(LookCountingEnv& env, platform::Env& files,
                                    std::string response, std::string text) {
  return std::thread([&env, &files, response = std::move(response), text = std::move(text)] {
    if (!env.WaitForLooks(1)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_THAT(files.WriteFileAtomic(response, text), IsOk());
  });
}

TEST_F(BridgeTest, AResponseIsSeenAsSoonAsItArrives) {
  MakeInstance("c1");
  MemEnv mem;
  const std::string mem_instance = "/data/TERVAK/MCP/bridge/v1/instances/c1";
  mem.AddDir(mem_instance + "/responses");
  struct Row {
    std::string name;
    platform::Env* files;
    std::string base;
    std::string instance;
  } rows[] = {
      {"machine", &env_, base_, InstanceDir("c1")},
      {"memory", &mem, "/data", mem_instance},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LookCountingEnv env(*row.files);
    ClientOptions o;
    o.poll_interval = kLongPoll;
    o.new_id = [] { return base::Result<std::string>(std::string("req-1")); };
    Client client(env, row.base, o);
    std::thread plugin = AnswerAfterTheFirstLook(
        env, *row.files, row.instance + "/responses/req-1.json", EchoResponse("c1"));
    const auto start = std::chrono::steady_clock::now();
    DoResult r = client.Do(base::Context::Background(), "c1", Op(kGetJSON));
    const auto took = std::chrono::steady_clock::now() - start;
    plugin.join();
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->request_id, "req-1");
    ASSERT_LT(took, kWellBeforeTheTick);
    // The look at once, and the one its arrival woke.
    EXPECT_EQ(env.looks(), 2);
  }
  ExpectNoExchangeFiles("c1");
  EXPECT_THAT(mem.FilesUnder(mem_instance), IsEmpty());
}

TEST_F(BridgeTest, WithoutAWatchTheResponseIsPolledFor) {
  struct Row {
    std::string name;
    int arrival_fault;  // the kArrival operation that fails, 0 for none
    bool responses_folder;
  } rows[] = {
      {"no watcher", 1, true},
      {"no watch of the folder", 2, true},
      {"no responses folder until the plugin makes it", 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(InstanceDir("c1"));
    fs::create_directories(InstanceDir("c1"));
    if (row.responses_folder) fs::create_directories(InstanceDir("c1") + "/responses");
    env_.Reset();
    if (row.arrival_fault != 0) env_.Fail(FileOp::kArrival, row.arrival_fault, EMFILE);
    LookCountingEnv env(env_);
    ClientOptions o;
    o.new_id = [] { return base::Result<std::string>(std::string("req-1")); };
    Client client(env, base_, o);
    std::thread plugin([&] {
      if (!env.WaitForLooks(1)) return;
      fs::create_directories(InstanceDir("c1") + "/responses");
      EXPECT_THAT(
          machine_.WriteFileAtomic(InstanceDir("c1") + "/responses/req-1.json", EchoResponse("c1")),
          IsOk());
    });
    DoResult r = client.Do(base::Context::Background(), "c1", Op(kGetJSON));
    plugin.join();
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->request_id, "req-1");
    EXPECT_GE(env.looks(), 2);
    ExpectNoExchangeFiles("c1");
  }
}

// A watch that can no longer see the folder (here it was moved away and
// made anew) tells of an arrival that the look does not find; the wait
// then polls, and finds the response well before the next poll tick.
TEST_F(BridgeTest, AWatchThatLosesItsFolderFallsBackToPolling) {
  MakeInstance("c1");
  const std::string responses = InstanceDir("c1") + "/responses";
  LookCountingEnv env(env_);
  ClientOptions o;
  o.poll_interval = kLongPoll;
  o.new_id = [] { return base::Result<std::string>(std::string("req-1")); };
  Client client(env, base_, o);
  std::thread plugin([&] {
    if (!env.WaitForLooks(1)) return;
    fs::rename(responses, InstanceDir("c1") + "/old-responses");
    fs::create_directories(responses);
    if (!env.WaitForLooks(2)) return;
    EXPECT_THAT(machine_.WriteFileAtomic(responses + "/req-1.json", EchoResponse("c1")), IsOk());
  });
  const auto start = std::chrono::steady_clock::now();
  DoResult r = client.Do(base::Context::Background(), "c1", Op(kGetJSON));
  const auto took = std::chrono::steady_clock::now() - start;
  plugin.join();
  ASSERT_THAT(r, IsOk());
  EXPECT_LT(took, kWellBeforeTheTick);
  EXPECT_EQ(env_.Count(FileOp::kArrival), 2);  // the watcher and one watch
  ExpectNoExchangeFiles("c1");
}

TEST_F(BridgeTest, AWatchedWaitEndsWithTheContext) {
  MakeInstance("c1");
  struct Row {
    std::string name;
    std::chrono::nanoseconds client_timeout;
    std::chrono::nanoseconds caller_timeout;  // zero: cancelled after the first look
    std::string want;
  } rows[] = {
      {"cancelled", std::chrono::seconds(30), {}, "context canceled"},
      {"caller's deadline", std::chrono::seconds(30), std::chrono::milliseconds(200),
       "BRIDGE_TIMEOUT: plugin did not respond within 30s"},
      {"client's time limit",
       std::chrono::milliseconds(200),
       {},
       "BRIDGE_TIMEOUT: plugin did not respond within 200ms"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    env_.Reset();
    LookCountingEnv env(env_);
    ClientOptions o;
    o.timeout = row.client_timeout;
    o.poll_interval = kLongPoll;
    Client client(env, base_, o);
    base::Context ctx =
        row.caller_timeout > std::chrono::nanoseconds::zero()
            ? base::Context::WithTimeout(base::Context::Background(), row.caller_timeout)
            : base::Context::WithCancel(base::Context::Background());
    const bool cancel = row.want == "context canceled";
    std::thread canceller([&] {
      if (cancel && env.WaitForLooks(1)) ctx.Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    DoResult r = client.Do(ctx, "c1", Op(kGetJSON));
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), row.want);
    EXPECT_LT(took, kWellBeforeTheTick);
    EXPECT_EQ(env_.Count(FileOp::kArrival), 2);  // the wait was a watched one
    EXPECT_EQ(env.looks(), 1);
    ExpectNoExchangeFiles("c1");
  }
}

TEST_F(BridgeTest, ConcurrentExchangesAnsweredOutOfOrder) {
  fakeplugin::Config c = FakeConfig("c1");
  c.concurrent = true;
  fakeplugin::FakePlugin plugin(c);
  ASSERT_THAT(plugin.Start(), IsOk());
  // The first request is answered only once the second has been.
  fakeplugin::Fault held;
  held.hold = true;
  held.times = 1;
  plugin.AddFault(kValidateJSON, held);

  ClientOptions o;
  o.poll_interval = std::chrono::milliseconds(2);
  Client client = MakeClient(o);
  auto run = [&](std::string_view op) {
    Request req = Op(op);
    req.project = "{}";
    return client.Do(base::Context::Background(), "c1", req);
  };
  auto first = std::async(std::launch::async, run, kValidateJSON);
  ASSERT_TRUE(plugin.WaitForRequests(1, std::chrono::seconds(5)));
  auto second = std::async(std::launch::async, run, kGetJSON);
  // The later request gets its answer while the first still waits for its own.
  const bool second_answered =
      second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(second_answered);
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  plugin.Release();
  DoResult slow_result = first.get();
  ASSERT_TRUE(second_answered);
  DoResult fast_result = second.get();
  ASSERT_THAT(slow_result, IsOk());
  ASSERT_THAT(fast_result, IsOk());
  EXPECT_EQ(slow_result->operation, "validate_json");
  EXPECT_EQ(fast_result->operation, "get_json");
  EXPECT_NE(slow_result->request_id, fast_result->request_id);
  EXPECT_THAT(plugin.Violations(), IsEmpty());
  ExpectNoExchangeFiles("c1");
}

TEST_F(BridgeTest, ManyConcurrentExchangesEachSeeTheirOwnAnswer) {
  fakeplugin::Config c = FakeConfig("c1");
  c.concurrent = true;
  fakeplugin::FakePlugin plugin(c);
  ASSERT_THAT(plugin.Start(), IsOk());
  ClientOptions o;
  o.poll_interval = std::chrono::milliseconds(1);
  Client client = MakeClient(o);
  std::vector<std::future<DoResult>> calls;
  for (int i = 0; i < 16; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      Request req = Op(kSetJSON);
      req.project = "{\"n\":" + std::to_string(i) + "}";
      req.change_id = "change-" + std::to_string(i);
      return client.Do(base::Context::Background(), "c1", req);
    }));
  }
  for (int i = 0; i < 16; ++i) {
    DoResult r = calls[i].get();
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->change_id, "change-" + std::to_string(i));
    EXPECT_EQ(r->project, "{\"n\":" + std::to_string(i) + "}");
  }
  EXPECT_EQ(plugin.Document().revision, 17);
  ExpectNoExchangeFiles("c1");
}

}  // namespace
}  // namespace tervak::bridge::bridge_test
