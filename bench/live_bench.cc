// The single-plugin live tools against in-process fake plugins:
//   - get_plugin_json of a 1 MiB document: the server's own time, the call's
//     wall time less the bridge time its timings report (the handler with
//     its result built, and the whole call through the MCP server);
//   - patch_plugin_json on a cached document: its bridge requests per call;
//   - 16 concurrent get_plugin_json calls against 4 instances.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "fakeplugin/fakeplugin.h"
#include "json/reader.h"
#include "json/writer.h"
#include "mcp/scripted_client_testing.h"
#include "server/server.h"
#include "server/single_tools.h"
#include "server/snapshot_cache.h"

namespace {

using tervak::base::Context;
namespace bridge = tervak::bridge;
namespace fakeplugin = tervak::fakeplugin;
namespace json = tervak::json;
namespace mcp = tervak::mcp;
namespace server = tervak::server;

class TempDir {
 public:
  // mkdtemp rewrites the trailing XXXXXX in place, so the template has to be a writable char array
  // local to this call and not a string literal.
  TempDir() {
    char tmpl[] = "/tmp/live-bench-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // Removes the whole tree, including whatever the fake plugins and the bridge client wrote under
  // it.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A valid Cordane Section, as the plugin writes it.
const char* kSection =
    R"({"arrangement":{"bass_add_fifth":true,"bass_add_octave":false,"bass_legato":false,)"
    R"("bass_octave":-1,"body_add_fifth":false,"body_add_root":false,"body_legato":true,)"
    R"("body_octave":0,"body_with_shimmer":false,"shimmer_legato":false,"shimmer_mode":"Off"},)"
    R"("bass_voicing":"None","body_voicing":"Smooth","name":"Verse %d",)"
    R"("progression":"C G Am F Dm7 G7 Cmaj7 Am7","shimmer_voicing":"Jazz"})";

// A Cordane-shaped document of about `bytes` bytes with `sections`
// Sections or more.
std::string Document(size_t bytes) {
  // Sections are appended until the text reaches `bytes`, so the result is at least that long and
  // overshoots by less than one Section plus the closing two characters.
  std::string s = R"({"activeSectionIndex":0,"sectionPlaybackMode":"loopSection","sections":[)";
  for (int i = 0; s.size() < bytes; ++i) {
    if (i > 0) s += ',';
    std::string section = kSection;
    // kSection holds one "%d", in its name, so "Verse %d" becomes e.g. "Verse 12" and every
    // Section differs.
    section.replace(section.find("%d"), 2, std::to_string(i));
    s += section;
  }
  return s + "]}";
}

// Hands the document back as given, so a plugin started with it takes any document without the
// product's validation.
fakeplugin::Validation PassThrough(std::string_view, std::string_view doc) {
  return {std::string(doc), ""};
}

// Owns everything one benchmark needs; dir is declared first, so it is destroyed last, after the
// plugins and services that use its path.
struct Live {
  TempDir dir;
  std::vector<std::unique_ptr<fakeplugin::FakePlugin>> plugins;
  server::Services services;

  // `count` Cordane instances c0.. with the document; the client polls
  // every `poll`.
  bool Start(int count, const std::string& document, std::chrono::microseconds poll,
             bool validate = false) {
    // Every instance shares the one base directory, which is also the directory the bridge client
    // is given, so the client finds them all as c0, c1, and so on.
    for (int i = 0; i < count; ++i) {
      fakeplugin::Config c;
      c.base_directory = dir.path();
      c.instance_id = "c" + std::to_string(i);
      c.product = "Cordane";
      c.document = document;
      if (!validate) c.validator = PassThrough;
      // The plugins' own poll is fixed at 20 µs; `poll` only sets the client's response poll
      // below.
      c.poll_interval = std::chrono::microseconds(20);
      c.concurrent = true;
      plugins.push_back(std::make_unique<fakeplugin::FakePlugin>(c));
      // Returns on the first plugin that fails; plugins already started are still stopped by
      // ~Live.
      if (!plugins.back()->Start().ok()) return false;
    }
    bridge::ClientOptions o;
    o.poll_interval = poll;
    services.bridge =
        std::make_shared<const bridge::Client>(tervak::platform::Env::Default(), dir.path(), o);
    services.snapshots = std::make_shared<server::SnapshotCache>();
    services.adapter_registry = std::make_shared<const tervak::projects::AdapterRegistry>(
        tervak::projects::NewAdapterRegistry());
    return true;
  }
  // Stops each plugin before any member is destroyed, so no plugin is still running when its
  // directory is removed.
  ~Live() {
    for (auto& p : plugins) p->Stop();
  }
};

// The handler and the result the MCP layer makes of its output.
void BM_GetPluginJSON1MiB(benchmark::State& state) {
  Live live;
  if (!live.Start(1, Document(1 << 20), std::chrono::microseconds(50))) {
    state.SkipWithError("fake plugin did not start");
    return;
  }
  mcp::CallToolRequest request;
  server::GetPluginJSONInput input{.instance_id = "c0", .format = ""};
  // Sums of the wall time less the reported bridge time, and of the bridge time, averaged per
  // iteration after the loop.
  double own_ms = 0, bridge_ms = 0, max_own_ms = 0;
  for (auto _ : state) {
    // The clock spans the handler and ToResult, so building the MCP result counts as server time.
    const auto start = std::chrono::steady_clock::now();
    mcp::ToolReturn<server::PluginJSONOutput> ret =
        server::GetPluginJSONTool(Context::Background(), request, live.services, input);
    mcp::CallToolResult result = std::move(ret).ToResult();
    const double wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (result.is_error) {
      state.SkipWithError("get_plugin_json failed");
      break;
    }
    const json::Value* t = result.structured_content->Find("timings");
    // The handler's own report of its bridge round trip; e.g. a wall time of 12.0 ms with 9.5 ms
    // here adds 2.5 ms to own_ms.
    const double b = *t->Find("bridgeRoundTripMs")->ToDouble();
    own_ms += wall - b;
    bridge_ms += b;
    max_own_ms = std::max(max_own_ms, wall - b);
    benchmark::DoNotOptimize(result);
  }
  state.counters["server_ms"] = own_ms / static_cast<double>(state.iterations());
  state.counters["server_ms_max"] = max_own_ms;
  state.counters["bridge_ms"] = bridge_ms / static_cast<double>(state.iterations());
}
// 50 timed calls per repetition, three repetitions, reporting only their mean, median and
// deviation.
BENCHMARK(BM_GetPluginJSON1MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(50)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// The whole call through the MCP server over in-process pipes: the request
// line, the handler, the result line, and the scripted client reading it.
void BM_GetPluginJSON1MiBThroughServer(benchmark::State& state) {
  Live live;
  if (!live.Start(1, Document(1 << 20), std::chrono::microseconds(50))) {
    state.SkipWithError("fake plugin did not start");
    return;
  }
  std::unique_ptr<mcp::Server> srv = server::New("1.0.11", live.services);
  mcp::ScriptedClient client(srv.get());
  if (!client.Initialize().ok()) {
    state.SkipWithError("initialize failed");
    return;
  }
  // The arguments are built once and cloned for each call, so the object stays intact for the next
  // iteration.
  json::Value args = json::Value::MakeObject();
  args.Set("instanceId", "c0");
  double own_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    tervak::base::Result<json::Value> reply = client.CallTool("get_plugin_json", args.Clone());
    const double wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const json::Value* result = reply.ok() ? reply->Find("result") : nullptr;
    const json::Value* sc = result ? result->Find("structuredContent") : nullptr;
    if (sc == nullptr) {
      state.SkipWithError("get_plugin_json failed");
      break;
    }
    // Taking away the bridge time leaves the server, the pipe lines both ways and the client's
    // parse of the reply.
    own_ms += wall - *sc->Find("timings")->Find("bridgeRoundTripMs")->ToDouble();
  }
  state.counters["server_and_client_ms"] = own_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GetPluginJSON1MiBThroughServer)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(30)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// A valid Cordane document of `sections` Sections whose progressions hold
// `chords` chords each.
std::string ValidDocument(int sections, int chords) {
  std::string progression;
  const char* cycle[4] = {"C", "G", "Am", "F"};
  // The chords cycle C, G, Am, F; e.g. chords = 6 gives "C G Am F C G".
  for (int i = 0; i < chords; ++i) progression += std::string(i ? " " : "") + cycle[i % 4];
  std::string s = R"({"activeSectionIndex":0,"sectionPlaybackMode":"loopSection","sections":[)";
  for (int i = 0; i < sections; ++i) {
    if (i > 0) s += ',';
    std::string section = kSection;
    section.replace(section.find("%d"), 2, std::to_string(i));
    // 25 is the length of the progression kSection holds, so the whole of it is swapped for the
    // built one.
    section.replace(section.find("C G Am F Dm7 G7 Cmaj7 Am7"), 25, progression);
    s += section;
  }
  return s + "]}";
}

// Patches of a cached, validated document (32 Sections of range(0)
// chords): every call after the first read is answered from the cache and
// sends its set_json only.
void BM_PatchCached(benchmark::State& state) {
  Live live;
  const std::string document = ValidDocument(32, static_cast<int>(state.range(0)));
  state.counters["document_bytes"] = static_cast<double>(document.size());
  if (!live.Start(1, document, std::chrono::microseconds(50), /*validate=*/true)) {
    state.SkipWithError("fake plugin did not start");
    return;
  }
  mcp::CallToolRequest request;
  server::GetPluginJSONInput get{.instance_id = "c0", .format = ""};
  // This first read fills the snapshot cache and yields the revision that the first patch must
  // expect.
  mcp::CallToolResult first =
      server::GetPluginJSONTool(Context::Background(), request, live.services, get).ToResult();
  if (first.is_error) {
    state.SkipWithError("first read failed");
    return;
  }
  int64_t revision = *first.structured_content->Find("revision")->ToInt64();
  // Counted before the loop, so the per-patch plugin requests leave out the first read.
  const size_t sent_before = live.plugins[0]->Requests().size();
  int64_t requests = 0, hits = 0, calls = 0;
  // Alternating values make each patch differ from the current one: with 4 chords the document
  // starts at "C G Am F", call 0 sets "F G C Am", call 1 sets it back.
  const char* progressions[2] = {"F G C Am", "C G Am F"};
  for (auto _ : state) {
    server::PatchPluginJSONInput in;
    in.instance_id = "c0";
    // Carries the revision of the previous reply, taken from each reply below, so every patch
    // expects the document the last one left.
    in.expected_revision = revision;
    in.replacements.push_back({"/sections/0/progression", json::Value(progressions[calls % 2])});
    mcp::CallToolResult r =
        server::PatchPluginJSONTool(Context::Background(), request, live.services, std::move(in))
            .ToResult();
    if (r.is_error) {
      // The first content item's text is used as the skip message when the tool gave one.
      state.SkipWithError(r.content.empty() ? "patch failed" : r.content[0].text.c_str());
      break;
    }
    const json::Value& out = *r.structured_content;
    revision = *out.Find("revision")->ToInt64();
    requests += *out.Find("timings")->Find("bridgeRequests")->ToInt64();
    hits += *out.Find("timings")->Find("snapshotCacheHits")->ToInt64();
    ++calls;
  }
  // Each ratio is per completed patch, summed from the timings every reply reports.
  state.counters["bridge_requests_per_patch"] =
      static_cast<double>(requests) / static_cast<double>(calls);
  state.counters["cache_hits_per_patch"] = static_cast<double>(hits) / static_cast<double>(calls);
  state.counters["plugin_requests_per_patch"] =
      static_cast<double>(live.plugins[0]->Requests().size() - sent_before) /
      static_cast<double>(calls);
}
// Progressions of 4 and of 256 chords, to show whether the document's size changes the requests a
// patch sends.
BENCHMARK(BM_PatchCached)
    ->Arg(4)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(30);

// 16 calls at once against 4 instances; poll_us is the client's response
// poll (20000 is the default).
void BM_ConcurrentGets(benchmark::State& state) {
  Live live;
  // range(0) is only the bridge client's response poll in microseconds; the plugins keep their own
  // 20 µs.
  if (!live.Start(4, Document(16 << 10), std::chrono::microseconds(state.range(0)))) {
    state.SkipWithError("fake plugins did not start");
    return;
  }
  mcp::CallToolRequest request;
  // Atomic because the 16 call threads may bump it at once.
  std::atomic<int> failures = 0;
  for (auto _ : state) {
    std::vector<std::thread> calls;
    for (int i = 0; i < 16; ++i) {
      // i is captured by value and i % 4 picks the instance, so each of the four instances gets
      // four of the calls.
      calls.emplace_back([&, i] {
        server::GetPluginJSONInput in{.instance_id = "c" + std::to_string(i % 4), .format = ""};
        mcp::CallToolResult r =
            server::GetPluginJSONTool(Context::Background(), request, live.services, in).ToResult();
        if (r.is_error) ++failures;
      });
    }
    // All 16 are joined inside the iteration, so each timed iteration is one whole batch.
    for (std::thread& t : calls) t.join();
  }
  if (failures > 0) state.SkipWithError("a call failed");
  // 16 calls per iteration, so the items rate reads as calls per second.
  state.SetItemsProcessed(state.iterations() * 16);
}
// Runs with the default 20000 µs poll and with 50 µs.
BENCHMARK(BM_ConcurrentGets)
    ->Arg(20000)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
