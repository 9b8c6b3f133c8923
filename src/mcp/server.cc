#include "mcp/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/executor.h"
#include "json/reader.h"
#include "json/writer.h"
#include "mcp/schema.h"

namespace tervak::mcp {
namespace {

// The pieces a message is written to the output in.
constexpr size_t kSendPiece = size_t{256} << 10;

using json::Value;

// One reply slot per incoming message; called exactly once, with the
// message to send or nothing (notifications, responses, cancelled calls).
using Reply = std::function<void(std::optional<Value>)>;

Value ErrorObject(RPCErrorInfo info) {
  Value e = Value::MakeOrderedObject();
  e.Append("code", info.code);
  e.Append("message", std::move(info.message));
  if (!info.data.is_null()) e.Append("data", std::move(info.data));
  return e;
}

// A JSON-RPC error response; `id` null leaves the id out, as for input
// whose id could not be read.
Value ErrorMessage(Value id, RPCErrorInfo info) {
  Value m = Value::MakeOrderedObject();
  m.Append("jsonrpc", "2.0");
  if (!id.is_null()) m.Append("id", std::move(id));
  m.Append("error", ErrorObject(std::move(info)));
  return m;
}

Value ErrorMessage(Value id, int code, std::string message) {
  return ErrorMessage(std::move(id), RPCErrorInfo{code, std::move(message), Value()});
}

Value ResultMessage(Value id, Value result) {
  Value m = Value::MakeOrderedObject();
  m.Append("jsonrpc", "2.0");
  m.Append("id", std::move(id));
  m.Append("result", std::move(result));
  return m;
}

// A request id: a string or a number, or a string id as the bytes the
// client wrote it (MessageReader::Message), which replies carry as they
// stand.
bool ValidID(const Value& id) { return id.is_string() || id.is_number() || id.is_raw(); }

// The key under which a request id is looked up for cancellation; a string
// "1" and a number 1 are different ids, and a string id is its decoded
// text however it was written, as a cancellation's requestId is read.
std::string IDKey(const Value& id) {
  if (id.is_number()) return "n:" + std::string(id.number_text());
  std::string key = "s:";
  if (id.is_raw()) {
    base::Result<Value> decoded = json::Parse(id.raw_text());
    if (decoded.ok()) key += decoded->as_string();
    return key;
  }
  key += id.as_string();
  return key;
}

bool Contains(const std::string_view* begin, const std::string_view* end, std::string_view v) {
  return std::find(begin, end, v) != end;
}

Value VersionList(const std::string_view* begin, const std::string_view* end) {
  Value list = Value::MakeArray();
  for (const std::string_view* v = begin; v != end; ++v) list.Push(std::string(*v));
  return list;
}

Value ToolsCapability() {
  Value caps = Value::MakeOrderedObject();
  caps.Append("tools", Value::MakeOrderedObject());
  return caps;
}

// The wire form of a tool result, taken apart as it is written. A result
// that needs input reaches this point only for a client that takes
// input-required results.
Value ToolResultJSON(CallToolResult&& r) {
  Value v = Value::MakeOrderedObject();
  if (r.NeedsInput()) {
    v.Append("resultType", "input_required");
    if (!r.input_requests.empty()) {
      Value requests = Value::MakeOrderedObject();
      for (auto& [key, request] : r.input_requests) {
        Value one = Value::MakeOrderedObject();
        one.Append("method", std::move(request.method));
        one.Append("params",
                   request.params.is_null() ? Value::MakeObject() : std::move(request.params));
        requests.Append(key, std::move(one));
      }
      v.Append("inputRequests", std::move(requests));
    }
    if (r.request_state) v.Append("requestState", std::move(*r.request_state));
    return v;
  }
  Value content = Value::MakeArray();
  for (Content& c : r.content) {
    Value block = Value::MakeOrderedObject();
    block.Append("type", "text");
    block.Append("text", std::move(c.text));
    content.Push(std::move(block));
  }
  v.Append("content", std::move(content));
  if (r.structured_content) {
    v.Append("structuredContent", std::move(r.structured_content).TakeForWire());
  }
  if (r.is_error) v.Append("isError", true);
  return v;
}

// Whether a call from this client may be run again with answers the server
// asks for itself: a legacy client that declared a capability an input
// request needs. Only then does the call keep a copy of its arguments.
bool MayRunAgain(const Peer& peer, int max_rounds) {
  if (max_rounds <= 0 || peer.ReturnsInputRequired() || !peer.capabilities.is_object()) {
    return false;
  }
  for (std::string_view c : {"elicitation", "sampling", "roots"}) {
    const Value* v = peer.capabilities.Find(c);
    if (v != nullptr && v->is_object()) return true;
  }
  return false;
}

// A call whose input this client cannot give fails closed: nothing is
// done, and the person sees what was asked (for a confirmation, the digest
// and the out-of-band command), then what to do instead.
CallToolResult FailClosed(const CallToolResult& r,
                          const std::optional<base::Error>& cause = std::nullopt) {
  std::string text = InputRequestMessages(r.input_requests);
  if (cause) text += "\nelicitation failed: " + cause->text();
  for (const auto& [key, request] : r.input_requests) {
    if (!request.next_step.empty()) text += "\n" + request.next_step;
  }
  return CallToolResult::FromError(base::Error(std::move(text)));
}

struct CallState {
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::atomic<bool> cancelled{false};
  // The request's id: taken by the task when it runs, or by the refusal
  // when it could not be queued.
  Value id;
};

// An answer the server waits for from the client.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<Value>> answer;
  bool call_done = false;  // the waiting call's context ended
};

}  // namespace

class Session {
 public:
  Session(const Server& server, MessageReader* in, WriteCloser* out)
      : server_(server), in_(in), out_(out), executor_(*server.executor_) {
    for (size_t i = 0; i < server_.tools_.size(); ++i) {
      tool_index_.emplace(server_.tools_[i].tool.name, i);
    }
    // Every tools/list answer carries the same list: written once, and
    // each answer copies the text, not a tree of every schema.
    if (server_.listed_tools_text_) {
      tools_text_ = *server_.listed_tools_text_;
    } else {
      tools_text_ = server_.ListedToolsText();
    }
    server_info_ = ToJSON(server_.implementation_);
    chain_ = [this](const base::Context& ctx, const Request& req) { return Dispatch(ctx, req); };
    for (const Middleware& m : server_.middleware_) chain_ = m(chain_);
  }

  base::Status Serve(const base::Context& ctx);

 private:
  // Output.
  bool Send(const Value& message);
  void CloseInput();

  // Input.
  // Each takes the parsed message apart, moving its values on.
  // One message as the framing parsed it (an object, or a batch array).
  void HandleParsed(Value parsed);
  void HandleMessage(Value message, const Reply& reply);
  void HandleRequest(Value id, std::string method, Value params, const Reply& reply);
  void HandleNotification(const std::string& method, const Value& params);
  void HandleResponse(Value message, const Reply& reply);

  base::Result<Peer> ResolvePeer(const Value& params);
  Value Finish(Value id, const std::string& method, const Peer& peer,
               base::Result<Response> response);

  // Methods.
  base::Result<Response> Dispatch(const base::Context& ctx, const Request& req);
  base::Result<Response> Initialize(const Request& req);
  base::Result<Response> ListTools(const Request& req);
  base::Result<Response> Discover();
  base::Result<Response> CallTool(const base::Context& ctx, const Request& req);

  // Tool calls.
  void StartCall(Value id, Request req, CallToolRequest call, const Reply& reply);
  // The reply to a call, or nothing once it was cancelled.
  // `quick`: the call runs on the reading thread, so it cannot be given
  // input.
  std::optional<Value> RunCall(const std::shared_ptr<CallState>& state, Value id, Request req,
                               CallToolRequest call, bool quick);
  base::Result<Value> AskClient(const base::Context& ctx, const std::string& method, Value params);
  void EndReading();
  // One call of this connection has been answered.
  void FinishTask() {
    std::lock_guard<std::mutex> lock(tasks_mu_);
    if (--tasks_ == 0) tasks_cv_.notify_all();
  }

  const Server& server_;
  MessageReader* in_;
  WriteCloser* out_;
  std::atomic<bool> input_closed_{false};

  std::unordered_map<std::string, size_t> tool_index_;
  base::Result<std::string> tools_text_ = std::string();  // the tools array
  Value server_info_;
  MethodHandler chain_;

  std::mutex write_mu_;
  std::optional<base::Error> write_error_;

  // What the handshake established.
  std::mutex state_mu_;
  std::string legacy_version_;
  Value legacy_capabilities_ = Value::MakeObject();
  Value client_info_;

  // Running tool calls by request id.
  std::mutex calls_mu_;
  std::map<std::string, std::shared_ptr<CallState>> calls_;

  // Requests the server sent and waits on.
  std::mutex pending_mu_;
  bool reading_ended_ = false;
  int64_t next_request_id_ = 0;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  std::set<int64_t> abandoned_;

  // The length of the line being handled; reading thread only.
  size_t line_bytes_ = 0;

  // Runs the tool calls; declared last so that it goes first.
  base::Executor& executor_;
  // This connection's calls not yet answered; Serve waits for them.
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  size_t tasks_ = 0;
};

// ---------------------------------------------------------------------------
// Output.

bool Session::Send(const Value& message) {
  std::lock_guard<std::mutex> lock(write_mu_);
  if (write_error_) return false;
  // A large message (a document read in full) goes out a piece at a time:
  // its line is never held whole beside the texts it is written from.
  bool written = false;
  base::Status st = json::WriteInPieces(
      message, kSendPiece,
      [&](std::string_view piece) {
        written = true;
        return out_->Write(piece);
      },
      "\n");
  // Only a non-finite number can fail the writing, before anything is
  // written; tool output was checked already.
  if (!st.ok() && !written) return false;
  if (!st.ok()) {
    write_error_ = base::Error::Wrap("write MCP message", st.error());
    // Nobody hears us any more: stop reading so serving ends.
    CloseInput();
    return false;
  }
  return true;
}

void Session::CloseInput() {
  if (!input_closed_.exchange(true)) (void)in_->Close();
}

// ---------------------------------------------------------------------------
// Input.

base::Status Session::Serve(const base::Context& ctx) {
  // Cancelling the context closes the input, which ends a blocked read.
  base::Context::AfterDoneHandle stop_reading = ctx.AfterDone([this] { CloseInput(); });
  std::optional<base::Error> read_error;
  while (true) {
    base::Result<MessageReader::Message> m = in_->ReadMessage();
    if (!m.ok()) {
      read_error = m.error();
      break;
    }
    line_bytes_ = m->line_bytes;
    HandleParsed(std::move(m->value));
  }

  EndReading();
  {
    std::unique_lock<std::mutex> lock(tasks_mu_);
    tasks_cv_.wait(lock, [&] { return tasks_ == 0; });
  }
  stop_reading.Stop();
  CloseInput();
  (void)out_->Close();

  {
    std::lock_guard<std::mutex> lock(write_mu_);
    if (write_error_) return *write_error_;
  }
  if (std::optional<base::Error> e = ctx.Err()) return *e;
  return *read_error;
}

void Session::HandleParsed(Value parsed_value) {
  Value* parsed = &parsed_value;
  Reply direct = [this](std::optional<Value> m) {
    if (m) Send(*m);
  };
  if (!parsed->is_array()) {
    HandleMessage(std::move(*parsed), direct);
    return;
  }

  // Batches belong to 2025-03-26 alone.
  bool batches = false;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    batches = legacy_version_ == "2025-03-26";
  }
  if (!batches || parsed->items().empty()) {
    Send(ErrorMessage(
        Value(), kInvalidRequest,
        batches ? "Invalid Request: empty batch" : "Invalid Request: batches are not supported"));
    return;
  }
  struct Batch {
    std::mutex mu;
    std::vector<std::optional<Value>> replies;
    size_t remaining;
  };
  auto batch = std::make_shared<Batch>();
  batch->replies.resize(parsed->items().size());
  batch->remaining = parsed->items().size();
  for (size_t i = 0; i < parsed->items().size(); ++i) {
    HandleMessage(std::move(parsed->items()[i]), [this, batch, i](std::optional<Value> m) {
      Value out = Value::MakeArray();
      {
        std::lock_guard<std::mutex> lock(batch->mu);
        batch->replies[i] = std::move(m);
        if (--batch->remaining > 0) return;
        for (auto& r : batch->replies) {
          if (r) out.Push(std::move(*r));
        }
      }
      if (out.size() > 0) Send(out);
    });
  }
}

void Session::HandleMessage(Value message, const Reply& reply) {
  if (!message.is_object()) {
    reply(ErrorMessage(Value(), kInvalidRequest, "Invalid Request: a message must be an object"));
    return;
  }
  const Value* id = message.Find("id");
  const bool has_id = id != nullptr;
  if (has_id && !ValidID(*id)) {
    reply(
        ErrorMessage(Value(), kInvalidRequest, "Invalid Request: id must be a string or a number"));
    return;
  }
  const Value no_id;
  const Value& the_id = has_id ? *id : no_id;
  const Value* version = message.Find("jsonrpc");
  if (version == nullptr || !version->is_string() || version->as_string() != "2.0") {
    reply(
        ErrorMessage(the_id.Clone(), kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\""));
    return;
  }
  const Value* method = message.Find("method");
  if (method == nullptr) {
    if (has_id && (message.Find("result") != nullptr) != (message.Find("error") != nullptr)) {
      HandleResponse(std::move(message), reply);
      return;
    }
    reply(ErrorMessage(the_id.Clone(), kInvalidRequest,
                       "Invalid Request: no method, result or error"));
    return;
  }
  if (!method->is_string()) {
    reply(
        ErrorMessage(the_id.Clone(), kInvalidRequest, "Invalid Request: method must be a string"));
    return;
  }
  Value* params = message.Find("params");
  Value params_value;
  if (params != nullptr && !params->is_null()) {
    if (!params->is_object()) {
      if (has_id) {
        reply(ErrorMessage(the_id.Clone(), kInvalidParams,
                           "Invalid params: params must be an object"));
      } else {
        reply(std::nullopt);
      }
      return;
    }
    params_value = std::move(*params);
  }
  std::string method_name = message.Find("method")->TakeString();
  if (!has_id) {
    HandleNotification(method_name, params_value);
    reply(std::nullopt);
    return;
  }
  HandleRequest(std::move(*message.Find("id")), std::move(method_name), std::move(params_value),
                reply);
}

void Session::HandleNotification(const std::string& method, const Value& params) {
  if (method != "notifications/cancelled" || !params.is_object()) return;
  const Value* id = params.Find("requestId");
  if (id == nullptr || !ValidID(*id)) return;
  std::shared_ptr<CallState> state;
  {
    std::lock_guard<std::mutex> lock(calls_mu_);
    auto it = calls_.find(IDKey(*id));
    if (it == calls_.end()) return;
    state = it->second;
  }
  state->cancelled = true;
  state->ctx.Cancel();
}

void Session::HandleResponse(Value message, const Reply& reply) {
  const Value& id = *message.Find("id");
  std::optional<int64_t> n = id.is_number() ? id.ToInt64() : std::nullopt;
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard<std::mutex> lock(pending_mu_);
    if (n) {
      auto it = pending_.find(*n);
      if (it != pending_.end()) {
        pending = it->second;
        pending_.erase(it);
      } else if (abandoned_.erase(*n) > 0) {
        // A late answer to a request we gave up on.
        reply(std::nullopt);
        return;
      }
    }
  }
  if (!pending) {
    // The id is in our own id space, not the client's, so the refusal
    // carries no id: it must never be taken for the answer to one of the
    // client's own requests.
    reply(
        ErrorMessage(Value(), kInvalidRequest, "Invalid Request: response to an unknown request"));
    return;
  }
  base::Result<Value> answer = Value();
  if (Value* result = message.Find("result")) {
    answer = std::move(*result);
  } else {
    const Value& error = *message.Find("error");
    RPCErrorInfo info;
    if (error.is_object()) {
      if (const Value* c = error.Find("code"); c && c->is_number()) {
        info.code = static_cast<int>(c->ToInt64().value_or(kInternalError));
      }
      if (const Value* m = error.Find("message"); m && m->is_string()) {
        info.message = m->as_string();
      }
      if (Value* d = message.Find("error")->Find("data")) {
        info.data = std::move(*d);
      }
    }
    answer = RPCError(info.code, std::move(info.message), std::move(info.data));
  }
  {
    std::lock_guard<std::mutex> lock(pending->mu);
    pending->answer = std::move(answer);
  }
  pending->cv.notify_all();
  reply(std::nullopt);
}

base::Result<Peer> Session::ResolvePeer(const Value& params) {
  const Value* meta = params.is_object() ? params.Find("_meta") : nullptr;
  if (meta != nullptr && !meta->is_null() && !meta->is_object()) {
    return RPCError(kInvalidParams, "Invalid params: _meta must be an object");
  }
  const Value* version =
      meta != nullptr && meta->is_object() ? meta->Find(kMetaProtocolVersion) : nullptr;
  if (version == nullptr) {
    Peer peer;
    std::lock_guard<std::mutex> lock(state_mu_);
    peer.era = Era::kLegacy;
    peer.protocol_version = legacy_version_;
    // Each request gets its own: the handshake's may be replaced meanwhile.
    peer.capabilities = legacy_capabilities_.Clone();
    peer.client_info = client_info_.Clone();
    return peer;
  }
  if (!version->is_string()) {
    return RPCError(kInvalidParams, "Invalid params: the protocol version must be a string");
  }
  if (!Contains(std::begin(kModernVersions), std::end(kModernVersions), version->as_string())) {
    Value data = Value::MakeOrderedObject();
    data.Append("supported", VersionList(std::begin(kModernVersions), std::end(kModernVersions)));
    data.Append("requested", version->Clone());
    return RPCError(kUnsupportedProtocolVersion, "Unsupported protocol version", std::move(data));
  }
  Peer peer;
  peer.era = Era::kModern;
  peer.protocol_version = version->as_string();
  if (const Value* caps = meta->Find(kMetaClientCapabilities);
      caps != nullptr && !caps->is_null()) {
    if (!caps->is_object()) {
      return RPCError(kInvalidParams, "Invalid params: client capabilities must be an object");
    }
    // A copy: _meta itself reaches the handler whole.
    peer.capabilities = caps->Clone();
  }
  if (const Value* info = meta->Find(kMetaClientInfo)) {
    peer.client_info = info->Clone();
  }
  return peer;
}

// The response message for one request, in the shape of its era.
Value Session::Finish(Value id, const std::string& method, const Peer& peer,
                      base::Result<Response> response) {
  if (!response.ok()) {
    return ErrorMessage(std::move(id), ToRPCError(response.error()));
  }
  Value result = response->tool_result ? ToolResultJSON(std::move(*response->tool_result))
                                       : std::move(response->result);
  if (!result.is_object()) result = Value::MakeOrderedObject();
  if (peer.era == Era::kModern || method == "server/discover") {
    if (result.Find("resultType") == nullptr) {
      result.members().insert(result.members().begin(),
                              json::Member{"resultType", Value("complete")});
    }
    Value* meta = result.Find("_meta");
    if (meta == nullptr || !meta->is_object()) {
      result.Set("_meta", Value::MakeOrderedObject());
      meta = result.Find("_meta");
    }
    meta->Set(kMetaServerInfo, server_info_.Clone());
  }
  return ResultMessage(std::move(id), std::move(result));
}

void Session::HandleRequest(Value id, std::string method, Value params, const Reply& reply) {
  base::Result<Peer> peer = Peer();
  if (method != "initialize") peer = ResolvePeer(params);
  if (!peer.ok()) {
    reply(ErrorMessage(std::move(id), ToRPCError(peer.error())));
    return;
  }
  Request req;
  req.method = std::move(method);
  req.peer = std::move(peer).value();

  if (req.method != "tools/call") {
    req.params = std::move(params);
    reply(Finish(std::move(id), req.method, req.peer, chain_(base::Context::Background(), req)));
    return;
  }

  CallToolRequest call;
  const Value* name = params.is_object() ? params.Find("name") : nullptr;
  if (name == nullptr || !name->is_string()) {
    reply(ErrorMessage(std::move(id), kInvalidParams,
                       "Invalid params: tools/call needs a tool name"));
    return;
  }
  call.name = name->as_string();
  if (Value* a = params.Find("arguments"); a && !a->is_null()) {
    call.arguments = std::move(*a);
  }
  if (Value* r = params.Find("inputResponses"); r && !r->is_null()) {
    if (!r->is_object()) {
      reply(ErrorMessage(std::move(id), kInvalidParams,
                         "Invalid params: inputResponses must be an object"));
      return;
    }
    call.input_responses = std::move(*r);
  }
  if (const Value* s = params.Find("requestState"); s && !s->is_null()) {
    if (!s->is_string()) {
      reply(ErrorMessage(std::move(id), kInvalidParams,
                         "Invalid params: requestState must be a string"));
      return;
    }
    call.request_state = s->as_string();
  }
  if (Value* m = params.Find("_meta")) call.meta = std::move(*m);
  // What moved into the call is not left behind as hollow members.
  for (std::string_view moved : {"arguments", "inputResponses", "_meta"}) {
    params.Erase(moved);
  }
  req.params = std::move(params);
  // Middleware sees the request's peer, the handler the call's.
  call.peer = req.peer.Clone();
  StartCall(std::move(id), std::move(req), std::move(call), reply);
}

// ---------------------------------------------------------------------------
// Methods.

base::Result<Response> Session::Dispatch(const base::Context& ctx, const Request& req) {
  if (req.method == "tools/call" && req.call != nullptr) return CallTool(ctx, req);
  if (req.method == "initialize") return Initialize(req);
  if (req.method == "tools/list") return ListTools(req);
  if (req.method == "server/discover") return Discover();
  if (req.method == "ping") return Response{Value::MakeOrderedObject(), {}};
  return RPCError(kMethodNotFound, "Method not found");
}

base::Result<Response> Session::Initialize(const Request& req) {
  const Value* requested = req.params.is_object() ? req.params.Find("protocolVersion") : nullptr;
  if (requested == nullptr || !requested->is_string()) {
    return RPCError(kInvalidParams, "Invalid params: protocolVersion must be a string");
  }
  const Value* caps = req.params.Find("capabilities");
  if (caps != nullptr && !caps->is_null() && !caps->is_object()) {
    return RPCError(kInvalidParams, "Invalid params: capabilities must be an object");
  }
  std::string version(kLatestLegacyVersion);
  if (Contains(std::begin(kLegacyVersions), std::end(kLegacyVersions), requested->as_string())) {
    version = requested->as_string();
  }
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    legacy_version_ = version;
    legacy_capabilities_ =
        caps != nullptr && caps->is_object() ? caps->Clone() : Value::MakeObject();
    const Value* info = req.params.Find("clientInfo");
    client_info_ = info != nullptr ? info->Clone() : Value();
  }
  Value result = Value::MakeOrderedObject();
  result.Append("protocolVersion", version);
  result.Append("capabilities", ToolsCapability());
  result.Append("serverInfo", server_info_.Clone());
  if (!server_.options_.instructions.empty()) {
    result.Append("instructions", server_.options_.instructions);
  }
  return Response{std::move(result), {}};
}

base::Result<Response> Session::ListTools(const Request& req) {
  if (req.params.is_object()) {
    if (const Value* cursor = req.params.Find("cursor"); cursor != nullptr && !cursor->is_null()) {
      // The whole list fits one page, so no cursor was ever handed out.
      return RPCError(kInvalidParams, "Invalid params: unknown cursor");
    }
  }
  Value result = Value::MakeOrderedObject();
  if (!tools_text_.ok()) return tools_text_.error();
  result.Append("tools", Value::Raw(*tools_text_));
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
  auto it = tool_index_.find(call.name);
  if (it == tool_index_.end()) {
    return RPCError(kInvalidParams, "Unknown tool: " + call.name);
  }
  const Server::Registered& tool = server_.tools_[it->second];
  std::vector<std::string> problems = ValidateSchema(tool.tool.InputSchema(), call.arguments);
  if (!problems.empty()) {
    return Response{Value(),
                    CallToolResult::FromError(base::Error(InvalidArgumentsText(problems)))};
  }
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

// ---------------------------------------------------------------------------
// Tool calls.

void Session::StartCall(Value id, Request req, CallToolRequest call, const Reply& reply) {
  // A call's context is its own: only notifications/cancelled ends it, so
  // the end of serving never cuts a running call off.
  auto state = std::make_shared<CallState>();
  std::string key = IDKey(id);
  state->id = std::move(id);
  {
    std::lock_guard<std::mutex> lock(calls_mu_);
    calls_[key] = state;
  }
  auto it = tool_index_.find(call.name);
  const bool quick = it != tool_index_.end() && server_.tools_[it->second].tool.quick;
  std::function<void()> after_call;
  if (server_.call_hook_) after_call = server_.call_hook_(CallInfo{line_bytes_, quick});
  {
    std::lock_guard<std::mutex> lock(tasks_mu_);
    ++tasks_;
  }
  auto task = [this, state, req = std::move(req), call = std::move(call), reply, key, quick,
               after_call]() mutable {
    {
      // A call cancelled while it waited in the queue never runs.
      std::optional<Value> message;
      if (!state->cancelled) {
        message = RunCall(state, std::move(state->id), std::move(req), std::move(call), quick);
      }
      // Forgotten before the reply goes out, so that the reader, busy
      // with the client's next request by then, does not wait for it.
      {
        std::lock_guard<std::mutex> lock(calls_mu_);
        auto it = calls_.find(key);
        if (it != calls_.end() && it->second == state) calls_.erase(it);
      }
      reply(std::move(message));
    }
    if (after_call) after_call();
    FinishTask();
  };
  if (quick) {
    task();
    return;
  }
  base::Status queued = executor_.Submit(std::move(task));
  if (!queued.ok()) {
    if (after_call) after_call();
    FinishTask();
    {
      std::lock_guard<std::mutex> lock(calls_mu_);
      calls_.erase(key);
    }
    reply(ErrorMessage(std::move(state->id), kInternalError,
                       "Internal error: start tool call: " + queued.error().text()));
  }
}

std::optional<Value> Session::RunCall(const std::shared_ptr<CallState>& state, Value id,
                                      Request req, CallToolRequest call, bool quick) {
  const base::Context& ctx = state->ctx;
  // The handler may take the arguments; a call that may run again with
  // elicited answers needs them once more.
  std::optional<Value> arguments;
  if (MayRunAgain(req.peer, server_.options_.max_elicitation_rounds)) {
    arguments = call.arguments.Clone();
  }
  req.call = &call;
  base::Result<Response> response = chain_(ctx, req);
  if (quick && response.ok() && response->tool_result && response->tool_result->NeedsInput()) {
    response = Response{Value(), CallToolResult::FromError(base::Error(
                                     "tool " + call.name +
                                     " runs on the reading thread and cannot ask for input"))};
  }
  int rounds = 0;
  while (response.ok() && response->tool_result && response->tool_result->NeedsInput()) {
    const CallToolResult& result = *response->tool_result;
    bool accepted = true;
    for (const auto& [key, request] : result.input_requests) {
      accepted = accepted && req.peer.Accepts(request.method, request.params);
    }
    if (!accepted) {
      response = Response{Value(), FailClosed(result)};
      break;
    }
    if (req.peer.ReturnsInputRequired()) break;  // the client asks, then retries
    if (result.input_requests.empty() || !arguments ||
        rounds >= server_.options_.max_elicitation_rounds) {
      response = Response{Value(), FailClosed(result)};
      break;
    }
    // An earlier client: ask it ourselves, then run the call again with the
    // answers, as a retried call would bring them.
    Value answers = Value::MakeObject();
    std::optional<base::Error> failure;
    for (const auto& [key, request] : result.input_requests) {
      // A copy: the form's message is shown should the client not answer.
      base::Result<Value> answer = AskClient(ctx, request.method, request.params.Clone());
      if (!answer.ok()) {
        failure = answer.error();
        break;
      }
      answers.Set(key, std::move(*answer));
    }
    if (state->cancelled) break;
    if (failure) {
      response = Response{Value(), FailClosed(result, failure)};
      break;
    }
    call.arguments = arguments->Clone();
    call.input_responses = std::move(answers);
    call.request_state = result.request_state;
    response = chain_(ctx, req);
    ++rounds;
  }
  // A cancelled request gets no reply.
  if (state->cancelled) return std::nullopt;
  return Finish(std::move(id), req.method, req.peer, std::move(response));
}

base::Result<Value> Session::AskClient(const base::Context& ctx, const std::string& method,
                                       Value params) {
  auto pending = std::make_shared<Pending>();
  int64_t id;
  {
    std::lock_guard<std::mutex> lock(pending_mu_);
    if (reading_ended_) {
      return base::Error("the client connection closed before it answered");
    }
    id = ++next_request_id_;
    pending_[id] = pending;
  }
  Value message = Value::MakeOrderedObject();
  message.Append("jsonrpc", "2.0");
  message.Append("id", id);
  message.Append("method", method);
  message.Append("params", std::move(params));
  if (!Send(message)) {
    std::lock_guard<std::mutex> lock(pending_mu_);
    pending_.erase(id);
    return base::Error("send " + method + ": the client connection is closed");
  }
  // The answer, the end of input or the call's cancellation wakes the wait.
  base::Context::AfterDoneHandle wake = ctx.AfterDone([pending] {
    std::lock_guard<std::mutex> lock(pending->mu);
    pending->call_done = true;
    pending->cv.notify_all();
  });
  {
    // The wait is on a person: another call may use the slot meanwhile.
    base::Executor::BlockingScope waiting_for_the_client;
    std::unique_lock<std::mutex> lock(pending->mu);
    pending->cv.wait(lock, [&] { return pending->answer || pending->call_done; });
    if (pending->answer) return std::move(*pending->answer);
  }
  {
    std::lock_guard<std::mutex> plock(pending_mu_);
    if (pending_.erase(id) > 0) abandoned_.insert(id);
  }
  Value params_c = Value::MakeOrderedObject();
  params_c.Append("requestId", id);
  params_c.Append("reason", "the tool call was cancelled");
  Value note = Value::MakeOrderedObject();
  note.Append("jsonrpc", "2.0");
  note.Append("method", "notifications/cancelled");
  note.Append("params", std::move(params_c));
  Send(note);
  return *ctx.Err();
}

void Session::EndReading() {
  std::map<int64_t, std::shared_ptr<Pending>> waiting;
  {
    std::lock_guard<std::mutex> lock(pending_mu_);
    reading_ended_ = true;
    waiting.swap(pending_);
  }
  for (auto& [id, p] : waiting) {
    {
      std::lock_guard<std::mutex> lock(p->mu);
      if (!p->answer) {
        p->answer = base::Error("the client connection closed before it answered");
      }
    }
    p->cv.notify_all();
  }
}

// ---------------------------------------------------------------------------
// Server.

Server::Server(Implementation implementation, ServerOptions options)
    : implementation_(std::move(implementation)),
      options_(std::move(options)),
      executor_(std::make_unique<base::Executor>(options_.max_concurrent_calls)) {}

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
  for (const Registered& r : tools_) tools.Push(ToJSON(r.tool));
  return json::Write(tools);
}

void Server::UseListedToolsText(std::string text) { listed_tools_text_ = std::move(text); }

std::vector<Tool> Server::Tools() const {
  std::vector<Tool> out;
  out.reserve(tools_.size());
  for (const Registered& r : tools_) out.push_back(r.tool.Clone());
  return out;
}

base::Status Server::Run(const base::Context& ctx, MessageReader* in, WriteCloser* out) {
  Session session(*this, in, out);
  return session.Serve(ctx);
}

}  // namespace tervak::mcp
