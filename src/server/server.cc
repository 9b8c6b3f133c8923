/*
 * Assembles the MCP server from its identity, its instructions, the tool registrations and two
 * middlewares. First it fills missing services with defaults. Then it points the services at the
 * new server's executor, and only after that registers the tools, each of which keeps its own copy
 * of the services. The annotation sets are function-local statics because ToolInfo holds them by
 * reference.
 */
#include "server/server.h"

#include "platform/path.h"
#include "server/snapshot_cache.h"

namespace tervak::server {

// Returned by reference to one static object; ToolInfo and each tool spec refer to it for the life
// of the server.
const mcp::ToolAnnotations& ReadOnlyToolAnnotations() {
  static const mcp::ToolAnnotations a{.read_only_hint = true,
                                      .destructive_hint = false,
                                      .idempotent_hint = true,
                                      .open_world_hint = false};
  return a;
}

const mcp::ToolAnnotations& DestructiveToolAnnotations() {
  static const mcp::ToolAnnotations a{.read_only_hint = false,
                                      .destructive_hint = true,
                                      .idempotent_hint = false,
                                      .open_world_hint = false};
  return a;
}

const mcp::ToolAnnotations& AdditiveToolAnnotations() {
  static const mcp::ToolAnnotations a{.read_only_hint = false,
                                      .destructive_hint = false,
                                      .idempotent_hint = false,
                                      .open_world_hint = false};
  return a;
}

std::string StagingDirectory(std::string_view base) {
  // The tests show that a base with a trailing slash still gives a single separator before TERVAK.
  return platform::JoinPath(base, "TERVAK/MCP/staging");
}

std::unique_ptr<mcp::Server> New(std::string_view version, Services services, std::string website) {
  // Defaults are filled in here, before any copy is taken, so every registered handler sees the
  // same cache and registry.
  if (services.env == nullptr) services.env = &platform::Env::Default();
  if (!services.snapshots) services.snapshots = std::make_shared<SnapshotCache>();
  if (!services.adapter_registry) {
    services.adapter_registry =
        std::make_shared<const projects::AdapterRegistry>(projects::NewAdapterRegistry());
  }
  auto server = std::make_unique<mcp::Server>(
      mcp::Implementation{.name = std::string(kServerName),
                          .version = std::string(version),
                          .website_url = std::move(website)},
      mcp::ServerOptions{.instructions = std::string(Instructions())});
  // This must come before RegisterTools. Each registration copies `services`, so setting the
  // executor afterwards would leave every handler's copy with a null executor.
  services.executor = &server->executor();
  RegisterTools(*server, services);
  // The hint middleware is always added. The activation middleware is added after it, and only for
  // a non-empty function, so a server without an integration identity never records.
  server->AddReceivingMiddleware(AppendAgentRecoveryHint());
  if (services.activation) {
    server->AddReceivingMiddleware(RecordNativeActivation(services.activation));
  }
  return server;
}

}  // namespace tervak::server
