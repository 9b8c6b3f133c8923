// Feeds arbitrary bytes, after an initialize line, through the standard
// input framing into the server `serve` builds (every tool, real services
// over a temporary application-data folder, no live plugin): whatever the
// tool arguments hold, each call must end in a reply, never a crash.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "bridge/bridge.h"
#include "cmd/run.h"
#include "mcp/line_reader.h"
#include "mcp/server.h"
#include "mcp/transport.h"
#include "platform/base_directory.h"
#include "platform/env.h"
#include "projects/registry.h"
#include "server/server.h"
#include "string_source.h"

namespace {

using namespace tervak;

// Larger inputs only repeat what smaller ones reach; a 5 MiB line is the
// serve benchmark's business.
constexpr size_t kMaxInput = 1 << 20;

constexpr std::string_view kPreamble =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"fuzz","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

class Discard final : public mcp::WriteCloser {
 public:
  base::Status Write(std::string_view) override { return base::Ok(); }
  base::Status Close() override { return base::Ok(); }
};

// One server for the whole run, as `serve` builds it, over a folder that
// holds no plugin instance. The staging folder exists, so staged input is
// on.
mcp::Server& TheServer() {
  static mcp::Server* server = [] {
    static char dir[] = "/tmp/toolcall-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    setenv("TERVAK_MCP_APP_DATA", dir, 1);
    base::Result<std::string> base = platform::DefaultBaseDirectory(platform::Env::Default());
    if (!base.ok()) std::abort();
    server::Services services;
    services.adapter_registry =
        std::make_shared<const projects::AdapterRegistry>(projects::NewAdapterRegistry());
    services.bridge = std::make_shared<const bridge::Client>(platform::Env::Default(), *base);
    const std::string staging = server::StagingDirectory(*base);
    std::error_code ec;
    std::filesystem::create_directories(staging, ec);
    if (!ec) services.staging_directory = staging;
    return server::New(cmd::kVersion, services).release();
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string input(kPreamble);
  input.append(reinterpret_cast<const char*>(data), size);

  fuzz::StringSource source(input);
  mcp::LimitedLineReadCloser framer(mcp::BufferedReader(&source), &source, mcp::kMaximumLineBytes);
  Discard out;
  (void)TheServer().Run(base::Context::Background(), &framer, &out);
  return 0;
}
