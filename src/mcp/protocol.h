// mcp: the protocol's records as the server sees them: versions, JSON-RPC
// error codes, tools and their annotations, tool requests and results,
// input requests, and what the server knows of the client on each request.
#ifndef TERVAK_MCP_PROTOCOL_H_
#define TERVAK_MCP_PROTOCOL_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "json/value.h"

namespace tervak::mcp {

// ---------------------------------------------------------------------------
// Protocol versions.

// The versions an `initialize` handshake may agree on, oldest first. A
// requested version in this list is echoed; any other gets the latest.
inline constexpr std::string_view kLegacyVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                       "2025-11-25"};
inline constexpr std::string_view kLatestLegacyVersion = "2025-11-25";

// The stateless versions, carried in every request's _meta. A request
// naming any other version there is refused with -32022.
inline constexpr std::string_view kModernVersions[] = {"2026-07-28"};
inline constexpr std::string_view kFirstModernVersion = "2026-07-28";

// The reserved _meta keys of stateless requests and results.
inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientCapabilities =
    "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kMetaClientInfo = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";

// ---------------------------------------------------------------------------
// JSON-RPC errors.

inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kMissingRequiredClientCapability = -32021;
inline constexpr int kUnsupportedProtocolVersion = -32022;

// The tag of an RPCError. Its numeric code and data travel as the error's
// attachment (an RPCErrorInfo), since its text is the message alone.
inline constexpr std::string_view kTagRPCError = "mcp.rpc_error";

// The details of an error that reaches the client as a JSON-RPC error.
struct RPCErrorInfo {
  int code = kInternalError;
  std::string message;
  json::Value data;  // null when absent

  RPCErrorInfo Clone() const { return {code, message, data.Clone()}; }
};

// An error that the server sends as a JSON-RPC error response with this
// code, message and (when not null) data. Any other error a method handler
// or middleware returns is sent as -32603 with the error's text.
base::Error RPCError(int code, std::string message, json::Value data = {});
// The JSON-RPC form of any error: its own code when it is (or wraps) an
// RPCError, else -32603 with the error's text.
RPCErrorInfo ToRPCError(const base::Error& e);

// ---------------------------------------------------------------------------
// Server identity.

// serverInfo of the handshake and of every stateless result.
// (Every member has an initializer so designated initializers may leave
// any of them out.)
struct Implementation {
  std::string name{};
  std::string version{};
  std::string title{};        // left out when empty
  std::string website_url{};  // left out when empty
};
json::Value ToJSON(const Implementation& impl);

// ---------------------------------------------------------------------------
// Tools.

// Hints about a tool's effects; an unset hint is left out (clients then
// assume the protocol's default).
struct ToolAnnotations {
  std::string title{};  // left out when empty
  std::optional<bool> read_only_hint{};
  std::optional<bool> destructive_hint{};
  std::optional<bool> idempotent_hint{};
  std::optional<bool> open_world_hint{};
};
json::Value ToJSON(const ToolAnnotations& a);

// One tool as tools/list shows it: name, title, description, inputSchema,
// outputSchema and annotations, in that order. Empty texts, a null output
// schema and unset annotations are left out.
struct Tool {
  std::string name;
  std::string title;
  std::string description;
  json::Value input_schema;   // a JSON Schema object with "type": "object"
  json::Value output_schema;  // null when the tool declares none
  std::optional<ToolAnnotations> annotations;
  // The handler answers from what it is given or already holds: it neither
  // waits nor touches files. Such a call runs on the session's reading
  // thread: handing it to a call thread costs a thread's wake-up, and moves
  // a large argument's tree to another core, where reading it is slower.
  // It never asks for input: the answer could only be read by the very
  // thread that waits for it, so the session refuses a quick tool's input
  // request (Server). Not part of the tool's JSON.
  bool quick = false;
  // When set, the input schema is the one this returns in place of
  // `input_schema`: a schema kept for the process and built on first use
  // (AddTool's record descriptors), so that registering a tool builds none.
  const json::Value& (*shared_input_schema)() = nullptr;

  // The input schema: shared_input_schema's when set, else input_schema.
  const json::Value& InputSchema() const {
    return shared_input_schema != nullptr ? shared_input_schema() : input_schema;
  }

  Tool Clone() const;
};
json::Value ToJSON(const Tool& t);

// ---------------------------------------------------------------------------
// The client, as far as one request tells.

enum class Era {
  kLegacy,  // the initialize handshake, capabilities kept for the process
  kModern,  // a stateless request whose _meta names its version
};

struct Peer {
  Era era = Era::kLegacy;
  // The negotiated version (legacy) or the request's (modern); empty when
  // a legacy-shaped request came before any initialize.
  std::string protocol_version;
  // The client's capabilities: the handshake's for a legacy request, this
  // request's own for a modern one. Always an object.
  json::Value capabilities = json::Value::MakeObject();
  json::Value client_info;  // null when not given

  // Whether a tool result that needs input goes back to the client as an
  // input-required result (version "2026-07-28" or later compared as text,
  // or no version at all) rather than being elicited by the server.
  bool ReturnsInputRequired() const;
  // Whether the client accepts the input request `method` with `params`:
  // elicitation/create in its mode (form when absent), sampling/createMessage
  // or roots/list, each only when the matching capability was declared.
  bool Accepts(std::string_view method, const json::Value& params) const;

  Peer Clone() const;
};

// ---------------------------------------------------------------------------
// Tool calls.

// One request the server needs the client to answer before the tool can
// finish, such as a confirmation form: an elicitation/create with its
// params ({"mode": "form", "message": ..., "requestedSchema": ...}).
struct InputRequest {
  std::string method;
  json::Value params;
  // What a client that cannot answer the request is to do instead; the
  // last line of the error result it gets. Never sent as part of the
  // request. Empty adds nothing.
  std::string next_step = {};
};
// Input requests keyed by a name the tool chooses, in the tool's order.
using InputRequests = std::vector<std::pair<std::string, InputRequest>>;

// One tools/call as the handler sees it.
struct CallToolRequest {
  std::string name;
  json::Value arguments = json::Value::MakeObject();  // always an object
  json::Value meta;                                   // params._meta, null when absent
  // The answers of a retried call (or of the server's own elicitation),
  // keyed like the input requests; an object, empty when there are none.
  json::Value input_responses = json::Value::MakeObject();
  // The request state echoed back with the answers.
  std::optional<std::string> request_state;
  Peer peer;

  // The answer under `key`, or nullptr.
  const json::Value* InputResponse(std::string_view key) const;
};

// Text content of a tool result.
struct Content {
  std::string text;
};

// The structured content of a tool result: the value, for middleware and
// callers that look inside, and, for a result made from a handler's output,
// the text that value was encoded to once for the text content. The
// response carries that text as it is rather than encoding the value again.
// Reading through a const path keeps the text; any mutable access drops it,
// since the value may change after it, and the value is then encoded as
// before. Used like std::optional<json::Value>.
class StructuredContent {
 public:
  StructuredContent() = default;
  StructuredContent(std::nullopt_t) {}                        // NOLINT
  StructuredContent(json::Value v) : value_(std::move(v)) {}  // NOLINT
  // `text`, a compact encoding the caller vouches for, alone: its value is
  // read from it only when something looks inside.
  static StructuredContent EncodedText(std::string text);

  bool has_value() const { return value_.has_value() || raw_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const json::Value& operator*() const { return Read(); }
  const json::Value* operator->() const { return &Read(); }
  json::Value& operator*() { return Mutable(); }
  json::Value* operator->() { return &Mutable(); }
  void reset() {
    value_.reset();
    raw_.reset();
  }

  // The known encoding, when it still matches the value; else nullptr.
  const json::Value* raw() const { return raw_ ? &*raw_ : nullptr; }

  // What the response carries: the encoding as a raw text when it is
  // known, else the value itself. Leaves this empty.
  json::Value TakeForWire() &&;

 private:
  // The value, read from the text first if it was not given.
  const json::Value& Read() const;
  json::Value& Mutable() {
    (void)Read();
    raw_.reset();
    return *value_;
  }

  // Empty while only the text is known; then made from it when needed.
  mutable std::optional<json::Value> value_;
  std::optional<json::Value> raw_;  // a json::Value::Raw of value_'s text
};

// The outcome of one tool call. Either content (with structured content on
// success), or input requests and/or a request state (and then no content).
struct CallToolResult {
  std::vector<Content> content;
  StructuredContent structured_content;
  bool is_error = false;
  // The handler's error behind an error result, kept for middleware; it is
  // never sent.
  std::optional<base::Error> error;
  InputRequests input_requests;
  std::optional<std::string> request_state;

  // Whether the result asks the client for input instead of finishing.
  bool NeedsInput() const { return !input_requests.empty() || request_state.has_value(); }

  // A result marked as an error whose only content is the error's text.
  static CallToolResult FromError(base::Error error);
  // The success form: `structured` as structured content and one text
  // holding the same JSON, encoded once for both. Fails when the JSON
  // cannot be written.
  static base::Result<CallToolResult> FromStructured(json::Value structured);
  // A result that asks for input.
  static CallToolResult NeedingInput(InputRequests requests, std::optional<std::string> state);
};

// The messages of the elicitation requests among `requests`, one per line;
// what a client that cannot answer them is shown instead.
std::string InputRequestMessages(const InputRequests& requests);

}  // namespace tervak::mcp

#endif  // TERVAK_MCP_PROTOCOL_H_
