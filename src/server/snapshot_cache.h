// server: the snapshot cache of the documents live instances last reported,
// the one read path that may use it, and the timing record of a measured
// live tool call.
#ifndef TERVAK_SERVER_SNAPSHOT_CACHE_H_
#define TERVAK_SERVER_SNAPSHOT_CACHE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "bridge/bridge.h"
#include "json/value.h"
#include "platform/env.h"
#include "server/server.h"

namespace tervak::server {

// ---------------------------------------------------------------------------
// The cache.

// The cache and the timing records run on the Env's monotonic clock, so a
// change of the wall clock neither expires nor prolongs entries.
using MonoTime = std::chrono::steady_clock::time_point;

// Keeps, per instance ID (exact text), the newest complete document seen,
// tagged with its numeric revision. Bounds: 16 entries, 16,777,216 project
// bytes in all, 1 to 4,194,304 bytes per entry, entries live strictly less
// than 120 s from storing (hits do not extend that). Over the count or the
// byte budget the least recently used entry goes first. Safe for
// concurrent use; bytes are copied in and out, so no caller shares them.
class SnapshotCache {
 public:
  static constexpr size_t kMaxEntries = 16;
  static constexpr size_t kMaxBytes = 16777216;
  static constexpr size_t kMaxEntryBytes = 4194304;
  static constexpr std::chrono::seconds kLifetime{120};

  // `env` gives the clock and must outlive the cache.
  explicit SnapshotCache(platform::Env& env = platform::Env::Default());
  SnapshotCache(const SnapshotCache&) = delete;
  SnapshotCache& operator=(const SnapshotCache&) = delete;

  // A copy of the entry of `instance_id` when it holds exactly `revision`;
  // the entry counts as used now. Expired entries are dropped first. The
  // copy has only ok, revision, contentRevision and project filled.
  std::optional<bridge::Response> Get(const std::string& instance_id, int64_t revision);

  // Stores a plugin response for the instance. An entry with a greater
  // revision stays (a newer snapshot is never replaced by an older one);
  // otherwise the old entry goes, and the response is stored only when it
  // is ok, has a content revision and a project of 1 to 4,194,304 bytes.
  void Remember(const std::string& instance_id, const bridge::Response& response);
  // The same, taking the response's project instead of copying it; the
  // project is left empty whether it was stored or not.
  void Remember(const std::string& instance_id, bridge::Response&& response);

  // Drops the instance's entry, if any.
  void Forget(const std::string& instance_id);

  // For tests: the number of entries and their project bytes.
  size_t size() const;
  size_t bytes() const;

 private:
  struct Entry {
    int64_t revision = 0;
    std::string content_revision;
    std::string project;
    MonoTime expires_at;
    MonoTime used_at;
  };
  void RememberWith(const std::string& instance_id, const bridge::Response& response,
                    std::string* take_project);
  void ExpireLocked(MonoTime now);
  void RemoveLocked(std::map<std::string, Entry>::iterator it);

  platform::Env& env_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  size_t bytes_ = 0;
};

// Cache operations through the services; they do nothing without a cache.
void RememberSnapshot(const Services& services, const std::string& instance_id,
                      const bridge::Response& response);
void RememberSnapshot(const Services& services, const std::string& instance_id,
                      bridge::Response&& response);
void ForgetSnapshot(const Services& services, const std::string& instance_id);

// Reads the instance's document. With an expected revision that the cache
// holds for the instance, the cached copy answers without a bridge request
// (and counts as a cache hit of the call's timings). Otherwise get_json is
// sent: its response is remembered, or on failure the instance is
// forgotten and the bridge's error returned unchanged. Without an expected
// revision the read is always fresh. A fresh read's request carries
// `read_project` (see bridge::Request); a response whose project it read
// comes back without the project's text, which only the cache keeps.
bridge::DoResult ReadPluginSnapshot(const base::Context& ctx, const std::string& instance_id,
                                    std::optional<int64_t> expected_revision,
                                    const Services& services,
                                    std::function<bool(std::string_view)> read_project = nullptr);

// ---------------------------------------------------------------------------
// Timings.

// The measurements of one measured live tool call (its "timings" member).
// Milliseconds are whole nanoseconds / 1e6.
struct OperationTimings {
  double total_ms = 0;                  // wall time of the operation
  double validation_ms = 0;             // summed local validation durations
  double bridge_round_trip_ms = 0;      // union of the bridge request intervals
  double bridge_round_trip_sum_ms = 0;  // sum of the request durations
  int64_t bridge_requests = 0;          // completed requests, failed ones included
  int64_t snapshot_cache_hits = 0;      // document reads answered by the cache
};
// {"totalMs", "validationMs", "bridgeRoundTripMs", "bridgeRoundTripSumMs",
//  "bridgeRequests", "snapshotCacheHits"}, every key always written.
json::Value ToJSON(const OperationTimings& t);

// Adds now - `start` to the validation time of the call whose measured
// context `ctx` is (or derives from); does nothing outside a measured call.
void RecordValidationDuration(const base::Context& ctx, MonoTime start);

// Runs `operation` with a child context that carries the call's trace and
// with a copy of `services` whose bridge (when there is one) times and
// counts each Do (ListInstances and Root pass through unmeasured). Returns
// the timing record whatever the outcome. Times come from `env`'s
// monotonic clock.
OperationTimings MeasureLiveOperationWith(
    const base::Context& ctx, const Services& services, platform::Env& env,
    const std::function<void(const base::Context&, const Services&)>& operation);

// The typed form: the operation's result and its timings.
template <class T>
std::pair<base::Result<T>, OperationTimings> MeasureLiveOperation(
    const base::Context& ctx, const Services& services,
    const std::function<base::Result<T>(const base::Context&, const Services&)>& operation,
    platform::Env& env = platform::Env::Default()) {
  std::optional<base::Result<T>> result;
  OperationTimings timings = MeasureLiveOperationWith(
      ctx, services, env,
      [&](const base::Context& c, const Services& s) { result.emplace(operation(c, s)); });
  return {std::move(*result), timings};
}

}  // namespace tervak::server

#endif  // TERVAK_SERVER_SNAPSHOT_CACHE_H_
