// mcp: the server: the tool registry, receiving middleware, and the
// connection loop that speaks JSON-RPC 2.0 over a MessageReader and a
// WriteCloser.
//
// What one connection does:
//   - Both protocol eras in one process. `initialize` negotiates a legacy
//     version (a supported request is echoed, any other gets 2025-11-25)
//     and keeps the client's capabilities; a request whose
//     params._meta carries "io.modelcontextprotocol/protocolVersion" is
//     served statelessly with that request's own capabilities, and every
//     result it gets carries "resultType" and the server's identity in
//     _meta. Such a request may be the very first line.
//   - Methods: initialize, ping, tools/list, tools/call, server/discover,
//     notifications/initialized and notifications/cancelled. An unknown
//     method is -32601, an unknown tool -32602, a JSON value that is not
//     a JSON-RPC message -32600, wrong parameter types -32602, an
//     unsupported stateless version -32022. A JSON-RPC batch is accepted in
//     a 2025-03-26 session only. A line that is not one JSON value never
//     reaches the server: the framing fails the input, which ends serving.
//   - Each tools/call runs as a task on a bounded executor (at most
//     max_concurrent_calls at once, the rest queued in arrival order), with
//     a context that notifications/cancelled cancels (a cancelled call gets
//     no reply; one cancelled while still queued never runs). Other
//     requests, and the calls of quick tools (Tool::quick), are answered in
//     arrival order on the reading thread. Every message goes out as one
//     whole line through a single lock.
//   - A tool result that needs input goes back to a "2026-07-28" (or
//     later, or unversioned) client as resultType "input_required". For an
//     earlier client that declared the capability, the server sends the
//     requests itself (elicitation/create as a server request), keeps
//     reading while it waits (the waiting call gives its executor slot to
//     the next one), then runs the call again with the answers
//     and the request state. A client that cannot answer gets a result
//     marked as an error whose text is the requests' messages: nothing is
//     done without the input (fail closed). A quick tool never gets its
//     input: a result of one that needs input becomes a result marked as
//     an error, "tool <name> runs on the reading thread and cannot ask for
//     input", since the answer could only be read by the thread waiting
//     for it.
//   - When the input ends or fails, or the context is cancelled, the
//     server stops reading and waits for the tool calls already accepted
//     (running or queued) to finish and their replies to be written before
//     Run returns; the server's own requests still unanswered fail at once.
//     Those calls run on contexts of their own, so a signal that ends
//     serving never cuts a call (such as a rollback) off half-way.
//   - The program's own policy around calls (such as giving freed memory
//     back) comes in through one hook (SetCallHook); the library itself
//     decides nothing about memory.
#ifndef TERVAK_MCP_SERVER_H_
#define TERVAK_MCP_SERVER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/executor.h"
#include "base/result.h"
#include "json/value.h"
#include "mcp/protocol.h"
#include "mcp/transport.h"

namespace tervak::mcp {

// A tool's body. It runs on an executor thread and may be called for
// several calls at once. The arguments have already passed the tool's input
// schema; the handler may move them out of the request (the server keeps
// its own copy when it may need to run the call again) but leaves the rest
// of the request as it is. A handler taking `const CallToolRequest&` fits
// too. An exception that escapes it becomes an error result.
using ToolHandler = std::function<CallToolResult(const base::Context&, CallToolRequest&)>;

// One incoming request as receiving middleware sees it.
struct Request {
  std::string method;
  // An object, or null when absent. For tools/call, "arguments",
  // "inputResponses" and "_meta" have moved into `call`.
  json::Value params;
  Peer peer;
  // Set for tools/call: the decoded call. The tool's handler may move the
  // arguments out of it, so middleware reads them before calling on.
  CallToolRequest* call = nullptr;
};

// What a method handler answers: `tool_result` for tools/call, `result`
// (a JSON object) for every other method.
struct Response {
  json::Value result;
  std::optional<CallToolResult> tool_result;
};

// A method handler: an error becomes a JSON-RPC error response (its own
// code for an RPCError, else -32603 with its text).
using MethodHandler = std::function<base::Result<Response>(const base::Context&, const Request&)>;
// Receiving middleware wraps the handler of every incoming request.
using Middleware = std::function<MethodHandler(MethodHandler next)>;

// One accepted tool call, as the call hook sees it.
struct CallInfo {
  size_t request_bytes = 0;  // the length of the line the call came in
  bool quick = false;        // the tool is quick (Tool::quick)
};
// Called on the reading thread as a tool call is accepted. What it returns,
// unless empty, is the after-call part: it runs once the call's reply is
// out (or the call was dropped), on the thread that ran the call. Either
// part may be called for several calls at once.
using CallHook = std::function<std::function<void()>(const CallInfo&)>;

struct ServerOptions {
  // Shown to the client by initialize and server/discover; left out when
  // empty.
  std::string instructions{};
  // ttlMs of stateless list and discover results.
  int64_t list_ttl_ms = 60000;
  // How many times one legacy call may be run again with elicited answers
  // before it fails closed.
  int max_elicitation_rounds = 4;
  // How many tool calls run at once; later ones wait in arrival order. A
  // call waiting for the client's answer to an elicitation does not count.
  int max_concurrent_calls = 64;
};

class Server {
 public:
  explicit Server(Implementation implementation, ServerOptions options = {});

  // Registers a tool; tools/list shows tools in registration order. A
  // second registration of a name replaces the first in its place. Tools
  // are registered before Run and not changed while it runs.
  void AddTool(Tool tool, ToolHandler handler);

  // Adds receiving middleware. Each one wraps everything added before it,
  // so the last one added sees a request first and its result last.
  void AddReceivingMiddleware(Middleware middleware);

  // Sets the call hook (none by default); set before Run.
  void SetCallHook(CallHook hook) { call_hook_ = std::move(hook); }

  const Implementation& implementation() const { return implementation_; }
  const ServerOptions& options() const { return options_; }
  // The registered tools in order.
  std::vector<Tool> Tools() const;

  // The tools array that tools/list answers with, as JSON text.
  base::Result<std::string> ListedToolsText() const;
  // Makes tools/list answer with `text` in place of writing the array when
  // a session starts: the ListedToolsText of a server with the same tools,
  // written beforehand (at build time), so that start-up builds no schema.
  // The caller answers for the two being equal. Set before Run.
  void UseListedToolsText(std::string text);

  // The executor every tool call of this server runs on (at most
  // max_concurrent_calls at once). It lives as long as the server, so tool
  // bodies and the stores they use can hand it work or give their slot up
  // while they wait (base::Executor::BlockingScope).
  base::Executor& executor() const { return *executor_; }

  // Serves one connection until the input ends or fails, or `ctx` is
  // cancelled (which closes `in` to stop a blocked read). A line that the
  // framing refuses (too long, not one JSON value) fails the input, so it
  // ends serving like any other read error. Returns the
  // read's error (base::EOFError() when the input simply ended), the
  // context's error once it was cancelled, or a write error. `in` and `out`
  // must outlive the call; both are closed before it returns.
  base::Status Run(const base::Context& ctx, MessageReader* in, WriteCloser* out);

 private:
  friend class Session;

  struct Registered {
    Tool tool;
    ToolHandler handler;
  };

  Implementation implementation_;
  ServerOptions options_;
  std::vector<Registered> tools_;
  std::vector<Middleware> middleware_;
  CallHook call_hook_;
  std::optional<std::string> listed_tools_text_;
  std::unique_ptr<base::Executor> executor_;
};

}  // namespace tervak::mcp

#endif  // TERVAK_MCP_SERVER_H_
