// mcp (test-only): a scripted client that serves a Server over in-process
// pipes, framed as `serve` frames standard input, so a test reads like a
// conversation: Initialize(), Call("tools/list"),
// CallTool("get_thing", args).
#ifndef TERVAK_MCP_SCRIPTED_CLIENT_TESTING_H_
#define TERVAK_MCP_SCRIPTED_CLIENT_TESTING_H_

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/result.h"
#include "json/value.h"
#include "mcp/pipe_testing.h"
#include "mcp/server.h"

namespace tervak::mcp {

class ScriptedClient {
 public:
  // Starts serving `server` on a thread of its own; `server` must outlive
  // the client.
  explicit ScriptedClient(Server* server, base::Context ctx = base::Context::Background());
  ~ScriptedClient();
  ScriptedClient(const ScriptedClient&) = delete;
  ScriptedClient& operator=(const ScriptedClient&) = delete;

  // Writes one line (a line feed is added).
  base::Status SendLine(std::string_view line);
  // The next line the server wrote, without its line feed.
  base::Result<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  base::Result<json::Value> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Sends a request with the next numeric id and returns the server's next
  // message, which must carry that id.
  base::Result<json::Value> Call(std::string_view method, json::Value params = json::Value());
  // initialize with the capabilities, then notifications/initialized.
  base::Result<json::Value> Initialize(json::Value capabilities = json::Value::MakeObject(),
                                       std::string_view version = "2025-11-25");
  // tools/call of `name` with the arguments; the whole reply message.
  base::Result<json::Value> CallTool(std::string_view name,
                                     json::Value arguments = json::Value::MakeObject());

  // Ends the input and returns what Run returned.
  base::Status Finish();

 private:
  Pipe to_server_;
  Pipe from_server_;
  int64_t next_id_ = 0;
  base::Status status_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace tervak::mcp

#endif  // TERVAK_MCP_SCRIPTED_CLIENT_TESTING_H_
