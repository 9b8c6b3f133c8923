// MCP server speed, side by side with a minimal server on the official
// TypeScript SDK that registers the same number of tools:
//   - Startup: from process start to the answer to tools/list (after
//     initialize), for `tervak-mcp serve`, for a server on our library with
//     26 tools, and for the node server with the same counts;
//   - RoundTrip: one trivial tools/call over a pipe to a running server;
//   - InProcess: the same call through our layer without a process, over
//     in-process pipes.
// The closing lines print the node/ours ratios.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "json/reader.h"
#include "json/value.h"
#include "mcp/scripted_client_testing.h"
#include "mcp/server.h"
#include "mcp/tool.h"

namespace {

using namespace tervak;

using bench::Child;

// The initialize request uses id 0. Startup writes it without waiting for the answer, and its read
// loop later skips that id 0 reply because it only looks for id 1.
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
// A notification with no id, so the server sends nothing back. No caller ever reads after writing
// it.
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
// Id 1 is the marker that Startup's read loop searches for as "\"id\":1" to know that tools/list
// was answered.
const std::string kList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

// Creates one temporary folder on the first call and returns the same path on every later call,
// through a function-local static. If mkdtemp fails, /tmp itself is used. The folder is not
// removed here.
std::string AppData() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/tervak-mcp-bench-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  return dir;
}

// argv and env as handed to Child::Start. Each env entry is a "NAME=value" string.
struct ServerKind {
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

// Every start of serve gets TERVAK_MCP_APP_DATA set to the single AppData folder, so all runs
// share it.
ServerKind TervakServe() {
  return {{TERVAK_MCP_BIN, "serve"}, {"TERVAK_MCP_APP_DATA=" + AppData()}};
}
// The server built on our library takes its tool count through --tools and gets no extra
// environment.
ServerKind OursWith(int tools) {
  return {{TERVAK_E2E_SERVER, "--tools", std::to_string(tools)}, {}};
}
// The node script takes the tool count as its only argument.
ServerKind NodeWith(int tools) { return {{"node", TERVAK_NODE_SERVER, std::to_string(tools)}, {}}; }

// Checked once and cached. The SDK's package.json must exist in node_modules two levels above the
// script (for a script at /a/b/s.js, that is /a/node_modules/...), and `node --version` must exit
// with status 0.
bool NodeAvailable() {
  static const bool ok = [] {
    std::filesystem::path script(TERVAK_NODE_SERVER);
    std::filesystem::path sdk = script.parent_path().parent_path() / "node_modules" /
                                "@modelcontextprotocol" / "sdk" / "package.json";
    return std::filesystem::exists(sdk) && system("node --version >/dev/null 2>&1") == 0;
  }();
  return ok;
}

// How many tools `tervak-mcp serve` lists now.
int ServeToolCount() {
  // Runs serve once, does the handshake and counts result.tools in the tools/list answer. It
  // returns 0 if the process cannot start, the line does not parse, or there is no result. It
  // reads the initialize reply before going on, so the next line read is the list answer.
  static const int count = [] {
    ServerKind k = TervakServe();
    std::unique_ptr<Child> c = Child::Start(k.argv, k.env);
    if (!c) return 0;
    c->WriteLine(kInitialize);
    c->ReadLine();
    c->WriteLine(kInitialized);
    c->WriteLine(kList);
    base::Result<json::Value> v = json::Parse(c->ReadLine());
    if (!v.ok() || !v->is_object() || !v->Find("result")) return 0;
    return static_cast<int>(v->Find("result")->Find("tools")->items().size());
  }();
  return count;
}

// Each iteration times the span from spawning the process to reading the id 1 line. The three
// messages are written back to back, without waiting for any reply.
void Startup(benchmark::State& state, const ServerKind& kind, bool needs_node) {
  if (needs_node && !NodeAvailable()) {
    state.SkipWithError("node or the npm packages of tests/e2e are missing");
    return;
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::unique_ptr<Child> c = Child::Start(kind.argv, kind.env);
    if (!c) {
      state.SkipWithError("cannot start the server");
      return;
    }
    c->WriteLine(kInitialize);
    c->WriteLine(kInitialized);
    c->WriteLine(kList);
    std::string line;
    // Reads lines until one contains "\"id\":1" or an empty line signals the end of output.
    // Example: the id 0 initialize reply is read and skipped, then the tools/list reply ends the
    // loop.
    while (!(line = c->ReadLine()).empty() && line.find("\"id\":1") == std::string::npos) {
    }
    auto end = std::chrono::steady_clock::now();
    // The output ended before the id 1 answer, so the iteration is skipped instead of recorded.
    if (line.empty()) {
      state.SkipWithError("the server ended before answering tools/list");
      return;
    }
    // With UseManualTime, only this span counts, given in seconds.
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}

// One server is started and initialized outside the timed loop. Each iteration is a single
// tools/call write followed by one read of its reply.
void RoundTrip(benchmark::State& state, const ServerKind& kind, bool needs_node) {
  if (needs_node && !NodeAvailable()) {
    state.SkipWithError("node or the npm packages of tests/e2e are missing");
    return;
  }
  std::unique_ptr<Child> c = Child::Start(kind.argv, kind.env);
  if (!c) {
    state.SkipWithError("cannot start the server");
    return;
  }
  c->WriteLine(kInitialize);
  c->ReadLine();
  c->WriteLine(kInitialized);
  // The pre-increment makes the first call id 11, so call ids stay unique and apart from the
  // initialize id 0.
  int64_t id = 10;
  for (auto _ : state) {
    c->WriteLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                 R"(,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})");
    std::string line = c->ReadLine();
    if (line.empty()) {
      state.SkipWithError("the server ended");
      return;
    }
    // Keeps the reply alive so the read is not optimized away.
    benchmark::DoNotOptimize(line);
  }
}

// The echo tool's arguments. McpFields binds the single required field "text" to EchoInput::text.
struct EchoInput {
  std::string text;
};
std::vector<mcp::FieldSpec<EchoInput>> McpFields(const EchoInput*) {
  return {mcp::Field("text", &EchoInput::text, "text to echo back", mcp::kRequired)};
}

// The same echo call as RoundTrip, but sent through ScriptedClient straight into a Server object,
// with no child process. The tool returns an ordered object {"text": in.text}. The statuses of
// Initialize and SendLine are discarded.
void InProcess(benchmark::State& state) {
  mcp::Server server(mcp::Implementation{.name = "bench", .version = "1"});
  mcp::AddTool<EchoInput>(server, {.name = "echo", .output_schema = mcp::ObjectSchema()},
                          [](const base::Context&, const mcp::CallToolRequest&,
                             const EchoInput& in) -> mcp::ToolReturn<json::Value> {
                            json::Value v = json::Value::MakeOrderedObject();
                            v.Append("text", in.text);
                            return v;
                          });
  mcp::ScriptedClient client(&server);
  (void)client.Initialize();
  int64_t id = 10;
  for (auto _ : state) {
    (void)client.SendLine(
        R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
        R"(,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})");
    base::Result<std::string> line = client.ReadLine();
    benchmark::DoNotOptimize(line);
  }
}

// Keeps each run's mean time so the closing lines can compare them.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Stores the adjusted real time of each error-free iteration run under its full name, then
  // prints as usual. The values are in each run's display unit: ms for Startup, µs for RoundTrip.
  // Each compared pair shares one unit.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) {
        seconds_[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Prints node divided by ours. Nothing is printed if either name is absent (for example skipped,
  // errored or filtered out) or ours is not positive. Example: node 120.0, ours 8.0 gives 15.0x.
  void Ratio(const std::string& what, const std::string& ours, const std::string& node) {
    auto a = seconds_.find(ours), b = seconds_.find(node);
    if (a == seconds_.end() || b == seconds_.end() || a->second <= 0) return;
    std::printf("%s: node %.3f / ours %.3f = %.1fx\n", what.c_str(), b->second, a->second,
                b->second / a->second);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a child that has exited fails instead of ending the whole
  // benchmark.
  signal(SIGPIPE, SIG_IGN);
  // The count must be known before registration because the names embed it. std::max turns a
  // failed count of 0 into 1. Example: 26 tools gives "Startup/tervak_serve_26_tools".
  const int serve_tools = std::max(1, ServeToolCount());
  const std::string n = std::to_string(serve_tools);
  benchmark::RegisterBenchmark(("Startup/tervak_serve_" + n + "_tools").c_str(),
                               [](benchmark::State& s) { Startup(s, TervakServe(), false); })
      ->UseManualTime()
      ->Iterations(40)
      ->Unit(benchmark::kMillisecond);
  // serve_tools is captured by value because the lambda runs after main has registered everything.
  benchmark::RegisterBenchmark(
      ("Startup/node_sdk_" + n + "_tools").c_str(),
      [serve_tools](benchmark::State& s) { Startup(s, NodeWith(serve_tools), true); })
      ->UseManualTime()
      ->Iterations(15)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Startup/ours_26_tools",
                               [](benchmark::State& s) { Startup(s, OursWith(26), false); })
      ->UseManualTime()
      ->Iterations(40)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Startup/node_sdk_26_tools",
                               [](benchmark::State& s) { Startup(s, NodeWith(26), true); })
      ->UseManualTime()
      ->Iterations(15)
      ->Unit(benchmark::kMillisecond);
  // RoundTrip uses automatic timing and automatic iteration counts.
  benchmark::RegisterBenchmark("RoundTrip/ours_26_tools", [](benchmark::State& s) {
    RoundTrip(s, OursWith(26), false);
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("RoundTrip/node_sdk_26_tools", [](benchmark::State& s) {
    RoundTrip(s, NodeWith(26), true);
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("InProcess/echo_call", InProcess)->Unit(benchmark::kMicrosecond);

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // These strings must match the full names the library builds, including the
  // "/iterations:N/manual_time" suffixes added by Iterations and UseManualTime. RoundTrip names
  // carry no suffix. Changing an iteration count above means changing the string here too.
  reporter.Ratio("startup, serve", "Startup/tervak_serve_" + n + "_tools/iterations:40/manual_time",
                 "Startup/node_sdk_" + n + "_tools/iterations:15/manual_time");
  reporter.Ratio("startup, 26 tools", "Startup/ours_26_tools/iterations:40/manual_time",
                 "Startup/node_sdk_26_tools/iterations:15/manual_time");
  reporter.Ratio("tool call round trip, 26 tools", "RoundTrip/ours_26_tools",
                 "RoundTrip/node_sdk_26_tools");
  benchmark::Shutdown();
  return 0;
}
