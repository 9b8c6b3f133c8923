// One bridge exchange against a fake plugin that answers at once, with the
// default 20 ms poll and with a near-zero poll (what the exchange costs
// without the wait for the next look); one against a plugin that answers
// a few milliseconds late, with the default poll (how soon the answer is
// noticed); and listing 100 live instances.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "bridge/bridge.h"
#include "fakeplugin/fakeplugin.h"
#include "platform/env.h"

namespace {

using tervak::base::Context;
namespace bridge = tervak::bridge;
namespace fakeplugin = tervak::fakeplugin;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/bridge-bench-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

fakeplugin::Validation PassThrough(std::string_view, std::string_view doc) {
  return {std::string(doc), ""};
}

// A document of about `bytes` bytes shaped like a plugin document.
std::string Document(size_t bytes) {
  std::string s = R"({"sections":[)";
  for (int i = 0; s.size() < bytes; ++i) {
    if (i > 0) s += ',';
    s += R"({"name":"Section )" + std::to_string(i) +
         R"(","bars":4,"events":[{"pitch":60,"start":0.25,"length":0.50},)"
         R"({"pitch":64,"start":1.25,"length":0.50}]})";
  }
  return s + "]}";
}

void RoundTrip(benchmark::State& state, std::chrono::microseconds poll, size_t document_bytes,
               std::chrono::milliseconds answer_delay = {}) {
  TempDir dir;
  fakeplugin::Config c;
  c.base_directory = dir.path();
  c.instance_id = "c1";
  c.product = "Cordane";
  c.document = Document(document_bytes);
  c.validator = PassThrough;
  c.poll_interval = std::chrono::microseconds(20);  // the plugin side answers at once
  fakeplugin::FakePlugin plugin(c);
  if (!plugin.Start().ok()) {
    state.SkipWithError("fake plugin did not start");
    return;
  }
  if (answer_delay > std::chrono::milliseconds::zero()) {
    fakeplugin::Fault late;
    late.delay = answer_delay;
    plugin.AddFault("*", late);
  }
  bridge::ClientOptions o;
  o.poll_interval = poll;
  bridge::Client client(tervak::platform::Env::Default(), dir.path(), o);
  bridge::Request req;
  req.operation = std::string(bridge::kGetJSON);
  for (auto _ : state) {
    bridge::DoResult r = client.Do(Context::Background(), "c1", req);
    if (!r.ok()) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  plugin.Stop();
}

// poll_us: the client's poll interval in microseconds.
void BM_DoRoundTrip(benchmark::State& state) {
  RoundTrip(state, std::chrono::microseconds(state.range(0)), 0);
}
BENCHMARK(BM_DoRoundTrip)
    ->Arg(20000)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(50)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// get_json of a document of about 1 MiB, near-zero poll: the cost of the
// files and of reading the response strictly.
void BM_DoRoundTripDocument(benchmark::State& state) {
  RoundTrip(state, std::chrono::microseconds(50), static_cast<size_t>(state.range(0)));
}
BENCHMARK(BM_DoRoundTripDocument)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// delay_ms: how long after it sees the request the plugin answers; the
// client polls at the default 20 ms.
void BM_DoDelayedAnswer(benchmark::State& state) {
  RoundTrip(state, std::chrono::microseconds(20000), 0, std::chrono::milliseconds(state.range(0)));
}
BENCHMARK(BM_DoDelayedAnswer)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(50)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ListInstances(benchmark::State& state) {
  TempDir dir;
  int64_t now = tervak::base::UnixMillis(tervak::platform::Env::Default().Now());
  for (int64_t i = 0; i < state.range(0); ++i) {
    fakeplugin::PresenceFile p;
    p.instance_id = "instance-" + std::to_string(i);
    p.product = i % 2 ? "Pulvo" : "Cordane";
    p.display_name = "Instance " + std::to_string(state.range(0) - i);
    p.active_section_name = "Verse";
    p.section_count = 4;
    p.revision = 10 + i;
    p.content_revision = "c0123456789abcdef";
    p.updated_at_ms = now;
    p.lease_until_ms = now + 3600000;
    if (!fakeplugin::WritePresenceFile(dir.path(), p.instance_id, p).ok()) {
      state.SkipWithError("write presence");
      return;
    }
  }
  bridge::Client client(tervak::platform::Env::Default(), dir.path());
  for (auto _ : state) {
    auto list = client.ListInstances(Context::Background());
    if (!list.ok() || list->size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("listing failed");
      break;
    }
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListInstances)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
