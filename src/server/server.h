// server: the one MCP server of `serve`: its identity and instructions,
// the record of services every tool handler holds, the three annotation
// sets, the tool registrations, and the recovery-hint and activation
// middleware.
//
// Adding a tool (the handler pattern):
//
//   1. Declare its input record with McpFields (mcp/schema.h) and its
//      output record with a ToJSON(const Out&) -> json::Value, or use
//      json::Value as the output.
//   2. Write the handler as a plain function
//
//        mcp::ToolReturn<Out> GetThing(const base::Context& ctx,
//                                      const mcp::CallToolRequest& request,
//                                      const Services& services,
//                                      GetThingInput input);
//
//      It takes its input by value and moves documents out of it rather
//      than copying them. It checks its inputs before any work (returning the error at once),
//      does the work with the services, shapes the output, and returns the
//      output or the work's error (the output is then ignored). It never
//      builds the MCP result itself, except to hand back unchanged a result
//      that asks for input (a confirmation form). It may run for several
//      calls at once and must not change the services.
//   3. Register it in RegisterTools (server/tools.cc), in catalogue order:
//
//        RegisterTool<GetThingInput>(server, services,
//                                    {"get_thing", "Get a thing", "...",
//                                     ReadOnlyToolAnnotations()},
//                                    &GetThing);
//
//      The registration sets the output schema to {"type": "object"} and
//      binds the handler to a copy of the services.
#ifndef TERVAK_SERVER_SERVER_H_
#define TERVAK_SERVER_SERVER_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/executor.h"
#include "base/result.h"
#include "bridge/bridge.h"
#include "mcp/protocol.h"
#include "mcp/schema.h"
#include "mcp/server.h"
#include "mcp/tool.h"
#include "platform/env.h"
#include "projectlibrary/store.h"
#include "projects/registry.h"

namespace tervak::server {

// The server's name in its identity.
inline constexpr std::string_view kServerName = "tervak-mcp";
// The maker's MCP web page shown in the identity; a setting of New.
inline constexpr std::string_view kDefaultWebsite = "https://tervak.example/mcp";

// Records the activation receipt of a native AI-client integration. It may
// run for several calls at once.
using ActivationFunc = std::function<base::Status()>;

// Uses up a matching one-time approval record: (true) go on, (false) none.
using ApprovalConsumer = std::function<base::Result<bool>(std::string_view digest)>;

struct ProtectedOperation;  // server/confirmation.h

// Records that a person is asked to confirm `op`, whose operation digest is
// `digest`, so that `approve` can show what the digest stands for.
using ConfirmationRecorder =
    std::function<base::Status(std::string_view digest, const ProtectedOperation& op)>;

class SnapshotCache;  // server/snapshot_cache.h

// The services every tool handler holds, by value: each store is one
// pointer, so nothing is copied per call. Nothing in it changes after New.
struct Services {
  // The machine; New sets Env::Default() when none is given.
  platform::Env* env = nullptr;
  // The executor tool calls run on (the MCP server's, set by New), for
  // stores that hand it work or give their slot up while they wait.
  base::Executor* executor = nullptr;
  // The documents the live instances last reported, shared by every call;
  // New makes one when none is given.
  std::shared_ptr<SnapshotCache> snapshots;
  // The live plugin bridge; safe for concurrent use.
  std::shared_ptr<const bridge::Service> bridge;
  // The product registry; New makes one when none is given.
  std::shared_ptr<const projects::AdapterRegistry> adapter_registry;
  // Out-of-band approvals of protected operations; safe for concurrent
  // use. Empty when there is no approval store.
  ApprovalConsumer approvals;
  // Keeps each confirmation the server asks for beside the approvals; safe
  // for concurrent use. Empty records nothing.
  ConfirmationRecorder confirmations_asked;
  // The Project Library store behind the project tools; safe for
  // concurrent use. Null makes those tools fail with
  // PROJECT_LIBRARY_UNAVAILABLE.
  std::shared_ptr<const projectlibrary::Service> project_library;
  // Records the activation receipt; empty when serving without an
  // integration identity.
  ActivationFunc activation;
  // The staging folder for staged file input; empty disables it.
  std::string staging_directory;
};

// The machine of `services`: its Env, or the real one when a test built the
// record without New.
inline platform::Env& EnvOf(const Services& services) {
  return services.env != nullptr ? *services.env : platform::Env::Default();
}

// The three annotation sets every tool uses one of.
const mcp::ToolAnnotations& ReadOnlyToolAnnotations();     // read-only, idempotent
const mcp::ToolAnnotations& DestructiveToolAnnotations();  // may replace or delete
const mcp::ToolAnnotations& AdditiveToolAnnotations();     // adds, never destroys

// The instructions shown to the AI client on connection.
std::string_view Instructions();

// <base>/TERVAK/MCP/staging: where staged file input lives.
std::string StagingDirectory(std::string_view base);

// Builds the server: identity (kServerName, `version`, `website`), the
// instructions, every tool registration bound to a copy of `services`
// (with Env::Default(), a snapshot cache and a registry when none is
// given), the recovery-hint middleware,
// and, only when `services.activation` is set, the activation middleware
// around it.
std::unique_ptr<mcp::Server> New(std::string_view version, Services services,
                                 std::string website = std::string(kDefaultWebsite));

// What a tool registration gives besides its input record and handler.
struct ToolInfo {
  std::string name;
  std::string title;
  std::string description;
  const mcp::ToolAnnotations& annotations;
  bool quick = false;  // mcp::Tool::quick
};

// A tool handler of the handler pattern above.
template <class In, class Out>
using ToolFunc = mcp::ToolReturn<Out> (*)(const base::Context&, const mcp::CallToolRequest&,
                                          const Services&, In);

// Registers one tool with the output schema {"type": "object"}, its
// handler bound to a copy of `services`.
template <mcp::Record In, class Out>
void RegisterTool(mcp::Server& server, const Services& services, ToolInfo info,
                  ToolFunc<In, Out> handler) {
  mcp::AddTool<In>(
      server,
      mcp::ToolSpec{.name = std::move(info.name),
                    .title = std::move(info.title),
                    .description = std::move(info.description),
                    .annotations = info.annotations,
                    .output_schema = mcp::ObjectSchema(),
                    .quick = info.quick},
      [services, handler](const base::Context& ctx, const mcp::CallToolRequest& request, In in)
          -> mcp::ToolReturn<Out> { return handler(ctx, request, services, std::move(in)); });
}

// Registers the tools of the catalogue in order (server/tools.cc).
void RegisterTools(mcp::Server& server, const Services& services);

// ---------------------------------------------------------------------------
// Middleware (server/middleware.cc).

// Appends "Recovery: " and the hint as a second text to a failed tool
// result whose handler error carries a code of the hint table.
mcp::Middleware AppendAgentRecoveryHint();

// After a tool call that succeeded, is not marked as an error and asks for
// no input, calls `activation`; when that fails, the request fails with
// "record native activation: %w" in place of its result. Other requests
// never record.
mcp::Middleware RecordNativeActivation(ActivationFunc activation);

}  // namespace tervak::server

#endif  // TERVAK_SERVER_SERVER_H_
