/*
 * Routes each request by method name to initialize, tools/list, server/discover, ping or
 * tools/call, and answers anything else with Method not found. Initialize settles the legacy
 * protocol version and stores the client's capabilities and info under state_mu_. tools/list sends
 * the pre-rendered tools_text_, and CallTool finds a tool by name through tool_index_, checks the
 * arguments against its input schema, then runs its handler. Each Response carries either a JSON
 * result Value or a CallToolResult.
 */
#include <algorithm>
#include <exception>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "mcp/protocol.h"
#include "mcp/schema.h"
#include "mcp/server.h"
#include "mcp/session.h"

namespace tervak::mcp {
namespace {

using json::Value;

using internal::Contains;
using internal::VersionList;

Value ToolsCapability() {
  // Builds the capability object {"tools":{}}, which both initialize and server/discover report.
  Value caps = Value::MakeOrderedObject();
  caps.Append("tools", Value::MakeOrderedObject());
  return caps;
}

}  // namespace

namespace internal {

bool Contains(const std::string_view* begin, const std::string_view* end, std::string_view v) {
  // A linear search over a range of version strings.
  return std::find(begin, end, v) != end;
}

Value VersionList(const std::string_view* begin, const std::string_view* end) {
  // Copies the versions into a JSON array, in their table order.
  Value list = Value::MakeArray();
  for (const std::string_view* v = begin; v != end; ++v) list.Push(std::string(*v));
  return list;
}

}  // namespace internal

// ---------------------------------------------------------------------------
// Methods.

base::Result<Response> Session::Dispatch(const base::Context& ctx, const Request& req) {
  // tools/call goes to CallTool only when parsing produced req.call. Without it, no later test
  // matches, so the request ends at Method not found.
  if (req.method == "tools/call" && req.call != nullptr) return CallTool(ctx, req);
  if (req.method == "initialize") return Initialize(req);
  if (req.method == "tools/list") return ListTools(req);
  if (req.method == "server/discover") return Discover();
  if (req.method == "ping") return Response{Value::MakeOrderedObject(), {}};
  return RPCError(kMethodNotFound, "Method not found");
}

base::Result<Response> Session::Initialize(const Request& req) {
  // Find is only safe on an object, so non-object params are treated as having no protocolVersion.
  const Value* requested = req.params.is_object() ? req.params.Find("protocolVersion") : nullptr;
  if (requested == nullptr || !requested->is_string()) {
    return RPCError(kInvalidParams, "Invalid params: protocolVersion must be a string");
  }
  const Value* caps = req.params.Find("capabilities");
  if (caps != nullptr && !caps->is_null() && !caps->is_object()) {
    return RPCError(kInvalidParams, "Invalid params: capabilities must be an object");
  }
  // An unsupported requested version is not an error: the reply offers kLatestLegacyVersion
  // instead. A known legacy version is echoed back.
  std::string version(kLatestLegacyVersion);
  if (Contains(std::begin(kLegacyVersions), std::end(kLegacyVersions), requested->as_string())) {
    version = requested->as_string();
  }
  {
    // The version, capabilities and client info are written together under state_mu_.
    std::lock_guard<std::mutex> lock(state_mu_);
    legacy_version_ = version;
    // Missing or null capabilities are stored as an empty object, so later readers always find an
    // object.
    legacy_capabilities_ =
        caps != nullptr && caps->is_object() ? caps->Clone() : Value::MakeObject();
    const Value* info = req.params.Find("clientInfo");
    client_info_ = info != nullptr ? info->Clone() : Value();
  }
  Value result = Value::MakeOrderedObject();
  result.Append("protocolVersion", version);
  result.Append("capabilities", ToolsCapability());
  result.Append("serverInfo", server_info_.Clone());
  // The instructions key is only added when options set non-empty instructions.
  if (!server_.options_.instructions.empty()) {
    result.Append("instructions", server_.options_.instructions);
  }
  return Response{std::move(result), {}};
}

base::Result<Response> Session::ListTools(const Request& req) {
  if (req.params.is_object()) {
    // Any non-null cursor is rejected. A null or absent cursor asks for the first and only page.
    if (const Value* cursor = req.params.Find("cursor"); cursor != nullptr && !cursor->is_null()) {
      // The whole list fits one page, so no cursor was ever handed out.
      return RPCError(kInvalidParams, "Invalid params: unknown cursor");
    }
  }
  Value result = Value::MakeOrderedObject();
  // tools_text_ holds the result of rendering the tool list, and a rendering error is returned as
  // this request's error.
  if (!tools_text_.ok()) return tools_text_.error();
  // Raw inserts the already-serialized tools text instead of rebuilding it for each request.
  result.Append("tools", Value::Raw(*tools_text_));
  // Only modern-era peers get the caching hints ttlMs and cacheScope.
  if (req.peer.era == Era::kModern) {
    result.Append("ttlMs", server_.options_.list_ttl_ms);
    result.Append("cacheScope", "public");
  }
  return Response{std::move(result), {}};
}

base::Result<Response> Session::Discover() {
  Value result = Value::MakeOrderedObject();
  result.Append("supportedVersions",
                VersionList(std::begin(kModernVersions), std::end(kModernVersions)));
  result.Append("capabilities", ToolsCapability());
  if (!server_.options_.instructions.empty()) {
    result.Append("instructions", server_.options_.instructions);
  }
  result.Append("ttlMs", server_.options_.list_ttl_ms);
  result.Append("cacheScope", "public");
  return Response{std::move(result), {}};
}

base::Result<Response> Session::CallTool(const base::Context& ctx, const Request& req) {
  CallToolRequest& call = *req.call;
  // tool_index_ maps a tool name to its position in server_.tools_.
  auto it = tool_index_.find(call.name);
  if (it == tool_index_.end()) {
    return RPCError(kInvalidParams, "Unknown tool: " + call.name);
  }
  const Server::Registered& tool = server_.tools_[it->second];
  // Schema problems become an isError tool result, not a JSON-RPC error, so the client sees them
  // as a failed call under its id.
  std::vector<std::string> problems = ValidateSchema(tool.tool.InputSchema(), call.arguments);
  if (!problems.empty()) {
    return Response{Value(),
                    CallToolResult::FromError(base::Error(InvalidArgumentsText(problems)))};
  }
  // A handler that throws still yields an error result naming the tool. catch (...) covers thrown
  // values that are not std::exception.
  try {
    return Response{Value(), tool.handler(ctx, call)};
  } catch (const std::exception& e) {
    return Response{Value(), CallToolResult::FromError(
                                 base::Error("tool " + call.name + " failed: " + e.what()))};
  } catch (...) {
    return Response{Value(),
                    CallToolResult::FromError(base::Error("tool " + call.name + " failed"))};
  }
}

}  // namespace tervak::mcp
