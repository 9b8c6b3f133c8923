// What activation recording adds to a tool call. One trivial tools/call over
// in-process pipes, the activation middleware in front of it:
//   - Call/off: no recording (serve without an integration identity);
//   - Call/on/tmpfs and Call/on/disk: a receipt after every call, the
//     executable's hash kept between calls, the receipt on a memory file
//     system (what the recording itself costs) and on the disk (plus the
//     atomic writer's flushes);
//   - Record/kept/tmpfs: one receipt alone, the hash kept, on a memory file
//     system: the recording's own cost without the pipes' noise;
//   - Record/rehash: one receipt hashing the executable afresh, as every
//     call would without the kept hash.
// The executable hashed is the built tervak-mcp.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "clientsetup/activation.h"
#include "json/value.h"
#include "mcp/scripted_client_testing.h"
#include "mcp/server.h"
#include "mcp/tool.h"
#include "platform/env.h"
#include "server/server.h"

namespace {

using namespace tervak;

struct EchoInput {
  std::string text;
};
std::vector<mcp::FieldSpec<EchoInput>> McpFields(const EchoInput*) {
  return {mcp::Field("text", &EchoInput::text, "text to echo back", mcp::kRequired)};
}

// A fresh integration root on `base`, removed at the end.
class Root {
 public:
  explicit Root(const std::string& base) {
    std::string tmpl = base + "/tervak-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    setenv("TERVAK_MCP_INTEGRATION_ROOT", path_.c_str(), 1);
  }
  ~Root() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

void Call(benchmark::State& state, bool record, const std::string& base) {
  Root root(base);
  if (!root.ok()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  clientsetup::ActivationRecorder recorder(platform::Env::Default(), "openai-native",
                                           std::string(32, 'a'), std::string(64, 'b'), "1.0.11",
                                           TERVAK_MCP_BIN);
  mcp::Server server(mcp::Implementation{.name = "bench", .version = "1"});
  mcp::AddTool<EchoInput>(server, {.name = "echo", .output_schema = mcp::ObjectSchema()},
                          [](const base::Context&, const mcp::CallToolRequest&,
                             const EchoInput& in) -> mcp::ToolReturn<json::Value> {
                            json::Value v = json::Value::MakeOrderedObject();
                            v.Append("text", in.text);
                            return v;
                          });
  if (record) {
    server.AddReceivingMiddleware(
        server::RecordNativeActivation([&recorder] { return recorder.Record(); }));
  }
  mcp::ScriptedClient client(&server);
  (void)client.Initialize();
  int64_t id = 10;
  for (auto _ : state) {
    (void)client.SendLine(
        R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
        R"(,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})");
    base::Result<std::string> line = client.ReadLine();
    if (!line.ok() || line->find("\"error\"") != std::string::npos) {
      state.SkipWithError("the call failed");
      break;
    }
    benchmark::DoNotOptimize(line);
  }
}

const std::string kMemory = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";

void Kept(benchmark::State& state) {
  Root root(kMemory);
  clientsetup::ActivationRecorder recorder(platform::Env::Default(), "openai-native",
                                           std::string(32, 'a'), std::string(64, 'b'), "1.0.11",
                                           TERVAK_MCP_BIN);
  for (auto _ : state) {
    base::Status st = recorder.Record();
    if (!st.ok()) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
  }
}

void Rehash(benchmark::State& state) {
  Root root("/tmp");
  for (auto _ : state) {
    base::Status st = clientsetup::RecordActivation(platform::Env::Default(), "openai-native",
                                                    std::string(32, 'a'), std::string(64, 'b'),
                                                    "1.0.11", TERVAK_MCP_BIN);
    if (!st.ok()) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
  }
  state.counters["executable_bytes"] =
      static_cast<double>(std::filesystem::file_size(TERVAK_MCP_BIN));
}

BENCHMARK_CAPTURE(Call, off, false, std::string("/tmp"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Call, on / tmpfs, true, kMemory)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Call, on / disk, true, std::string("/tmp"))->Unit(benchmark::kMicrosecond);
BENCHMARK(Kept)->Name("Record/kept/tmpfs")->Unit(benchmark::kMicrosecond);
BENCHMARK(Rehash)->Name("Record/rehash")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
