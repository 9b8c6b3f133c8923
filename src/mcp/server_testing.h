// mcp/server_testing: the vocabulary the server's tests share: a small
// server with tools that reach every path of the layer, a scripted client
// over two pipes, and a fixture holding both.
#ifndef TERVAK_MCP_SERVER_TESTING_H_
#define TERVAK_MCP_SERVER_TESTING_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/testing/matchers.h"
#include "json/reader.h"
#include "json/writer.h"
#include "mcp/pipe_testing.h"
#include "mcp/server.h"
#include "mcp/tool.h"

namespace tervak::mcp::server_test {

using json::Value;

// Parses test JSON and records a failure that includes the text; on a parse error it returns a
// null Value so the test keeps running.
inline Value J(std::string_view text) {
  base::Result<Value> v = json::Parse(text);
  EXPECT_THAT(v, base::testing::IsOk()) << text;
  return v.ok() ? std::move(*v) : Value();
}
// Dereferences the write result directly, so it is meant for values the test built itself.
inline std::string W(const Value& v) { return *json::Write(v); }

// ---------------------------------------------------------------------------
// A small server with tools that reach every path of the layer.

struct EchoInput {
  std::string text;
  // Omitted from the wire when empty. The echo tool treats 0 as once: repeat 0 or 1 gives the text
  // once, and repeat 3 with "ab" gives "ababab".
  int repeat = 0;
};
inline std::vector<FieldSpec<EchoInput>> McpFields(const EchoInput*) {
  return {Field("text", &EchoInput::text, "what to echo", kRequired),
          Field("repeat", &EchoInput::repeat, "how many times", kOmitEmpty)};
}
// Tools that take no arguments use this input type with an empty field list.
struct NoInput {};
inline std::vector<FieldSpec<NoInput>> McpFields(const NoInput*) { return {}; }

// A gate a tool waits on until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Counts entries into Wait and is never decreased. AwaitWaiting(n) therefore means n calls have
  // arrived, not that n are still blocked.
  int waiting = 0;
  void Open() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
  int Waiting() {
    std::lock_guard<std::mutex> l(mu);
    return waiting;
  }
  // Waits until `n` callers are inside Wait.
  void AwaitWaiting(int n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return waiting >= n; });
  }
  bool Wait(const base::Context& ctx) {
    std::unique_lock<std::mutex> l(mu);
    ++waiting;
    // Wakes AwaitWaiting, which shares this condition variable.
    cv.notify_all();
    while (!open) {
      // Polls every 5 ms because cancelling the context does not notify this condition variable. A
      // cancelled wait returns false while the gate stays shut.
      cv.wait_for(l, std::chrono::milliseconds(5));
      if (ctx.Done()) return false;
    }
    return true;
  }
};

struct Tools {
  std::atomic<int> echo_calls{0};
  std::atomic<int> confirm_calls{0};
  std::atomic<bool> gate_saw_cancel{false};
  Gate gate;
  std::vector<std::string> seen_states;
  std::mutex mu;
  std::thread::id quick_thread, slow_thread;
};

inline InputRequests ConfirmForm() {
  Value params = J(R"({"mode":"form","message":"Really do it?\nApproval digest: abc",)"
                   R"("requestedSchema":{"type":"object","properties":{"confirm":)"
                   R"({"type":"boolean","description":"Confirm"}},"required":["confirm"]}})");
  InputRequests requests;
  // One request, under the key the confirm tool looks up with InputResponse. It asks for a form
  // with a required boolean confirm.
  requests.emplace_back("tervak-human-confirmation",
                        InputRequest{"elicitation/create", std::move(params),
                                     "Approve it elsewhere, then call again."});
  return requests;
}

// max_concurrent_calls sets the executor's limit, so a test can pass a small value to make calls
// queue.
inline std::unique_ptr<Server> MakeServer(Tools* tools, int max_concurrent_calls = 64) {
  auto server = std::make_unique<Server>(
      Implementation{
          .name = "test-server", .version = "9.9", .website_url = "https://example.invalid/mcp"},
      ServerOptions{.instructions = "Use the tools.",
                    .max_concurrent_calls = max_concurrent_calls});
  ToolAnnotations read_only{.read_only_hint = true,
                            .destructive_hint = false,
                            .idempotent_hint = true,
                            .open_world_hint = false};
  AddTool<EchoInput>(
      *server,
      {.name = "echo",
       .title = "Echo",
       .description = "Echo the text.",
       .annotations = read_only,
       .output_schema = ObjectSchema()},
      [tools](const base::Context&, const CallToolRequest& req, EchoInput in) -> ToolReturn<Value> {
        ++tools->echo_calls;
        // The typed input took the arguments by move, so the request's own arguments are empty by
        // the time the body runs.
        EXPECT_EQ(req.arguments.size(), 0u) << "the arguments moved into the input";
        std::string out;
        for (int i = 0; i < std::max(1, in.repeat); ++i) out += in.text;
        Value v = Value::MakeOrderedObject();
        v.Append("text", out);
        return v;
      });
  AddTool<NoInput>(
      *server, {.name = "fail", .title = "Fail", .description = "Always fails."},
      [](const base::Context&, const CallToolRequest&, const NoInput&) -> ToolReturn<Value> {
        // A coded error; the middleware test reads its code, REVISION_CONFLICT, from the tool
        // result.
        return base::Error::Coded("REVISION_CONFLICT", "expected 3, found 4");
      });
  AddTool<NoInput>(
      *server, {.name = "confirm", .title = "Confirm", .description = "Asks first."},
      [tools](const base::Context&, const CallToolRequest& req,
              const NoInput&) -> ToolReturn<Value> {
        ++tools->confirm_calls;
        {
          std::lock_guard<std::mutex> l(tools->mu);
          tools->seen_states.push_back(req.request_state.value_or("<none>"));
        }
        const Value* answer = req.InputResponse("tervak-human-confirmation");
        // First run: there is no answer yet, so the tool asks for the form and sets the request
        // state to state-1.
        if (answer == nullptr) return CallToolResult::NeedingInput(ConfirmForm(), "state-1");
        const Value* action = answer->Find("action");
        const Value* content = answer->Find("content");
        const Value* confirm = content ? content->Find("confirm") : nullptr;
        if (req.request_state != "state-1" || !action || !action->is_string() ||
            action->as_string() != "accept" || !confirm || !confirm->is_bool() ||
            !confirm->as_bool()) {
          return base::Error("human confirmation was declined or invalid; no change was made");
        }
        Value v = Value::MakeOrderedObject();
        v.Append("confirmed", true);
        return v;
      });
  AddTool<NoInput>(*server, {.name = "gate", .title = "Gate", .description = "Waits."},
                   [tools](const base::Context& ctx, const CallToolRequest&,
                           const NoInput&) -> ToolReturn<Value> {
                     // Records that the cancellation reached the tool, then returns the context's
                     // error.
                     if (!tools->gate.Wait(ctx)) {
                       tools->gate_saw_cancel = true;
                       return *ctx.Err();
                     }
                     Value v = Value::MakeOrderedObject();
                     v.Append("waited", true);
                     return v;
                   });
  AddTool<NoInput>(
      *server, {.name = "ask_forever", .description = "Never satisfied."},
      [](const base::Context&, const CallToolRequest&, const NoInput&) -> ToolReturn<Value> {
        // Always asks again, so a call rerun with answers never gets a result.
        return CallToolResult::NeedingInput(ConfirmForm(), "again");
      });
  AddTool<NoInput>(*server, {.name = "throws", .description = "Throws."},
                   [](const base::Context&, const CallToolRequest&,
                      const NoInput&) -> ToolReturn<Value> { throw std::runtime_error("boom"); });
  return server;
}

// ---------------------------------------------------------------------------
// A scripted client over two pipes.

class Client {
 public:
  // thread_ is declared last, so the pipes and status exist before the server thread uses them.
  explicit Client(Server* server, base::Context ctx = base::Context::Background())
      : thread_([this, server, ctx] {
          status_ = ServePipe(*server, ctx, to_server_, from_server_.writer());
          // Atomic, because the test may poll finished() while the server thread sets it.
          finished_ = true;
        }) {}
  ~Client() {
    (void)to_server_.writer()->Close();
    if (thread_.joinable()) thread_.join();
  }

  void SendLine(std::string_view line) {
    ASSERT_THAT(to_server_.writer()->Write(std::string(line) + "\n"), base::testing::IsOk());
  }
  // The next message the server wrote, as text without its line feed.
  std::string ReadRaw(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    base::Result<std::string> line = from_server_.ReadLine(timeout);
    // A read error comes back as its text in angle brackets, such as <timed out>, so a test
    // compares one string either way.
    if (!line.ok()) return "<" + line.error().text() + ">";
    EXPECT_EQ(line->back(), '\n');
    line->pop_back();
    return *line;
  }
  Value Read() { return J(ReadRaw()); }
  // True only when the read times out within wait; a message or any other error counts as not
  // silent.
  bool Silent(std::chrono::milliseconds wait) { return ReadRaw(wait) == "<timed out>"; }

  // Sends a request with the next id and returns the server's reply.
  Value Call(std::string_view method, std::string_view params = "") {
    const std::string id = std::to_string(++next_id_);
    // Built by concatenation: params are pasted in verbatim and must already be JSON text. An
    // empty string leaves params out.
    std::string line =
        R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + std::string(method) + "\"";
    if (!params.empty()) line += ",\"params\":" + std::string(params);
    line += "}";
    SendLine(line);
    Value reply = Read();
    // The id is compared as written text, so a reply to request 2 must carry the number 2. A reply
    // with no id compares as null and fails.
    EXPECT_EQ(reply.Find("id") ? W(*reply.Find("id")) : W(Value()), id) << W(reply);
    return reply;
  }
  Value Initialize(std::string_view capabilities = "{}", std::string_view version = "2025-11-25") {
    return Call("initialize", R"({"protocolVersion":")" + std::string(version) +
                                  R"(","capabilities":)" + std::string(capabilities) +
                                  R"(,"clientInfo":{"name":"script","version":"1"}})");
  }

  // Closes the server's input and returns what Run returned.
  base::Status Finish() {
    (void)to_server_.writer()->Close();
    // Joining here leaves the destructor nothing to join.
    thread_.join();
    return status_;
  }
  bool finished() const { return finished_; }
  Pipe& from_server() { return from_server_; }
  // The thread that runs the server, and so reads its input.
  std::thread::id reading_thread() const { return thread_.get_id(); }

 private:
  Pipe to_server_;
  Pipe from_server_;
  int next_id_ = 0;
  base::Status status_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// Ends right after the clientCapabilities key; ModernParams supplies that value and closes _meta.
inline constexpr std::string_view kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientInfo":{"name":"v2","version":"1"},)"
    R"("io.modelcontextprotocol/clientCapabilities":)";

inline std::string ModernParams(std::string_view rest, std::string_view caps = "{}") {
  // For rest "name":"echo" and caps {}, this yields
  // {"_meta":{…,"io.modelcontextprotocol/clientCapabilities":{}},"name":"echo"}.
  std::string p = "{" + std::string(kModernMeta) + std::string(caps) + "}";
  if (!rest.empty()) p += "," + std::string(rest);
  return p + "}";
}

class ServerTest : public ::testing::Test {
 protected:
  // Declared before server_, so the pointer passed to MakeServer refers to a constructed object,
  // and it is destroyed after the server.
  Tools tools_;
  std::unique_ptr<Server> server_ = MakeServer(&tools_);
};

}  // namespace tervak::mcp::server_test

#endif  // TERVAK_MCP_SERVER_TESTING_H_
