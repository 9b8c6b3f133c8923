// A successful pair write against two fake plugins that answer at once:
// the two sides' exchanges run at the same time, so the time during which
// a bridge request was in flight (the union of the intervals) should be
// close to half the sum of the exchanges' own times. Reported as the
// counter union_over_sum, with the call's wall time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "bridge/bridge.h"
#include "fakeplugin/fakeplugin.h"
#include "json/reader.h"
#include "projects/registry.h"
#include "server/pair_tools.h"
#include "server/snapshot_cache.h"

namespace {

namespace bridge = tervak::bridge;
namespace fakeplugin = tervak::fakeplugin;
namespace json = tervak::json;
namespace server = tervak::server;
using tervak::base::Context;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/pair-bench-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::unique_ptr<fakeplugin::FakePlugin> Plugin(const std::string& base, const std::string& id,
                                               const std::string& product) {
  fakeplugin::Config c;
  c.base_directory = base;
  c.instance_id = id;
  c.product = product;
  c.poll_interval = std::chrono::microseconds(20);  // the plugin side answers at once
  auto p = std::make_unique<fakeplugin::FakePlugin>(c);
  if (!p->Start().ok()) return nullptr;
  return p;
}

// poll_us: the bridge client's poll interval in microseconds.
void BM_PairWrite(benchmark::State& state) {
  TempDir dir;
  auto cordane = Plugin(dir.path(), "c1", "Cordane");
  auto pulvo = Plugin(dir.path(), "p1", "Pulvo");
  if (!cordane || !pulvo) {
    state.SkipWithError("fake plugins did not start");
    return;
  }
  bridge::ClientOptions o;
  o.poll_interval = std::chrono::microseconds(state.range(0));
  server::Services services;
  services.bridge =
      std::make_shared<bridge::Client>(tervak::platform::Env::Default(), dir.path(), o);
  services.adapter_registry =
      std::make_shared<tervak::projects::AdapterRegistry>(tervak::projects::NewAdapterRegistry());
  services.snapshots = std::make_shared<server::SnapshotCache>();

  // Two pairs written in turn, so every write changes both documents.
  std::array<server::JSONPairValue, 2> pairs;
  pairs[0] = {*json::Parse(cordane->Document().document), *json::Parse(pulvo->Document().document)};
  pairs[1] = {pairs[0].cordane.Clone(), pairs[0].pulvo.Clone()};
  pairs[1].cordane.Find("sections")->items()[0].Set("name", "B - Other");
  pairs[1].pulvo.Find("sections")->items()[0].Set("name", "B - Other");

  double union_ms = 0, sum_ms = 0, requests = 0;
  int64_t cordane_revision = 1, pulvo_revision = 1;
  size_t turn = 1;
  for (auto _ : state) {
    server::PairWriteInput in{"c1",
                              "p1",
                              {cordane_revision, pulvo_revision},
                              {pairs[turn].cordane.Clone(), pairs[turn].pulvo.Clone()}};
    auto [out, timings] = server::MeasureLiveOperation<server::PairMutationOutput>(
        Context::Background(), services, [&](const Context& ctx, const server::Services& s) {
          return server::SetPluginPairJSONWithBaseline(ctx, std::nullopt, s, std::move(in));
        });
    if (!out.ok()) {
      state.SkipWithError(out.error().text().c_str());
      break;
    }
    cordane_revision = out->cordane.revision;
    pulvo_revision = out->pulvo.revision;
    turn = 1 - turn;
    union_ms += timings.bridge_round_trip_ms;
    sum_ms += timings.bridge_round_trip_sum_ms;
    requests += static_cast<double>(timings.bridge_requests);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["union_over_sum"] = sum_ms > 0 ? union_ms / sum_ms : 0;
  state.counters["bridge_union_ms"] = union_ms / n;
  state.counters["bridge_sum_ms"] = sum_ms / n;
  state.counters["bridge_requests"] = requests / n;
  cordane->Stop();
  pulvo->Stop();
}
BENCHMARK(BM_PairWrite)
    ->Arg(20000)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(30)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
