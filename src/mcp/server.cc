/*
 * Keeps a Server's tool registry, middleware list and optional precomputed tools text, and hands
 * each connection to a Session built for that one Run. Tools live in a vector in registration
 * order, which ListedToolsText and Tools both follow. The executor is made once from the options
 * and lives as long as the server.
 */
#include "mcp/server.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/executor.h"
#include "json/value.h"
#include "json/writer.h"
#include "mcp/protocol.h"
#include "mcp/session.h"

namespace tervak::mcp {
namespace {

using json::Value;

}  // namespace

// ---------------------------------------------------------------------------
// Server.

Server::Server(Implementation implementation, ServerOptions options)
    : implementation_(std::move(implementation)),
      options_(std::move(options)),
      executor_(std::make_unique<base::Executor>(options_.max_concurrent_calls)) {}

// Linear scan by name: a repeated name overwrites its entry in place. Registering a, b and then a
// again lists the new a, then b.
void Server::AddTool(Tool tool, ToolHandler handler) {
  for (Registered& r : tools_) {
    if (r.tool.name == tool.name) {
      r = Registered{std::move(tool), std::move(handler)};
      return;
    }
  }
  tools_.push_back(Registered{std::move(tool), std::move(handler)});
}

void Server::AddReceivingMiddleware(Middleware middleware) {
  middleware_.push_back(std::move(middleware));
}

base::Result<std::string> Server::ListedToolsText() const {
  Value tools = Value::MakeArray();
  // Each tool is converted in vector order, so the text follows the same order that tools/list
  // shows.
  for (const Registered& r : tools_) tools.Push(ToJSON(r.tool));
  return json::Write(tools);
}

void Server::UseListedToolsText(std::string text) { listed_tools_text_ = std::move(text); }

std::vector<Tool> Server::Tools() const {
  std::vector<Tool> out;
  out.reserve(tools_.size());
  // Each tool is cloned into the returned vector; the registry itself is left as it is.
  for (const Registered& r : tools_) out.push_back(r.tool.Clone());
  return out;
}

base::Status Server::Run(const base::Context& ctx, MessageReader* in, WriteCloser* out) {
  // The session lives on this stack frame, so all per-connection state ends when Run returns.
  Session session(*this, in, out);
  return session.Serve(ctx);
}

}  // namespace tervak::mcp
