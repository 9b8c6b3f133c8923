/*
 * Builds outgoing JSON-RPC messages for a Session and routes each parsed input message. Serve
 * reads parsed messages until the input fails and hands each to HandleParsed, which splits batches
 * and passes single messages to HandleMessage. HandleMessage checks the envelope and dispatches to
 * HandleNotification, HandleResponse or HandleRequest. Every answer goes through a Reply callback,
 * where std::nullopt means nothing to send; for a batch, the callbacks gather into one array that
 * is sent when the last item answers. Send writes under `write_mu_`, and after a failed write it
 * keeps the error and closes the input, so that Serve ends once running tasks have finished.
 */
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "mcp/protocol.h"
#include "mcp/server.h"
#include "mcp/session.h"

namespace tervak::mcp {
namespace {

// The pieces a message is written to the output in.
constexpr size_t kSendPiece = size_t{256} << 10;

using json::Value;

using internal::CallState;
using internal::Contains;
using internal::ErrorMessage;
using internal::IDKey;
using internal::Pending;
using internal::Reply;
using internal::VersionList;

// `data` is written only when it is not null, so a plain error object has just `code` and
// `message`.
Value ErrorObject(RPCErrorInfo info) {
  Value e = Value::MakeOrderedObject();
  e.Append("code", info.code);
  e.Append("message", std::move(info.message));
  if (!info.data.is_null()) e.Append("data", std::move(info.data));
  return e;
}

// Ordered objects keep members in insertion order, so messages are written as jsonrpc, id, result.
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

// The wire form of a tool result, taken apart as it is written. A result
// that needs input reaches this point only for a client that takes
// input-required results.
Value ToolResultJSON(CallToolResult&& r) {
  // A result that needs input carries only resultType, inputRequests and requestState, and never
  // any content. Any other result carries content as text blocks, then structuredContent when
  // present, then isError only when it is true.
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

}  // namespace

namespace internal {

// A null id leaves out the `id` member entirely; it is used for errors whose request cannot be
// named.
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

std::string IDKey(const Value& id) {
  if (id.is_number()) return "n:" + std::string(id.number_text());
  if (!id.is_raw()) return "s:" + std::string(id.as_string());
  base::Result<Value> decoded = json::Parse(id.raw_text());
  if (!decoded.ok() || !decoded->is_string() ||
      decoded->as_string().find("\xEF\xBF\xBD") != std::string_view::npos) {
    return "r:" + std::string(id.raw_text());
  }
  return "s:" + std::string(decoded->as_string());
}

}  // namespace internal

// ---------------------------------------------------------------------------
// Output.

bool Session::Send(const Value& message) {
  // The lock keeps the pieces of two messages from interleaving. Once a write has failed, every
  // later Send returns false without writing.
  std::lock_guard<std::mutex> lock(write_mu_);
  if (write_error_) return false;
  // A large message (a document read in full) goes out a piece at a time:
  // its line is never held whole beside the texts it is written from.
  bool written = false;
  base::Status st = json::WriteInPieces(
      message, kSendPiece,
      [&](std::string_view piece) {
        // `written` records whether any piece reached the output, which decides below whether the
        // failure leaves a half-written line.
        written = true;
        return out_->Write(piece);
      },
      "\n");
  // Only a non-finite number can fail the writing, before anything is
  // written; tool output was checked already.
  if (!st.ok() && !written) return false;
  if (!st.ok()) {
    // A partly written message leaves the output unusable, so the error is kept and every later
    // Send fails.
    write_error_ = base::Error::Wrap("write MCP message", st.error());
    // Nobody hears us any more: stop reading so serving ends.
    CloseInput();
    return false;
  }
  return true;
}

void Session::CloseInput() {
  // `exchange` makes sure the input is closed only once, although closing is asked for by the
  // context, by Send and by Serve.
  if (!input_closed_.exchange(true)) (void)in_->Close();
}

// ---------------------------------------------------------------------------
// Input.

base::Status Session::Serve(const base::Context& ctx) {
  // Cancelling the context closes the input, which ends a blocked read.
  base::Context::AfterDoneHandle stop_reading = ctx.AfterDone([this] { CloseInput(); });
  // The loop leaves only through a failed read, so `read_error` always holds a value by the time
  // it is returned.
  std::optional<base::Error> read_error;
  while (true) {
    base::Result<MessageReader::Message> m = in_->ReadMessage();
    if (!m.ok()) {
      read_error = m.error();
      break;
    }
    // The line's length is stored before handling, for use while this message is being handled.
    line_bytes_ = m->line_bytes;
    HandleParsed(std::move(m->value));
  }

  EndReading();
  {
    std::unique_lock<std::mutex> lock(tasks_mu_);
    // Waits until no task is running, so calls still working can send their replies before the
    // output is closed.
    tasks_cv_.wait(lock, [&] { return tasks_ == 0; });
  }
  // The context hook is stopped before the final close, so it no longer fires once serving has
  // ended.
  stop_reading.Stop();
  CloseInput();
  (void)out_->Close();

  {
    std::lock_guard<std::mutex> lock(write_mu_);
    // The error returned is the first that applies: a write failure, then the context's error,
    // then the read's (EOF at a normal end).
    if (write_error_) return *write_error_;
  }
  if (std::optional<base::Error> e = ctx.Err()) return *e;
  return *read_error;
}

void Session::HandleParsed(Value parsed_value) {
  Value* parsed = &parsed_value;
  // A message with no reply, such as a notification, yields std::nullopt and nothing is sent.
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
    // The version is read under `state_mu_`; batches are allowed only when the handshake agreed on
    // "2025-03-26".
    batches = legacy_version_ == "2025-03-26";
  }
  // An empty batch, or any batch in another version, gets one error with no id, and none of its
  // items are handled.
  if (!batches || parsed->items().empty()) {
    Send(ErrorMessage(
        Value(), kInvalidRequest,
        batches ? "Invalid Request: empty batch" : "Invalid Request: batches are not supported"));
    return;
  }
  struct Batch {
    std::mutex mu;
    std::vector<std::optional<Value>> replies;
    // Counts the items that have not yet answered; each item's callback shares this struct, so it
    // lives as long as the last of them.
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
        // Each reply is stored at its item's index, which keeps the items' order. Only the last
        // answer builds the array, skipping items with nothing to send: for [request,
        // notification, request], two replies are sent. A batch of notifications alone sends
        // nothing.
        if (--batch->remaining > 0) return;
        for (auto& r : batch->replies) {
          if (r) out.Push(std::move(*r));
        }
      }
      // Sending happens outside the batch lock, so a slow write does not hold up other items
      // storing their replies.
      if (out.size() > 0) Send(out);
    });
  }
}

void Session::HandleMessage(Value message, const Reply& reply) {
  // The checks run in order: object, id, jsonrpc, then method. The id is checked first so that
  // later errors can carry it, while an invalid id's own error carries none.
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
    // With no method, the message is a response only if it has an id and exactly one of `result`
    // and `error`.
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
  // Null params count as none at all.
  if (params != nullptr && !params->is_null()) {
    if (!params->is_object()) {
      // Bad params on a notification are dropped silently, since a notification is never answered.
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
  // The method text is moved out, rather than copied, before the message is taken apart.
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
  // Only cancellations are acted on; any other notification, or one with a missing or invalid
  // requestId, is ignored.
  if (method != "notifications/cancelled" || !params.is_object()) return;
  const Value* id = params.Find("requestId");
  if (id == nullptr || !ValidID(*id)) return;
  std::shared_ptr<CallState> state;
  {
    std::lock_guard<std::mutex> lock(calls_mu_);
    auto it = calls_.find(IDKey(*id));
    // A cancellation for an id that names no running call is ignored.
    if (it == calls_.end()) return;
    state = it->second;
  }
  // The flag is set before the context is cancelled, so the call can see it once its context
  // reports cancellation.
  state->cancelled = true;
  state->ctx.Cancel();
}

void Session::HandleResponse(Value message, const Reply& reply) {
  const Value& id = *message.Find("id");
  // Only a numeric id that fits in int64 can match a pending request; any other id falls through
  // to the unknown-request error.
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
        // A non-integer code becomes kInternalError; a missing code leaves RPCErrorInfo's default.
        info.code = static_cast<int>(c->ToInt64().value_or(kInternalError));
      }
      if (const Value* m = error.Find("message"); m && m->is_string()) {
        info.message = m->as_string();
      }
      // `data` is taken from the mutable message, because `error` above is only a const reference.
      if (Value* d = message.Find("error")->Find("data")) {
        info.data = std::move(*d);
      }
    }
    answer = RPCError(info.code, std::move(info.message), std::move(info.data));
  }
  {
    // The answer is stored under the pending request's lock before waiters are woken.
    std::lock_guard<std::mutex> lock(pending->mu);
    pending->answer = std::move(answer);
  }
  pending->cv.notify_all();
  reply(std::nullopt);
}

base::Result<Peer> Session::ResolvePeer(const Value& params) {
  // A null `_meta`, or one without a protocol version, gives a legacy peer built from the
  // handshake's state.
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
  // An unsupported version is refused with data listing the supported versions and the one
  // requested.
  if (!Contains(std::begin(kModernVersions), std::end(kModernVersions), version->as_string())) {
    Value data = Value::MakeOrderedObject();
    data.Append("supported", VersionList(std::begin(kModernVersions), std::end(kModernVersions)));
    data.Append("requested", version->Clone());
    return RPCError(kUnsupportedProtocolVersion, "Unsupported protocol version", std::move(data));
  }
  Peer peer;
  peer.era = Era::kModern;
  peer.protocol_version = version->as_string();
  // Null capabilities count as none given.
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
  // A failed handler becomes an error message that carries the request's id.
  if (!response.ok()) {
    return ErrorMessage(std::move(id), ToRPCError(response.error()));
  }
  Value result = response->tool_result ? ToolResultJSON(std::move(*response->tool_result))
                                       : std::move(response->result);
  // Any result that is not an object is replaced by an empty one, so the keys below always have a
  // place.
  if (!result.is_object()) result = Value::MakeOrderedObject();
  // Modern results, and every server/discover result, get resultType "complete" as their first
  // member unless one is already set. They also get a `_meta` object holding the server info;
  // legacy results are sent as they are.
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
  // initialize resolves no peer and gets a default Peer.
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
    // Methods other than tools/call run through `chain_` at once, with a background context, and
    // are answered directly.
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

}  // namespace tervak::mcp
