/*
 * Checks the cache's revision matching, replacement rule, size and count limits, LRU eviction and
 * lifetime on a clock that moves only when told. It then checks the read path's use of the cache
 * against a fake bridge. The last part lays out overlapping bridge requests at fixed fake times
 * with a bridge that blocks until released, and checks that the timing record adds them up as a
 * union and as a sum.
 */
#include "server/snapshot_cache.h"

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "base/testing/matchers.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "json/writer.h"
#include "platform/env_testing.h"
#include "server/live_testing.h"

namespace tervak::server {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Fills request_id, change_id and content_changed as well, so a test can show that the cache does
// not keep them.
bridge::Response Snapshot(int64_t revision, std::string project = "{\"a\":1}",
                          std::string content_revision = "cr") {
  bridge::Response r;
  r.ok = true;
  r.revision = revision;
  r.content_revision = std::move(content_revision);
  r.project = std::move(project);
  r.request_id = "request";
  r.change_id = "change";
  r.content_changed = true;
  return r;
}

TEST(SnapshotCacheTest, HitsOnlyAtTheExactRevisionAndCopiesOnlyTheDocument) {
  platform::testing::MemEnv env;  // its clock moves only when told
  SnapshotCache cache(env);
  cache.Remember("i", Snapshot(7));
  EXPECT_FALSE(cache.Get("i", 6).has_value());
  EXPECT_FALSE(cache.Get("I", 7).has_value());  // IDs are case-sensitive
  std::optional<bridge::Response> hit = cache.Get("i", 7);
  ASSERT_TRUE(hit.has_value());
  EXPECT_TRUE(hit->ok);
  EXPECT_EQ(hit->revision, 7);
  EXPECT_EQ(hit->content_revision, "cr");
  EXPECT_EQ(hit->project, "{\"a\":1}");
  EXPECT_EQ(hit->request_id, "");
  EXPECT_EQ(hit->change_id, "");
  EXPECT_FALSE(hit->content_changed);
}

TEST(SnapshotCacheTest, NeverReplacesANewerRevision) {
  SnapshotCache cache;
  cache.Remember("i", Snapshot(7, "{\"v\":7}"));
  cache.Remember("i", Snapshot(5, "{\"v\":5}"));
  ASSERT_TRUE(cache.Get("i", 7).has_value());
  EXPECT_FALSE(cache.Get("i", 5).has_value());
  // An equal revision replaces.
  cache.Remember("i", Snapshot(7, "{\"v\":77}"));
  EXPECT_EQ(cache.Get("i", 7)->project, "{\"v\":77}");
}

// Each row must leave the cache empty, because the older entry is removed before the response's
// storability is checked.
TEST(SnapshotCacheTest, AnUnstorableResponseStillDropsTheOlderEntry) {
  struct Row {
    const char* name;
    bridge::Response response;
  };
  bridge::Response not_ok = Snapshot(8);
  not_ok.ok = false;
  const Row rows[] = {
      {"empty content revision", Snapshot(8, "{}", "")},
      {"empty project", Snapshot(8, "")},
      {"project over the entry limit",
       Snapshot(8, std::string(SnapshotCache::kMaxEntryBytes + 1, ' '))},
      {"not ok", not_ok},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SnapshotCache cache;
    cache.Remember("i", Snapshot(7));
    cache.Remember("i", row.response);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.bytes(), 0u);
  }
  SnapshotCache cache;
  // kMaxEntryBytes itself is allowed; the rows above show that one byte more is refused.
  cache.Remember("i", Snapshot(1, std::string(SnapshotCache::kMaxEntryBytes, ' ')));
  EXPECT_EQ(cache.size(), 1u);  // exactly the entry limit is stored
}

// The entries i0 to i15 are stored at 0 to 15 ms. The hit at 16 ms renews i0, so when i16 arrives
// at 17 ms, i1 with its 1 ms has the oldest used_at and is evicted.
TEST(SnapshotCacheTest, EvictsTheLeastRecentlyUsedBeyondSixteenEntries) {
  platform::testing::MemEnv env;  // its clock moves only when told
  SnapshotCache cache(env);
  for (int i = 0; i < 16; ++i) {
    cache.Remember("i" + std::to_string(i), Snapshot(1));
    env.clock().Advance(milliseconds(1));
  }
  // A hit moves i0 forward, so i1 is now the oldest.
  ASSERT_TRUE(cache.Get("i0", 1).has_value());
  env.clock().Advance(milliseconds(1));
  cache.Remember("i16", Snapshot(1));
  EXPECT_EQ(cache.size(), 16u);
  EXPECT_TRUE(cache.Get("i0", 1).has_value());
  EXPECT_FALSE(cache.Get("i1", 1).has_value());
  EXPECT_TRUE(cache.Get("i16", 1).has_value());
}

// Four entries of 4,194,304 bytes fill the 16,777,216-byte budget exactly. Two bytes more force
// out i0, the least recently used, which leaves 3 × 4,194,304 + 2 bytes. Forgetting an unknown ID
// changes nothing.
TEST(SnapshotCacheTest, KeepsTheByteBudget) {
  platform::testing::MemEnv env;  // its clock moves only when told
  SnapshotCache cache(env);
  const std::string full(SnapshotCache::kMaxEntryBytes, ' ');
  for (int i = 0; i < 4; ++i) {
    cache.Remember("i" + std::to_string(i), Snapshot(1, full));
    env.clock().Advance(milliseconds(1));
  }
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_EQ(cache.bytes(), SnapshotCache::kMaxBytes);
  cache.Remember("i4", Snapshot(1, "{}"));
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_FALSE(cache.Get("i0", 1).has_value());
  EXPECT_EQ(cache.bytes(), 3 * SnapshotCache::kMaxEntryBytes + 2);
  cache.Forget("i4");
  cache.Forget("nobody");
  EXPECT_EQ(cache.bytes(), 3 * SnapshotCache::kMaxEntryBytes);
}

// Stored at 0 s with a 120 s lifetime. The hit at 119 s does not extend it, so at 120 s the entry
// is gone.
TEST(SnapshotCacheTest, EntriesLiveStrictlyLessThanTheirLifetimeEvenWhenHit) {
  platform::testing::MemEnv env;  // its clock moves only when told
  SnapshotCache cache(env);
  cache.Remember("i", Snapshot(1));
  env.clock().Advance(seconds(119));
  ASSERT_TRUE(cache.Get("i", 1).has_value());
  env.clock().Advance(seconds(1));
  EXPECT_FALSE(cache.Get("i", 1).has_value());
  EXPECT_EQ(cache.size(), 0u);
}

// ---------------------------------------------------------------------------
// The read path and the timings.

using livetest::FakeBridge;
using livetest::Instance;
using livetest::ServicesOn;

// Reads without a revision always go to the bridge. Their responses are still remembered, which
// lets the later measured read at revision 7 hit.
TEST(ReadPluginSnapshotTest, UsesTheCacheOnlyWithAnExpectedRevision) {
  auto bridge = std::make_shared<FakeBridge>();
  bridge->Add(Instance("c1", "Cordane"), "{\"x\":1}", 7);
  Services services = ServicesOn(bridge);
  const base::Context ctx = base::Context::Background();

  ASSERT_TRUE(ReadPluginSnapshot(ctx, "c1", std::nullopt, services).ok());
  ASSERT_TRUE(ReadPluginSnapshot(ctx, "c1", std::nullopt, services).ok());
  EXPECT_EQ(bridge->Count("get_json"), 2u);  // never a hit without a revision

  // The measured call counts one cache hit and no bridge request, and get_json stays at 2.
  auto [result, timings] = MeasureLiveOperation<bridge::Response>(
      ctx, services,
      [](const base::Context& c, const Services& s) -> base::Result<bridge::Response> {
        bridge::DoResult r = ReadPluginSnapshot(c, "c1", 7, s);
        if (!r.ok()) return std::move(r).error();
        return std::move(r).response();
      });
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->project, "{\"x\":1}");
  EXPECT_EQ(bridge->Count("get_json"), 2u);
  EXPECT_EQ(timings.snapshot_cache_hits, 1);
  EXPECT_EQ(timings.bridge_requests, 0);

  // A miss at another revision reads and replaces the entry.
  ASSERT_TRUE(ReadPluginSnapshot(ctx, "c1", 6, services).ok());
  EXPECT_EQ(bridge->Count("get_json"), 3u);
  // A failed read forgets the instance.
  Services gone = services;
  auto other = std::make_shared<FakeBridge>();
  gone.bridge = other;
  EXPECT_FALSE(ReadPluginSnapshot(ctx, "c1", std::nullopt, gone).ok());
  EXPECT_FALSE(services.snapshots->Get("c1", 7).has_value());
}

// A bridge whose exchanges end when the test says, so their intervals can
// be laid out on a fake clock.
class GatedBridge final : public bridge::Service {
 public:
  // Counts its entry, wakes any AwaitEntered, blocks until the test releases this ID, and then
  // always fails, so that failed requests are counted too.
  bridge::DoResult Do(const base::Context&, const std::string& id,
                      const bridge::Request&) const override {
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_.contains(id); });
    return bridge::MakeError("PLUGIN_REQUEST_FAILED", id);
  }
  base::Result<std::vector<bridge::Presence>> ListInstances(const base::Context&) const override {
    return std::vector<bridge::Presence>{};
  }
  std::string Root() const override { return ""; }

  void AwaitEntered(int n) const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  void Release(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mu_);
    released_.insert(id);
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int entered_ = 0;
  mutable std::set<std::string> released_;
};

TEST(MeasureLiveOperationTest, BridgeTimeIsTheUnionOfOverlappingRequests) {
  auto gated = std::make_shared<GatedBridge>();
  Services services;
  services.bridge = gated;
  platform::testing::MemEnv env;
  const MonoTime zero = env.MonotonicNow();
  // Moves the fake clock to an absolute time `ms` after zero, whatever it shows now.
  auto at = [&](int ms) { env.clock().Advance(zero + milliseconds(ms) - env.MonotonicNow()); };

  // Timeline: request a runs from 0 to 100 ms and b from 50 to 150 ms. Their sum is 200 ms and
  // their union is 0 to 150 ms. The operation ends at 200 ms.
  OperationTimings t = MeasureLiveOperationWith(
      base::Context::Background(), services, env, [&](const base::Context& ctx, const Services& s) {
        std::thread a([&] { (void)s.bridge->Do(ctx, "a", {}); });
        gated->AwaitEntered(1);
        at(50);
        std::thread b([&] { (void)s.bridge->Do(ctx, "b", {}); });
        gated->AwaitEntered(2);
        at(100);
        gated->Release("a");
        a.join();
        at(150);
        gated->Release("b");
        b.join();
        // Validation that started at 140 ms is recorded while the clock shows 150 ms, which gives
        // 10 ms.
        RecordValidationDuration(ctx, zero + milliseconds(140));
        at(200);
      });
  EXPECT_EQ(t.bridge_requests, 2);  // failed requests count too
  EXPECT_DOUBLE_EQ(t.bridge_round_trip_sum_ms, 200);
  EXPECT_DOUBLE_EQ(t.bridge_round_trip_ms, 150);
  EXPECT_DOUBLE_EQ(t.total_ms, 200);
  EXPECT_DOUBLE_EQ(t.validation_ms, 10);
  EXPECT_EQ(t.snapshot_cache_hits, 0);
}

TEST(MeasureLiveOperationTest, AnOperationWithoutBridgeStillGetsItsRecord) {
  // Without a bridge nothing is wrapped, yet the record is still returned, even though the
  // operation fails.
  Services services;  // no bridge: it stays missing
  bool saw_bridge = true;
  auto [result, timings] = MeasureLiveOperation<int>(
      base::Context::Background(), services,
      [&](const base::Context& ctx, const Services& s) -> base::Result<int> {
        saw_bridge = s.bridge != nullptr;
        // The default Env is used here, so only a non-negative total can be asserted.
        RecordValidationDuration(ctx, std::chrono::steady_clock::now());
        return base::Error("failed early");
      });
  EXPECT_FALSE(saw_bridge);
  EXPECT_THAT(result, HasErrorText("failed early"));
  EXPECT_EQ(timings.bridge_requests, 0);
  EXPECT_GE(timings.total_ms, 0);
  // Outside a measured call nothing is recorded and nothing breaks.
  RecordValidationDuration(base::Context::Background(), std::chrono::steady_clock::now());

  // Unset members still appear in the JSON, as zero.
  OperationTimings sample;
  sample.total_ms = 1.5;
  sample.bridge_requests = 2;
  EXPECT_EQ(*json::Write(ToJSON(sample)),
            R"({"totalMs":1.5,"validationMs":0,"bridgeRoundTripMs":0,)"
            R"("bridgeRoundTripSumMs":0,"bridgeRequests":2,"snapshotCacheHits":0})");
}

}  // namespace
}  // namespace tervak::server
