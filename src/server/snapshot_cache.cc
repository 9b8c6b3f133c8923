/*
 * Keeps the last complete document each live instance reported and answers document reads from it
 * when the caller expects that exact revision. It also times the bridge requests of one measured
 * call. A SnapshotCache holds entries in a map under one mutex; every public method expires old
 * entries first, then looks up, evicts by least recent use and stores. ReadPluginSnapshot tries
 * the cache, falls back to a get_json request and feeds the answer back into the cache.
 * MeasureLiveOperationWith puts an OperationTrace into a child context and wraps the bridge, so
 * that Do, ReadPluginSnapshot and RecordValidationDuration all add to the same trace.
 */
#include "server/snapshot_cache.h"

#include <algorithm>
#include <memory>

#include "json/fields.h"

// Maps each OperationTimings member to its JSON key; ToJSON writes the keys in this listed order.
template <>
struct tervak::json::fields::TableOf<tervak::server::OperationTimings> {
  using T = server::OperationTimings;
  using type = Table<Field<"totalMs", &T::total_ms>, Field<"validationMs", &T::validation_ms>,
                     Field<"bridgeRoundTripMs", &T::bridge_round_trip_ms>,
                     Field<"bridgeRoundTripSumMs", &T::bridge_round_trip_sum_ms>,
                     Field<"bridgeRequests", &T::bridge_requests>,
                     Field<"snapshotCacheHits", &T::snapshot_cache_hits>>;
};

namespace tervak::server {

// ---------------------------------------------------------------------------
// The cache.

SnapshotCache::SnapshotCache(platform::Env& env) : env_(env) {}

// Every removal goes through here, so bytes_ always equals the summed project sizes of the
// entries; the caller must hold mu_.
void SnapshotCache::RemoveLocked(std::map<std::string, Entry>::iterator it) {
  bytes_ -= it->second.project.size();
  entries_.erase(it);
}

// The next iterator is taken before the erase, because erasing invalidates only `it`. An entry
// stored at 0 s has expires_at 120 s, so it is still there at 119 s and dropped at exactly 120 s.
void SnapshotCache::ExpireLocked(MonoTime now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->second.expires_at <= now) RemoveLocked(it);
    it = next;
  }
}

// A hit updates used_at but not expires_at, so reading an entry never keeps it alive past its
// lifetime.
std::optional<bridge::Response> SnapshotCache::Get(const std::string& instance_id,
                                                   int64_t revision) {
  std::lock_guard<std::mutex> lock(mu_);
  const MonoTime now = env_.MonotonicNow();
  ExpireLocked(now);
  auto it = entries_.find(instance_id);
  if (it == entries_.end() || it->second.revision != revision) return std::nullopt;
  it->second.used_at = now;
  bridge::Response r;
  r.ok = true;
  r.revision = it->second.revision;
  r.content_revision = it->second.content_revision;
  r.project = it->second.project;
  return r;
}

void SnapshotCache::Remember(const std::string& instance_id, const bridge::Response& response) {
  RememberWith(instance_id, response, nullptr);
}

// The project is moved into the entry rather than copied, then cleared, so the caller finds it
// empty whether or not it was stored.
void SnapshotCache::Remember(const std::string& instance_id, bridge::Response&& response) {
  RememberWith(instance_id, response, &response.project);
  response.project.clear();
}

void SnapshotCache::RememberWith(const std::string& instance_id, const bridge::Response& response,
                                 std::string* take_project) {
  std::lock_guard<std::mutex> lock(mu_);
  const MonoTime now = env_.MonotonicNow();
  ExpireLocked(now);
  // The old entry is removed before the response is checked, so a response of equal or greater
  // revision that cannot be stored still drops the older snapshot.
  if (auto it = entries_.find(instance_id); it != entries_.end()) {
    if (it->second.revision > response.revision) return;
    RemoveLocked(it);
  }
  const size_t size = response.project.size();
  if (!response.ok || response.content_revision.empty() || size == 0 || size > kMaxEntryBytes) {
    return;
  }
  // Evicts until there is room for one more entry and its bytes. The loop ends because size is at
  // most kMaxEntryBytes, which is below kMaxBytes, so an empty map always has room.
  while (entries_.size() >= kMaxEntries || bytes_ + size > kMaxBytes) {
    auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.used_at < b.second.used_at; });
    RemoveLocked(oldest);
  }
  Entry e;
  e.revision = response.revision;
  e.content_revision = response.content_revision;
  if (take_project != nullptr) {
    e.project = std::move(*take_project);
  } else {
    e.project = response.project;
  }
  e.expires_at = now + kLifetime;
  e.used_at = now;
  bytes_ += size;
  entries_.emplace(instance_id, std::move(e));
}

void SnapshotCache::Forget(const std::string& instance_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = entries_.find(instance_id); it != entries_.end()) RemoveLocked(it);
}

size_t SnapshotCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

size_t SnapshotCache::bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

void RememberSnapshot(const Services& services, const std::string& instance_id,
                      const bridge::Response& response) {
  if (services.snapshots) services.snapshots->Remember(instance_id, response);
}

void RememberSnapshot(const Services& services, const std::string& instance_id,
                      bridge::Response&& response) {
  if (services.snapshots) services.snapshots->Remember(instance_id, std::move(response));
}

void ForgetSnapshot(const Services& services, const std::string& instance_id) {
  if (services.snapshots) services.snapshots->Forget(instance_id);
}

// ---------------------------------------------------------------------------
// The trace of one measured call.

namespace {

// The address that keys the trace in a measured call's context.
const char kOperationTraceKey = 0;

// The shared record of one measured call. in_flight counts the Do calls now running, and
// busy_since is when that count last went from 0 to 1. busy adds up the time at least one request
// ran, and sum adds up each request's own duration.
struct OperationTrace {
  explicit OperationTrace(platform::Env& clock) : env(clock) {}
  MonoTime now() const { return env.MonotonicNow(); }

  platform::Env& env;
  std::mutex mu;              // never held while a bridge request runs
  OperationTimings counters;  // validation_ms, bridge_requests, cache hits
  int in_flight = 0;
  MonoTime busy_since;
  std::chrono::nanoseconds busy{0};
  std::chrono::nanoseconds sum{0};
};

std::shared_ptr<OperationTrace> TraceOf(const base::Context& ctx) {
  return std::static_pointer_cast<OperationTrace>(ctx.Value(&kOperationTraceKey));
}

double Millis(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

// Times and counts every exchange of one operation; listings are not
// measured.
class MeasuredBridge final : public bridge::Service {
 public:
  MeasuredBridge(std::shared_ptr<const bridge::Service> inner,
                 std::shared_ptr<OperationTrace> trace)
      : inner_(std::move(inner)), trace_(std::move(trace)) {}

  // The trace lock is taken only around the bookkeeping, never around the inner Do, so parallel
  // requests overlap freely. For requests running from 0 to 100 ms and from 50 to 150 ms, sum gets
  // 100 + 100 = 200 ms, and busy gets 150 ms.
  bridge::DoResult Do(const base::Context& ctx, const std::string& instance_id,
                      const bridge::Request& request) const override {
    MonoTime t0;
    {
      std::lock_guard<std::mutex> lock(trace_->mu);
      t0 = trace_->now();
      if (trace_->in_flight == 0) trace_->busy_since = t0;
      ++trace_->in_flight;
    }
    bridge::DoResult r = inner_->Do(ctx, instance_id, request);
    {
      std::lock_guard<std::mutex> lock(trace_->mu);
      const MonoTime t1 = trace_->now();
      ++trace_->counters.bridge_requests;
      trace_->sum += t1 - t0;
      // The post-decrement equals 1 only for the request that empties the set of running requests;
      // that request closes the busy interval.
      if (trace_->in_flight-- == 1) trace_->busy += t1 - trace_->busy_since;
    }
    return r;
  }

  base::Result<std::vector<bridge::Presence>> ListInstances(
      const base::Context& ctx) const override {
    return inner_->ListInstances(ctx);
  }

  std::string Root() const override { return inner_->Root(); }

 private:
  std::shared_ptr<const bridge::Service> inner_;
  std::shared_ptr<OperationTrace> trace_;
};

}  // namespace

bridge::DoResult ReadPluginSnapshot(const base::Context& ctx, const std::string& instance_id,
                                    std::optional<int64_t> expected_revision,
                                    const Services& services,
                                    std::function<bool(std::string_view)> read_project) {
  if (expected_revision && services.snapshots) {
    if (std::optional<bridge::Response> hit =
            services.snapshots->Get(instance_id, *expected_revision)) {
      // Outside a measured call the context has no trace and the hit is simply not counted.
      if (std::shared_ptr<OperationTrace> trace = TraceOf(ctx)) {
        std::lock_guard<std::mutex> lock(trace->mu);
        ++trace->counters.snapshot_cache_hits;
      }
      return std::move(*hit);
    }
  }
  if (!services.bridge) {
    return bridge::MakeError("BRIDGE_UNAVAILABLE", "bridge service is not configured");
  }
  bridge::Request request;
  request.operation = std::string(bridge::kGetJSON);
  request.read_project = std::move(read_project);
  bridge::DoResult r = services.bridge->Do(ctx, instance_id, request);
  // Forgetting on failure keeps a snapshot the bridge could not confirm from answering a later
  // read that expects its revision.
  if (!r.ok()) {
    ForgetSnapshot(services, instance_id);
    return r;
  }
  if (!r.response().project_read) {
    RememberSnapshot(services, instance_id, r.response());
    return r;
  }
  // The reader has what it needs of the project: the text goes into the
  // cache without a copy.
  bridge::Response whole = std::move(r).value();
  std::string project = std::move(whole.project);
  bridge::Response back = whole;
  whole.project = std::move(project);
  whole.project_read = false;
  RememberSnapshot(services, instance_id, std::move(whole));
  return back;
}

json::Value ToJSON(const OperationTimings& t) {
  return json::fields::TableOf<OperationTimings>::type::ToValue(t);
}

void RecordValidationDuration(const base::Context& ctx, MonoTime start) {
  std::shared_ptr<OperationTrace> trace = TraceOf(ctx);
  if (!trace) return;
  std::lock_guard<std::mutex> lock(trace->mu);
  trace->counters.validation_ms += Millis(trace->now() - start);
}

// Times come from `env` and start before the trace exists, so total_ms includes the setup.
OperationTimings MeasureLiveOperationWith(
    const base::Context& ctx, const Services& services, platform::Env& env,
    const std::function<void(const base::Context&, const Services&)>& operation) {
  const MonoTime start = env.MonotonicNow();
  auto trace = std::make_shared<OperationTrace>(env);
  base::Context child = base::Context::WithValue(ctx, &kOperationTraceKey, trace);
  // Only the copy gets the measuring bridge; the caller's services stay as they were.
  Services measured = services;
  if (measured.bridge) {
    measured.bridge = std::make_shared<const MeasuredBridge>(services.bridge, trace);
  }
  operation(child, measured);

  std::lock_guard<std::mutex> lock(trace->mu);
  const MonoTime end = trace->now();
  const std::chrono::nanoseconds total = end - start;
  std::chrono::nanoseconds busy = trace->busy;
  // A request still running when the operation returns counts as busy up to the end.
  if (trace->in_flight > 0) busy += end - trace->busy_since;
  OperationTimings out = trace->counters;
  out.total_ms = Millis(total);
  // The round-trip time is capped at the total wall time.
  out.bridge_round_trip_ms = Millis(std::min(total, busy));
  out.bridge_round_trip_sum_ms = Millis(trace->sum);
  return out;
}

}  // namespace tervak::server
