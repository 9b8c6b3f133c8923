// Listing the output-profile state of 16 live Pulvo instances (the
// preflight of every deletion and of every update confirmation), split into
// the time spent in bridge exchanges and the time outside them (request
// encoding, strict decoding, record checks, indexing):
//   - with instances answering in memory, so nearly all of it is ours;
//   - with fake plugins answering over the real file bridge.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "fakeplugin/fakeplugin.h"
#include "server/profile_tools.h"
#include "server/snapshot_cache.h"

namespace {

using tervak::base::Context;
namespace bridge = tervak::bridge;
namespace fakeplugin = tervak::fakeplugin;
namespace server = tervak::server;

// Both benchmarks start this many instances, and Run requires the listing to return exactly this
// many states.
constexpr int kInstances = 16;
// Profiles per instance: a few factory kits and the user's own.
constexpr int kProfiles = 12;

using Clock = std::chrono::steady_clock;

// Passes everything to `inner` and adds up the time spent in it.
class TimedBridge final : public bridge::Service {
 public:
  // Wraps `inner` and adds the elapsed Clock ticks of every Do and ListInstances call to spent_,
  // so instance discovery counts as bridge time too.
  explicit TimedBridge(std::shared_ptr<const bridge::Service> inner) : inner_(std::move(inner)) {}
  bridge::DoResult Do(const Context& ctx, const std::string& id,
                      const bridge::Request& r) const override {
    const auto start = Clock::now();
    bridge::DoResult out = inner_->Do(ctx, id, r);
    // spent_ is mutable and atomic, so const methods can add to it and concurrent calls sum
    // correctly.
    spent_ += (Clock::now() - start).count();
    return out;
  }
  tervak::base::Result<std::vector<bridge::Presence>> ListInstances(
      const Context& ctx) const override {
    const auto start = Clock::now();
    auto out = inner_->ListInstances(ctx);
    spent_ += (Clock::now() - start).count();
    return out;
  }
  std::string Root() const override { return inner_->Root(); }
  // Returns the total and resets it to zero in one atomic step, so each Run iteration sees only
  // its own bridge time.
  int64_t TakeNanos() const { return spent_.exchange(0); }

 private:
  std::shared_ptr<const bridge::Service> inner_;
  mutable std::atomic<int64_t> spent_{0};
};

// Builds one instance's list answer. kit_0 is active, kit_0 to kit_3 are factory kits, and each
// revision is 63 'a' followed by the instance number modulo 10. Example: instance 13 gives 63 'a'
// then "3", 64 characters in all.
std::string ListPayload(int instance) {
  std::string out = R"({"activeProfileId":"kit_0","profiles":[)";
  for (int i = 0; i < kProfiles; ++i) {
    if (i > 0) out += ",";
    out += R"({"profileId":"kit_)" + std::to_string(i) + R"(","revision":")" +
           std::string(63, 'a') + std::to_string(instance % 10) + R"(","isFactory":)" +
           (i < 4 ? "true" : "false") + R"(,"isActive":)" + (i == 0 ? "true" : "false") +
           R"(,"profile":)" + fakeplugin::ExampleProfileJSON("Kit " + std::to_string(i)) + "}";
  }
  return out + "]}";
}

// Pulvo instances that answer the list request from memory.
class MemoryBridge final : public bridge::Service {
 public:
  // Instances are named pulvo-0 to pulvo-15. Payloads are built once here, so Do only copies a
  // string.
  MemoryBridge() {
    for (int i = 0; i < kInstances; ++i) {
      bridge::Presence p;
      p.instance_id = "pulvo-" + std::to_string(i);
      p.product = "Pulvo";
      p.writable = true;
      instances_.push_back(p);
      payloads_.push_back(ListPayload(i));
    }
  }
  bridge::DoResult Do(const Context&, const std::string& id,
                      const bridge::Request&) const override {
    bridge::Response r;
    r.ok = true;
    r.instance_id = id;
    // substr(6) drops the six-character "pulvo-" prefix, so "pulvo-12" indexes payloads_[12]. The
    // request itself is ignored.
    r.payload = payloads_[std::stoi(id.substr(6))];
    return r;
  }
  tervak::base::Result<std::vector<bridge::Presence>> ListInstances(const Context&) const override {
    return instances_;
  }
  std::string Root() const override { return "/nonexistent"; }

 private:
  std::vector<bridge::Presence> instances_;
  std::vector<std::string> payloads_;
};

// Each Services gets its own new SnapshotCache and adapter registry.
server::Services ServicesOn(std::shared_ptr<const bridge::Service> b) {
  server::Services s;
  s.bridge = std::move(b);
  s.snapshots = std::make_shared<server::SnapshotCache>();
  s.adapter_registry = std::make_shared<const tervak::projects::AdapterRegistry>(
      tervak::projects::NewAdapterRegistry());
  return s;
}

// Per iteration, the bridge time taken from `timed` is subtracted from the listing's wall time and
// the rest is divided by kInstances. Example: wall 3,200,000 ns and bridge 1,600,000 ns give
// 1,600,000/1e3/16 = 100 µs per instance. Sums are averaged over iterations; the max is the worst
// iteration.
void Run(benchmark::State& state, const server::Services& services, const TimedBridge& timed) {
  double outside_us = 0, bridge_ms = 0, max_outside_us = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto states = server::ListPulvoProfileStates(Context::Background(), services);
    const double wall_ns = static_cast<double>((Clock::now() - start).count());
    if (!states.ok() || states->size() != kInstances) {
      state.SkipWithError(states.ok() ? "wrong instance count" : states.error().text().c_str());
      break;
    }
    // Must follow the listing in every iteration, so the counter is cleared before the next one.
    const double in_bridge = static_cast<double>(timed.TakeNanos());
    const double per_instance_us = (wall_ns - in_bridge) / 1e3 / kInstances;
    outside_us += per_instance_us;
    max_outside_us = std::max(max_outside_us, per_instance_us);
    bridge_ms += in_bridge / 1e6;
    benchmark::DoNotOptimize(states);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["outside_bridge_us_per_instance"] = outside_us / n;
  state.counters["outside_bridge_us_per_instance_max"] = max_outside_us;
  state.counters["bridge_ms_per_listing"] = bridge_ms / n;
}

void BM_ProfileStates16InMemory(benchmark::State& state) {
  // The same TimedBridge is both the services' bridge and the one Run reads, so the time it
  // subtracts is exactly the listing's bridge time.
  auto timed = std::make_shared<TimedBridge>(std::make_shared<MemoryBridge>());
  Run(state, ServicesOn(timed), *timed);
}
BENCHMARK(BM_ProfileStates16InMemory)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// Starts 16 fake plugins over a shared folder, each holding 12 profiles of which the first 4 are
// factory kits. Plugins poll every 20 µs and the client every 50 µs. Whether or not they all
// started, every started plugin is stopped and the folder removed.
void BM_ProfileStates16FakePlugins(benchmark::State& state) {
  char tmpl[] = "/tmp/profiles-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::vector<std::unique_ptr<fakeplugin::FakePlugin>> plugins;
  bool started = true;
  // Stops at the first plugin whose Start fails.
  for (int i = 0; i < kInstances && started; ++i) {
    fakeplugin::Config c;
    c.base_directory = dir;
    c.instance_id = "pulvo-" + std::to_string(i);
    c.product = "Pulvo";
    c.poll_interval = std::chrono::microseconds(20);
    for (int k = 0; k < kProfiles; ++k) {
      c.output_profiles.push_back({"kit_" + std::to_string(k), "", k < 4,
                                   fakeplugin::ExampleProfileJSON("Kit " + std::to_string(k))});
    }
    plugins.push_back(std::make_unique<fakeplugin::FakePlugin>(c));
    started = plugins.back()->Start().ok();
  }
  if (started) {
    bridge::ClientOptions o;
    o.poll_interval = std::chrono::microseconds(50);
    auto timed = std::make_shared<TimedBridge>(
        std::make_shared<bridge::Client>(tervak::platform::Env::Default(), dir, o));
    Run(state, ServicesOn(timed), *timed);
  } else {
    state.SkipWithError("fake plugin did not start");
  }
  for (auto& p : plugins) p->Stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ProfileStates16FakePlugins)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(30)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
