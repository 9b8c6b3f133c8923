// mcp/session: one connection a Server serves, as the files of the
// server share it (messages, methods, tool calls): the session, its reply
// slots, the state of running calls and of the server's own requests, and
// the JSON-RPC helpers they use. Not for use outside the package.
#ifndef TERVAK_MCP_SESSION_H_
#define TERVAK_MCP_SESSION_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/executor.h"
#include "base/result.h"
#include "json/value.h"
#include "mcp/protocol.h"
#include "mcp/server.h"
#include "mcp/transport.h"

namespace tervak::mcp {
namespace internal {

// One reply slot per incoming message; called exactly once, with the
// message to send or nothing (notifications, responses, cancelled calls).
using Reply = std::function<void(std::optional<json::Value>)>;

// A JSON-RPC error response; `id` null leaves the id out, as for input
// whose id could not be read.
json::Value ErrorMessage(json::Value id, RPCErrorInfo info);
json::Value ErrorMessage(json::Value id, int code, std::string message);

// The key under which a request id is looked up for cancellation. A
// string "1" and a number 1 are different ids. Strings compare by value,
// however they were written ("\u0073low" is "slow"), except one whose
// value holds U+FFFD: that may stand for a lone surrogate, and every lone
// surrogate reads as U+FFFD ("\ud800" and "\udfff" alike), so such an id
// kept as its own bytes (the line reader keeps a request's id and a
// cancellation's requestId so) is its exact text.
std::string IDKey(const json::Value& id);

// Whether `v` is one of [begin, end).
bool Contains(const std::string_view* begin, const std::string_view* end, std::string_view v);
// The versions [begin, end) as a JSON array.
json::Value VersionList(const std::string_view* begin, const std::string_view* end);

// One running tool call.
struct CallState {
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::atomic<bool> cancelled{false};
  // The request's id: taken by the task when it runs, or by the refusal
  // when it could not be queued.
  json::Value id;
};

// An answer the server waits for from the client.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<json::Value>> answer;
  bool call_done = false;  // the waiting call's context ended
};

}  // namespace internal

class Session {
  using Value = json::Value;
  using Reply = internal::Reply;
  using CallState = internal::CallState;
  using Pending = internal::Pending;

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

}  // namespace tervak::mcp

#endif  // TERVAK_MCP_SESSION_H_
