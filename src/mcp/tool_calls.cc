#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/executor.h"
#include "json/value.h"
#include "mcp/protocol.h"
#include "mcp/server.h"
#include "mcp/session.h"

namespace tervak::mcp {
namespace {

using json::Value;

using internal::CallState;
using internal::ErrorMessage;
using internal::IDKey;
using internal::Pending;
using internal::Reply;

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

}  // namespace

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

}  // namespace tervak::mcp
