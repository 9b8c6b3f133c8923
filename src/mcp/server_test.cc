#include "mcp/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/testing/matchers.h"
#include "json/reader.h"
#include "json/writer.h"
#include "mcp/line_reader.h"
#include "mcp/pipe_testing.h"
#include "mcp/tool.h"

namespace tervak::mcp::server_test {
namespace {

using base::testing::IsOk;
using json::Value;
using ::testing::HasSubstr;
using ::testing::Not;

Value J(std::string_view text) {
  base::Result<Value> v = json::Parse(text);
  EXPECT_THAT(v, IsOk()) << text;
  return v.ok() ? std::move(*v) : Value();
}
std::string W(const Value& v) { return *json::Write(v); }

// ---------------------------------------------------------------------------
// A small server with tools that reach every path of the layer.

struct EchoInput {
  std::string text;
  int repeat = 0;
};
std::vector<FieldSpec<EchoInput>> McpFields(const EchoInput*) {
  return {Field("text", &EchoInput::text, "what to echo", kRequired),
          Field("repeat", &EchoInput::repeat, "how many times", kOmitEmpty)};
}
struct NoInput {};
std::vector<FieldSpec<NoInput>> McpFields(const NoInput*) { return {}; }

// A gate a tool waits on until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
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
    cv.notify_all();
    while (!open) {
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

InputRequests ConfirmForm() {
  Value params = J(R"({"mode":"form","message":"Really do it?\nApproval digest: abc",)"
                   R"("requestedSchema":{"type":"object","properties":{"confirm":)"
                   R"({"type":"boolean","description":"Confirm"}},"required":["confirm"]}})");
  InputRequests requests;
  requests.emplace_back("tervak-human-confirmation",
                        InputRequest{"elicitation/create", std::move(params),
                                     "Approve it elsewhere, then call again."});
  return requests;
}

std::unique_ptr<Server> MakeServer(Tools* tools, int max_concurrent_calls = 64) {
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
  explicit Client(Server* server, base::Context ctx = base::Context::Background())
      : thread_([this, server, ctx] {
          status_ = ServePipe(*server, ctx, to_server_, from_server_.writer());
          finished_ = true;
        }) {}
  ~Client() {
    (void)to_server_.writer()->Close();
    if (thread_.joinable()) thread_.join();
  }

  void SendLine(std::string_view line) {
    ASSERT_THAT(to_server_.writer()->Write(std::string(line) + "\n"), IsOk());
  }
  // The next message the server wrote, as text without its line feed.
  std::string ReadRaw(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    base::Result<std::string> line = from_server_.ReadLine(timeout);
    if (!line.ok()) return "<" + line.error().text() + ">";
    EXPECT_EQ(line->back(), '\n');
    line->pop_back();
    return *line;
  }
  Value Read() { return J(ReadRaw()); }
  bool Silent(std::chrono::milliseconds wait) { return ReadRaw(wait) == "<timed out>"; }

  // Sends a request with the next id and returns the server's reply.
  Value Call(std::string_view method, std::string_view params = "") {
    const std::string id = std::to_string(++next_id_);
    std::string line =
        R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + std::string(method) + "\"";
    if (!params.empty()) line += ",\"params\":" + std::string(params);
    line += "}";
    SendLine(line);
    Value reply = Read();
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

constexpr std::string_view kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientInfo":{"name":"v2","version":"1"},)"
    R"("io.modelcontextprotocol/clientCapabilities":)";

std::string ModernParams(std::string_view rest, std::string_view caps = "{}") {
  std::string p = "{" + std::string(kModernMeta) + std::string(caps) + "}";
  if (!rest.empty()) p += "," + std::string(rest);
  return p + "}";
}

class ServerTest : public ::testing::Test {
 protected:
  Tools tools_;
  std::unique_ptr<Server> server_ = MakeServer(&tools_);
};

// ---------------------------------------------------------------------------
// Handshake and listing.

TEST_F(ServerTest, InitializeNegotiatesTheVersion) {
  struct Row {
    std::string requested;
    std::string agreed;
  } rows[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"1999-01-01", "2025-11-25"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.requested);
    Client c(server_.get());
    c.SendLine(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
               row.requested + R"(","capabilities":{},"clientInfo":{"name":"x","version":"1"}}})");
    EXPECT_EQ(c.ReadRaw(),
              R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":")" + row.agreed +
                  R"(","capabilities":{"tools":{}},"serverInfo":{"name":"test-server",)"
                  R"("version":"9.9","websiteUrl":"https://example.invalid/mcp"},)"
                  R"("instructions":"Use the tools."}})");
    c.SendLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    c.SendLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    EXPECT_EQ(c.ReadRaw(), R"({"jsonrpc":"2.0","id":1,"result":{}})") << "ping after initialized";
  }
}

TEST_F(ServerTest, PingBeforeAnythingElseIsAnswered) {
  Client c(server_.get());
  c.SendLine(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  EXPECT_EQ(c.ReadRaw(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
}

TEST_F(ServerTest, LegacyToolsListKeepsOrderAndFields) {
  Client c(server_.get());
  c.Initialize();
  std::string raw;
  c.SendLine(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})");
  raw = c.ReadRaw();
  EXPECT_THAT(raw, ::testing::StartsWith(
                       R"({"jsonrpc":"2.0","id":5,"result":{"tools":[{"name":"echo",)"
                       R"("title":"Echo","description":"Echo the text.","inputSchema":)"
                       R"({"type":"object","properties":{"text":{"type":"string",)"
                       R"("description":"what to echo"},"repeat":{"type":"integer",)"
                       R"("description":"how many times"}},"required":["text"],)"
                       R"("additionalProperties":false},"outputSchema":{"type":"object"},)"
                       R"("annotations":{"readOnlyHint":true,"destructiveHint":false,)"
                       R"("idempotentHint":true,"openWorldHint":false}},{"name":"fail",)"));
  Value list = J(raw);
  std::vector<std::string> names;
  for (const Value& t : list.Find("result")->Find("tools")->items()) {
    names.emplace_back(t.Find("name")->as_string());
  }
  EXPECT_THAT(names,
              ::testing::ElementsAre("echo", "fail", "confirm", "gate", "ask_forever", "throws"));
  EXPECT_EQ(list.Find("result")->Find("ttlMs"), nullptr);
  EXPECT_EQ(list.Find("result")->Find("resultType"), nullptr);
}

// A tools array written beforehand is what every tools/list answers with,
// in both eras, and ListedToolsText is the array the server writes itself.
TEST_F(ServerTest, ToolsListAnswersWithTheTextGivenBeforehand) {
  {
    Client c(server_.get());
    c.SendLine(R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})");
    base::Result<std::string> text = server_->ListedToolsText();
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(c.ReadRaw(), R"({"jsonrpc":"2.0","id":"l","result":{"tools":)" + *text + "}}");
  }
  server_->UseListedToolsText(R"([{"name":"written"}])");
  Client c(server_.get());
  c.Initialize();
  c.SendLine(R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})");
  EXPECT_EQ(c.ReadRaw(), R"({"jsonrpc":"2.0","id":"l","result":{"tools":[{"name":"written"}]}})");
  Value modern = c.Call("tools/list", ModernParams(""));
  EXPECT_EQ(W(*modern.Find("result")->Find("tools")), R"([{"name":"written"}])");
  // The tools themselves are still served.
  Value echo = c.Call("tools/call", R"({"name":"echo","arguments":{"text":"hi"}})");
  EXPECT_NE(echo.Find("result"), nullptr) << W(echo);
}

TEST_F(ServerTest, ModernRequestMayBeTheFirstLine) {
  Client c(server_.get());
  Value reply = c.Call("tools/list", ModernParams(""));
  const Value& result = *reply.Find("result");
  EXPECT_EQ(W(*result.Find("resultType")), R"("complete")");
  EXPECT_EQ(W(*result.Find("ttlMs")), "60000");
  EXPECT_EQ(W(*result.Find("cacheScope")), R"("public")");
  EXPECT_EQ(W(*result.Find("_meta")),
            R"({"io.modelcontextprotocol/serverInfo":{"name":"test-server",)"
            R"("version":"9.9","websiteUrl":"https://example.invalid/mcp"}})");
  EXPECT_EQ(result.Find("tools")->items().size(), 6u);

  Value call = c.Call("tools/call", ModernParams(R"("name":"echo","arguments":{"text":"hi"})"));
  EXPECT_EQ(W(*call.Find("result")),
            R"({"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"test-server",)"
            R"("version":"9.9","websiteUrl":"https://example.invalid/mcp"}},)"
            R"("content":[{"text":"{\"text\":\"hi\"}","type":"text"}],)"
            R"("resultType":"complete","structuredContent":{"text":"hi"}})");
}

TEST_F(ServerTest, DiscoverAndUnsupportedModernVersion) {
  Client c(server_.get());
  c.SendLine(R"({"jsonrpc":"2.0","id":"d","method":"server/discover","params":)" +
             ModernParams("", R"({"elicitation":{"form":{}}})") + "}");
  EXPECT_EQ(c.ReadRaw(), R"({"jsonrpc":"2.0","id":"d","result":{"resultType":"complete",)"
                         R"("supportedVersions":["2026-07-28"],"capabilities":{"tools":{}},)"
                         R"("instructions":"Use the tools.","ttlMs":60000,"cacheScope":"public",)"
                         R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"test-server",)"
                         R"("version":"9.9","websiteUrl":"https://example.invalid/mcp"}}}})");
  c.SendLine(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"_meta":)"
             R"({"io.modelcontextprotocol/protocolVersion":"1900-01-01"}}})");
  EXPECT_EQ(c.ReadRaw(), R"({"jsonrpc":"2.0","id":2,"error":{"code":-32022,"message":)"
                         R"("Unsupported protocol version","data":{"supported":["2026-07-28"],)"
                         R"("requested":"1900-01-01"}}})");
}

// ---------------------------------------------------------------------------
// Tool calls.

TEST_F(ServerTest, ToolResults) {
  Client c(server_.get());
  c.Initialize();
  struct Row {
    std::string name;
    std::string params;
    std::string result;
  } rows[] = {
      {"success", R"({"name":"echo","arguments":{"text":"ab","repeat":2}})",
       R"({"content":[{"type":"text","text":"{\"text\":\"abab\"}"}],"structuredContent":{"text":"abab"}})"},
      {"handler error", R"({"name":"fail"})",
       R"({"content":[{"type":"text","text":"REVISION_CONFLICT: expected 3, found 4"}],"isError":true})"},
      {"missing argument", R"({"name":"echo","arguments":{}})",
       R"({"content":[{"type":"text","text":"invalid arguments: missing required property \"text\""}],"isError":true})"},
      {"unexpected argument", R"({"name":"echo","arguments":{"text":"a","loud":true}})",
       R"({"content":[{"type":"text","text":"invalid arguments: unexpected property \"loud\""}],"isError":true})"},
      {"wrong type", R"({"name":"echo","arguments":{"text":1}})",
       R"({"content":[{"type":"text","text":"invalid arguments: text: got number, want string"}],"isError":true})"},
      {"arguments not an object", R"({"name":"echo","arguments":[1]})",
       R"({"content":[{"type":"text","text":"invalid arguments: arguments: got array, want object"}],"isError":true})"},
      {"handler throws", R"({"name":"throws"})",
       R"({"content":[{"type":"text","text":"tool throws failed: boom"}],"isError":true})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tools_.echo_calls = 0;
    c.SendLine(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":)" + row.params + "}");
    EXPECT_EQ(c.ReadRaw(), R"({"jsonrpc":"2.0","id":9,"result":)" + row.result + "}");
    if (row.name != "success") {
      EXPECT_EQ(tools_.echo_calls, 0);
    }
  }
}

TEST_F(ServerTest, JSONRPCErrors) {
  Client c(server_.get());
  c.Initialize();
  struct Row {
    std::string name;
    std::string line;
    std::string reply;  // empty: no reply
  } rows[] = {
      {"not an object", "42",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: a message must be an object"}})"},
      {"batch outside 2025-03-26", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: batches are not supported"}})"},
      {"wrong jsonrpc", R"({"jsonrpc":"1.0","id":3,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""}})"},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: id must be a string or a number"}})"},
      {"method not a text", R"({"jsonrpc":"2.0","id":4,"method":7})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"Invalid Request: method must be a string"}})"},
      {"neither method nor answer", R"({"jsonrpc":"2.0","id":4})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"Invalid Request: no method, result or error"}})"},
      {"unknown method", R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found"}})"},
      {"params not an object", R"({"jsonrpc":"2.0","id":6,"method":"tools/list","params":[1]})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Invalid params: params must be an object"}})"},
      {"unknown tool", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"nope"}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Unknown tool: nope"}})"},
      {"tool name missing", R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"Invalid params: tools/call needs a tool name"}})"},
      {"requestState not a text",
       R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo","requestState":1}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"Invalid params: requestState must be a string"}})"},
      {"cursor never handed out",
       R"({"jsonrpc":"2.0","id":"c","method":"tools/list","params":{"cursor":"x"}})",
       R"({"jsonrpc":"2.0","id":"c","error":{"code":-32602,"message":"Invalid params: unknown cursor"}})"},
      {"initialize without version",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params: protocolVersion must be a string"}})"},
      {"modern version not a text",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":3}}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params: the protocol version must be a string"}})"},
      {"answer to a request never sent", R"({"jsonrpc":"2.0","id":77,"result":{}})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: response to an unknown request"}})"},
      {"error answer never asked for",
       R"({"jsonrpc":"2.0","id":"x","error":{"code":1,"message":"m"}})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: response to an unknown request"}})"},
      {"unknown notification", R"({"jsonrpc":"2.0","method":"notifications/whatever"})", ""},
      {"cancel of an unknown request",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    c.SendLine(row.line);
    if (row.reply.empty()) {
      EXPECT_TRUE(c.Silent(std::chrono::milliseconds(50)));
    } else {
      EXPECT_EQ(c.ReadRaw(), row.reply);
    }
  }
  // The server still serves after all of that.
  EXPECT_EQ(W(*c.Call("ping").Find("result")), "{}");
}

// Every reply carries its request's id as the client wrote it: the same
// bytes, whatever the reader makes of them. Two lone surrogates decode
// alike; their replies must still tell them apart.
TEST_F(ServerTest, RepliesCarryTheRequestIDAsWritten) {
  Client c(server_.get());
  c.Initialize();
  struct Row {
    std::string name;
    std::string id;  // as written in the request
  } rows[] = {
      {"zero", "0"},
      {"integer", "7"},
      {"negative", "-5"},
      {"fraction", "1.5"},
      {"exponent", "1e2"},
      {"exponent with sign", "2E+3"},
      {"30 digits", "123456789012345678901234567890"},
      {"empty string", R"("")"},
      {"plain string", R"("abc")"},
      {"escaped NUL", R"("a\u0000b")"},
      {"escaped quote", R"("q\"uote")"},
      {"escaped backslash", R"("back\\slash")"},
      {"e-acute as UTF-8", "\"\xC3\xA9\""},
      {"e-acute escaped", R"("\u00e9")"},
      {"e-acute escaped in capitals", R"("\u00E9")"},
      {"surrogate pair", R"("\ud83c\udfb9")"},
      {"lone high surrogate", R"("\ud800")"},
      {"lone low surrogate", R"("\udfff")"},
      {"lone surrogate among text", R"("a\udc00b")"},
      {"escaped solidus", R"("a\/b")"},
      {"escaped line feed", R"("line\nfeed")"},
      {"escaped tab and return", R"("\t\r")"},
      {"what the writer would escape", R"("<&>")"},
      {"line separator as UTF-8", "\"\xE2\x80\xA8\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string head = R"({"jsonrpc":"2.0","id":)" + row.id;
    c.SendLine(head + R"(,"method":"ping"})");
    EXPECT_EQ(c.ReadRaw(), head + R"(,"result":{}})") << "ping";

    c.SendLine(head +
               R"(,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})");
    EXPECT_EQ(c.ReadRaw(),
              head + R"(,"result":{"content":[{"type":"text","text":"{\"text\":\"x\"}"}],)"
                     R"("structuredContent":{"text":"x"}}})")
        << "tool call";

    c.SendLine(head + R"(,"method":"tools/call","params":{"name":"fail"}})");
    EXPECT_EQ(
        c.ReadRaw(),
        head +
            R"(,"result":{"content":[{"type":"text","text":"REVISION_CONFLICT: expected 3, found 4"}],"isError":true}})")
        << "tool error";

    c.SendLine(head + R"(,"method":"resources/list"})");
    EXPECT_EQ(c.ReadRaw(), head + R"(,"error":{"code":-32601,"message":"Method not found"}})")
        << "error reply";

    c.SendLine(R"({"jsonrpc":"1.0","id":)" + row.id + R"(,"method":"ping"})");
    EXPECT_EQ(
        c.ReadRaw(),
        head + R"(,"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""}})")
        << "invalid request";

    c.SendLine(head + R"(,"method":"tools/call","params":)" +
               ModernParams(R"("name":"confirm")", R"({"elicitation":{"form":{}}})") + "}");
    const std::string input_required = head + R"(,"result":{"resultType":"input_required",)";
    EXPECT_EQ(c.ReadRaw().substr(0, input_required.size()), input_required) << "input required";
  }
}

// Where the id stands in its message, and how its key is written, does not
// change what the reply carries; nor does a batch.
TEST_F(ServerTest, RepliesCarryTheRequestIDAsWrittenWhereverItStands) {
  struct Row {
    std::string name;
    std::string line;
    std::string reply;
  } rows[] = {
      {"id last", R"({"method":"ping","jsonrpc":"2.0","id":"\ud800"})",
       R"({"jsonrpc":"2.0","id":"\ud800","result":{}})"},
      {"id after params holding ids and brackets",
       R"({"jsonrpc":"2.0","method":"ping","params":{"a":[{"id":"\udfff"},"}\"{"]},"id":"\ud800"})",
       R"({"jsonrpc":"2.0","id":"\ud800","result":{}})"},
      {"white space around",
       " { \"jsonrpc\" : \"2.0\" ,\t\"id\" :\t\"\\ud800\" , \"method\":\"ping\" } ",
       R"({"jsonrpc":"2.0","id":"\ud800","result":{}})"},
      {"key written with escapes", R"({"jsonrpc":"2.0","\u0069\u0064":"\ud800","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"\ud800","result":{}})"},
      {"repeated key keeps the last",
       R"({"jsonrpc":"2.0","id":"\udfff","method":"ping","id":"\ud800"})",
       R"({"jsonrpc":"2.0","id":"\ud800","result":{}})"},
      {"repeated key, last a number",
       R"({"jsonrpc":"2.0","id":"\udfff","method":"ping","id":1.50})",
       R"({"jsonrpc":"2.0","id":1.50,"result":{}})"},
      {"a key holding id", R"({"jsonrpc":"2.0","xid":"\udfff","id":"\ud800","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"\ud800","result":{}})"},
      // Not valid UTF-8: the reply carries what the reader made of it.
      {"invalid UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":\"a\xFF\",\"method\":\"ping\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":\"a\xEF\xBF\xBD\",\"result\":{}}"},
  };
  Client c(server_.get());
  c.Initialize();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    c.SendLine(row.line);
    EXPECT_EQ(c.ReadRaw(), row.reply);
  }

  Client batch(server_.get());
  batch.Initialize("{}", "2025-03-26");
  batch.SendLine(
      R"([{"jsonrpc":"2.0","id":"\ud800","method":"ping"}, {"jsonrpc":"2.0","method":"x"},)"
      R"( 5, {"jsonrpc":"2.0","id":"\udfff","method":"nope"}])");
  EXPECT_EQ(
      batch.ReadRaw(),
      R"([{"jsonrpc":"2.0","id":"\ud800","result":{}},)"
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: a message must be an object"}},)"
      R"({"jsonrpc":"2.0","id":"\udfff","error":{"code":-32601,"message":"Method not found"}}])");
}

// A call whose id is written with escapes is cancelled by its decoded id.
TEST_F(ServerTest, CallWithAnEscapedIDIsCancelledByItsValue) {
  Client c(server_.get());
  c.Initialize();
  c.SendLine(
      R"({"jsonrpc":"2.0","id":"\u0073low","method":"tools/call","params":{"name":"gate"}})");
  tools_.gate.AwaitWaiting(1);
  c.SendLine(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow"}})");
  for (int i = 0; i < 400 && !tools_.gate_saw_cancel; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(tools_.gate_saw_cancel);
  EXPECT_EQ(W(*c.Call("ping").Find("result")), "{}") << "the cancelled call is never answered";
}

// A line that is not one JSON value, or one too long, is never answered:
// it ends serving with the framing's error, and what follows it is not
// read.
TEST_F(ServerTest, InvalidLineEndsServing) {
  const std::string invalid = "MCP stdio input must contain one valid JSON message per line";
  struct Row {
    std::string name;
    std::string line;
    std::string error;
  } rows[] = {
      {"cut short", R"({"jsonrpc":"2.0",)", invalid},
      {"blank line", "", invalid},
      {"spaces only", " \t", invalid},
      {"two values on one line", R"({"jsonrpc":"2.0","id":1,"method":"ping"} {})", invalid},
      {"longer than the limit", "\"" + std::string(kMaximumLineBytes, 'x') + "\"",
       "MCP message exceeds the configured byte limit (5242880 bytes)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Client c(server_.get());
    c.Initialize();
    // One write: the server may close its input as soon as it read the line.
    c.SendLine(row.line + "\n" + R"({"jsonrpc":"2.0","id":"after","method":"ping"})");
    base::Status st = c.Finish();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), row.error);
    EXPECT_EQ(c.ReadRaw(), "<EOF>") << "nothing after the invalid line is answered";
  }
}

TEST_F(ServerTest, BatchesIn20250326Sessions) {
  Client c(server_.get());
  c.Initialize("{}", "2025-03-26");
  c.SendLine(
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}},)"
      R"({"jsonrpc":"2.0","id":3,"method":"nope"}])");
  EXPECT_EQ(
      c.ReadRaw(),
      R"([{"jsonrpc":"2.0","id":1,"result":{}},)"
      R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"{\"text\":\"x\"}"}],"structuredContent":{"text":"x"}}},)"
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}}])");
  c.SendLine("[]");
  EXPECT_EQ(
      c.ReadRaw(),
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: empty batch"}})");
}

TEST_F(ServerTest, CallsRunConcurrently) {
  Client c(server_.get());
  c.Initialize();
  c.SendLine(R"({"jsonrpc":"2.0","id":"g","method":"tools/call","params":{"name":"gate"}})");
  tools_.gate.AwaitWaiting(1);
  // The gate is still shut, yet another call and a ping are answered.
  Value echo = c.Call("tools/call", R"({"name":"echo","arguments":{"text":"q"}})");
  EXPECT_EQ(W(*echo.Find("result")->Find("structuredContent")), R"({"text":"q"})");
  EXPECT_EQ(W(*c.Call("ping").Find("result")), "{}");
  tools_.gate.Open();
  EXPECT_EQ(
      c.ReadRaw(),
      R"({"jsonrpc":"2.0","id":"g","result":{"content":[{"type":"text","text":"{\"waited\":true}"}],"structuredContent":{"waited":true}}})");
}

// A quick tool is answered on the reading thread, with nothing to wake;
// any other call goes to a call thread, so a call that waits never holds up
// the reading (above). A quick tool cannot be given input: the answer
// could only be read by the thread that would wait for it, so its input
// request fails the call, whatever the client could answer.
TEST_F(ServerTest, QuickToolsRunOnTheReadingThread) {
  AddTool<NoInput>(
      *server_, {.name = "quick", .description = "Answers at once.", .quick = true},
      [this](const base::Context&, const CallToolRequest&, const NoInput&) -> ToolReturn<Value> {
        tools_.quick_thread = std::this_thread::get_id();
        return Value::MakeOrderedObject();
      });
  AddTool<NoInput>(
      *server_, {.name = "slow", .description = "Takes a call thread."},
      [this](const base::Context&, const CallToolRequest&, const NoInput&) -> ToolReturn<Value> {
        tools_.slow_thread = std::this_thread::get_id();
        return Value::MakeOrderedObject();
      });
  Client c(server_.get());
  c.Initialize();
  c.SendLine(R"({"jsonrpc":"2.0","id":"g","method":"tools/call","params":{"name":"gate"}})");
  tools_.gate.AwaitWaiting(1);
  for (const char* name : {"quick", "slow"}) {
    Value reply = c.Call("tools/call", std::string(R"({"name":")") + name + R"("})");
    EXPECT_EQ(W(*reply.Find("result")->Find("structuredContent")), "{}") << name;
  }
  EXPECT_EQ(tools_.quick_thread, c.reading_thread());
  EXPECT_NE(tools_.slow_thread, c.reading_thread());
  EXPECT_NE(tools_.slow_thread, std::thread::id());
  tools_.gate.Open();
  EXPECT_THAT(c.ReadRaw(), HasSubstr(R"("id":"g")"));
}

TEST_F(ServerTest, QuickToolsCannotAskForInput) {
  AddTool<NoInput>(
      *server_, {.name = "quick_confirm", .description = "Asks at once.", .quick = true},
      [](const base::Context&, const CallToolRequest&, const NoInput&) -> ToolReturn<Value> {
        return CallToolResult::NeedingInput(ConfirmForm(), "state");
      });
  const std::string refused =
      R"({"content":[{"text":"tool quick_confirm runs on the reading thread and cannot ask for input","type":"text"}],"isError":true})";
  struct Row {
    std::string name;
    std::string capabilities;
    std::string version;
  } rows[] = {
      {"legacy client with elicitation", R"({"elicitation":{}})", "2025-11-25"},
      {"legacy client without it", "{}", "2025-11-25"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Client c(server_.get());
    c.Initialize(row.capabilities, row.version);
    Value reply = c.Call("tools/call", R"({"name":"quick_confirm"})");
    EXPECT_EQ(W(*reply.Find("result")), refused);
    EXPECT_EQ(W(*c.Call("ping").Find("result")), "{}") << "the reading goes on";
  }
  Client modern(server_.get());
  Value reply = modern.Call("tools/call", ModernParams(R"("name":"quick_confirm")"));
  EXPECT_THAT(W(*reply.Find("result")), HasSubstr(R"("isError":true)"));
  EXPECT_THAT(W(*reply.Find("result")), Not(HasSubstr("input_required")));
}

TEST_F(ServerTest, CancelledCallStopsAndGetsNoReply) {
  Client c(server_.get());
  c.Initialize();
  c.SendLine(R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"gate"}})");
  tools_.gate.AwaitWaiting(1);
  c.SendLine(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow","reason":"user"}})");
  // The handler sees its context end; the next thing written is the pong.
  for (int i = 0; i < 400 && !tools_.gate_saw_cancel; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(tools_.gate_saw_cancel);
  EXPECT_EQ(c.ReadRaw(std::chrono::milliseconds(100)), "<timed out>");
  EXPECT_EQ(W(*c.Call("ping").Find("result")), "{}");
}

TEST_F(ServerTest, EndOfInputWaitsForRunningCalls) {
  Client c(server_.get());
  c.Initialize();
  c.SendLine(R"({"jsonrpc":"2.0","id":"r","method":"tools/call","params":{"name":"gate"}})");
  tools_.gate.AwaitWaiting(1);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(c.finished()) << "Run returned while a call was still running";
    tools_.gate.Open();
  });
  base::Status st = c.Finish();
  closer.join();
  EXPECT_TRUE(st.error().Is(base::kTagEOF)) << st.error().text();
  EXPECT_FALSE(tools_.gate_saw_cancel);
  EXPECT_EQ(
      c.ReadRaw(),
      R"({"jsonrpc":"2.0","id":"r","result":{"content":[{"type":"text","text":"{\"waited\":true}"}],"structuredContent":{"waited":true}}})");
}

TEST_F(ServerTest, CancelledServingContextClosesInputAndStillFinishesCalls) {
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  Client c(server_.get(), ctx);
  c.Initialize();
  c.SendLine(R"({"jsonrpc":"2.0","id":"r","method":"tools/call","params":{"name":"gate"}})");
  tools_.gate.AwaitWaiting(1);
  ctx.Cancel();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(c.finished());
  tools_.gate.Open();
  EXPECT_THAT(c.ReadRaw(), HasSubstr(R"("structuredContent":{"waited":true})"));
  base::Status st = c.Finish();
  EXPECT_TRUE(st.error().Is(base::kTagCanceled)) << st.error().text();
}

TEST_F(ServerTest, WriteFailureEndsServing) {
  Client c(server_.get());
  (void)c.from_server().reader()->Close();
  c.SendLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  for (int i = 0; i < 400 && !c.finished(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  base::Status st = c.Finish();
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().text(), HasSubstr("write MCP message"));
}

// ---------------------------------------------------------------------------
// Bounded concurrency.

int ThreadCount() {
  auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<int>(std::distance(begin(tasks), end(tasks)));
}

std::string GateCall(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":")" + std::string(id) +
         R"(","method":"tools/call","params":{"name":"gate"}})";
}
std::string EchoCall(std::string_view id, std::string_view text) {
  return R"({"jsonrpc":"2.0","id":")" + std::string(id) +
         R"(","method":"tools/call","params":{"name":"echo","arguments":{"text":")" +
         std::string(text) + R"("}}})";
}
std::string CancelOf(std::string_view id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":")" +
         std::string(id) + R"("}})";
}

TEST_F(ServerTest, ManySlowCallsAreAllAnsweredOnBoundedThreads) {
  constexpr int kLimit = 16;
  constexpr int kCalls = 500;
  server_ = MakeServer(&tools_, kLimit);
  Client c(server_.get());
  c.Initialize();
  const int threads_before = ThreadCount();
  for (int i = 0; i < kCalls; ++i) c.SendLine(GateCall("g" + std::to_string(i)));
  tools_.gate.AwaitWaiting(kLimit);
  // The others wait in the queue while the reader goes on answering.
  EXPECT_EQ(W(*c.Call("ping").Find("result")), "{}");
  EXPECT_EQ(tools_.gate.Waiting(), kLimit);
  EXPECT_LE(ThreadCount(), threads_before + kLimit);
  tools_.gate.Open();
  std::set<std::string> answered;
  for (int i = 0; i < kCalls; ++i) {
    Value reply = c.Read();
    ASSERT_NE(reply.Find("result"), nullptr) << W(reply);
    EXPECT_EQ(W(*reply.Find("result")->Find("structuredContent")), R"({"waited":true})");
    answered.emplace(reply.Find("id")->as_string());
  }
  EXPECT_EQ(answered.size(), static_cast<size_t>(kCalls));
  EXPECT_LE(ThreadCount(), threads_before + kLimit);
}

TEST_F(ServerTest, CancelledCallsGetNoReplyWhetherQueuedOrRunning) {
  server_ = MakeServer(&tools_, 1);
  Client c(server_.get());
  c.Initialize();
  c.SendLine(GateCall("running"));
  tools_.gate.AwaitWaiting(1);
  c.SendLine(EchoCall("queued", "never"));
  c.SendLine(CancelOf("queued"));
  c.SendLine(CancelOf("running"));
  // The running one sees its context end and gives the slot up; the queued
  // one is dropped without its handler running; the next call runs.
  Value next = c.Call("tools/call", R"({"name":"echo","arguments":{"text":"after"}})");
  EXPECT_EQ(W(*next.Find("result")->Find("structuredContent")), R"({"text":"after"})");
  EXPECT_TRUE(tools_.gate_saw_cancel);
  EXPECT_EQ(tools_.echo_calls, 1);
  EXPECT_TRUE(c.Silent(std::chrono::milliseconds(50)));
}

TEST_F(ServerTest, EndOfInputStillAnswersQueuedCalls) {
  server_ = MakeServer(&tools_, 1);
  Client c(server_.get());
  c.Initialize();
  c.SendLine(GateCall("first"));
  tools_.gate.AwaitWaiting(1);
  c.SendLine(EchoCall("second", "b"));
  c.SendLine(EchoCall("third", "c"));
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(c.finished());
    tools_.gate.Open();
  });
  base::Status st = c.Finish();
  opener.join();
  EXPECT_TRUE(st.error().Is(base::kTagEOF)) << st.error().text();
  // In the order they came, each answered.
  EXPECT_THAT(c.ReadRaw(), HasSubstr(R"("id":"first","result":)"));
  EXPECT_THAT(
      c.ReadRaw(),
      HasSubstr(
          R"("id":"second","result":{"content":[{"type":"text","text":"{\"text\":\"b\"}"}])"));
  EXPECT_THAT(
      c.ReadRaw(),
      HasSubstr(R"("id":"third","result":{"content":[{"type":"text","text":"{\"text\":\"c\"}"}])"));
}

TEST_F(ServerTest, OneServerServesConnectionsOneAfterAnother) {
  // The executor belongs to the server, not to a connection: the end of
  // one connection leaves it working for the next.
  server_ = MakeServer(&tools_, 2);
  for (const char* text : {"first", "second"}) {
    Client c(server_.get());
    c.Initialize();
    c.SendLine(EchoCall(text, text));
    EXPECT_THAT(c.ReadRaw(), HasSubstr(std::string(R"("id":")") + text + R"(","result":)"));
    EXPECT_TRUE(c.Finish().error().Is(base::kTagEOF));
  }
  EXPECT_EQ(server_->executor().max_running(), 2);
}

// ---------------------------------------------------------------------------
// Input requests.

TEST_F(ServerTest, LegacyClientWithElicitationIsAskedByTheServer) {
  Client c(server_.get());
  c.Initialize(R"({"elicitation":{"form":{}}})");
  c.SendLine(R"({"jsonrpc":"2.0","id":"call","method":"tools/call","params":{"name":"confirm"}})");
  Value ask = c.Read();
  EXPECT_EQ(W(ask), R"({"id":1,"jsonrpc":"2.0","method":"elicitation/create","params":{"message":)"
                    R"("Really do it?\nApproval digest: abc","mode":"form","requestedSchema":)"
                    R"({"properties":{"confirm":{"description":"Confirm","type":"boolean"}},)"
                    R"("required":["confirm"],"type":"object"}}})");
  // The server goes on reading while it waits for the person.
  EXPECT_EQ(W(*c.Call("ping").Find("result")), "{}");
  c.SendLine(R"({"jsonrpc":"2.0","id":1,"result":{"action":"accept","content":{"confirm":true}}})");
  EXPECT_EQ(
      c.ReadRaw(),
      R"({"jsonrpc":"2.0","id":"call","result":{"content":[{"type":"text","text":"{\"confirmed\":true}"}],"structuredContent":{"confirmed":true}}})");
  std::lock_guard<std::mutex> l(tools_.mu);
  EXPECT_THAT(tools_.seen_states, ::testing::ElementsAre("<none>", "state-1"));
}

TEST_F(ServerTest, LegacyElicitationOutcomes) {
  struct Row {
    std::string name;
    std::string answer;  // the client's reply to the server's request
    std::string text;
  } rows[] = {
      {"declined", R"({"jsonrpc":"2.0","id":1,"result":{"action":"decline"}})",
       "human confirmation was declined or invalid; no change was made"},
      {"client error",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})",
       "Really do it?\nApproval digest: abc\nelicitation failed: Method not found\n"
       "Approve it elsewhere, then call again."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Client c(server_.get());
    c.Initialize(R"({"elicitation":{}})");
    c.SendLine(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"confirm"}})");
    EXPECT_EQ(W(*c.Read().Find("method")), R"("elicitation/create")");
    c.SendLine(row.answer);
    Value reply = c.Read();
    EXPECT_EQ(W(*reply.Find("result")->Find("isError")), "true");
    EXPECT_EQ(reply.Find("result")->Find("content")->items()[0].Find("text")->as_string(),
              row.text);
  }
}

TEST_F(ServerTest, ElicitationRoundsAreBounded) {
  Client c(server_.get());
  c.Initialize(R"({"elicitation":{}})");
  c.SendLine(R"({"jsonrpc":"2.0","id":"f","method":"tools/call","params":{"name":"ask_forever"}})");
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    Value ask = c.Read();
    ASSERT_EQ(W(*ask.Find("method")), R"("elicitation/create")");
    c.SendLine(R"({"jsonrpc":"2.0","id":)" + W(*ask.Find("id")) +
               R"(,"result":{"action":"accept","content":{"confirm":true}}})");
  }
  Value reply = c.Read();
  EXPECT_EQ(W(*reply.Find("id")), R"("f")");
  EXPECT_EQ(W(*reply.Find("result")->Find("isError")), "true");
}

TEST_F(ServerTest, CancelWhileTheServerWaitsForAnAnswer) {
  Client c(server_.get());
  c.Initialize(R"({"elicitation":{}})");
  c.SendLine(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"confirm"}})");
  EXPECT_EQ(W(*c.Read().Find("id")), "1");
  c.SendLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
  // The server withdraws its own request and sends nothing for the call.
  EXPECT_EQ(c.ReadRaw(), R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":)"
                         R"({"requestId":1,"reason":"the tool call was cancelled"}})");
  // A late answer to the withdrawn request is dropped without a word.
  c.SendLine(R"({"jsonrpc":"2.0","id":1,"result":{"action":"accept","content":{"confirm":true}}})");
  EXPECT_EQ(W(*c.Call("ping").Find("result")), "{}");
  EXPECT_EQ(tools_.confirm_calls, 1);
}

TEST_F(ServerTest, WaitingForTheClientFreesTheSlot) {
  server_ = MakeServer(&tools_, 1);
  Client c(server_.get());
  c.Initialize(R"({"elicitation":{}})");
  c.SendLine(R"({"jsonrpc":"2.0","id":"ask","method":"tools/call","params":{"name":"confirm"}})");
  EXPECT_EQ(W(*c.Read().Find("method")), R"("elicitation/create")");
  // With one slot, another call runs while the first waits for the person.
  Value echo = c.Call("tools/call", R"({"name":"echo","arguments":{"text":"meanwhile"}})");
  EXPECT_EQ(W(*echo.Find("result")->Find("structuredContent")), R"({"text":"meanwhile"})");
  c.SendLine(R"({"jsonrpc":"2.0","id":1,"result":{"action":"accept","content":{"confirm":true}}})");
  EXPECT_EQ(
      c.ReadRaw(),
      R"({"jsonrpc":"2.0","id":"ask","result":{"content":[{"type":"text","text":"{\"confirmed\":true}"}],"structuredContent":{"confirmed":true}}})");
}

TEST_F(ServerTest, ElicitationStillPendingAtEndOfInputFailsTheCall) {
  Client c(server_.get());
  c.Initialize(R"({"elicitation":{}})");
  c.SendLine(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"confirm"}})");
  EXPECT_EQ(W(*c.Read().Find("method")), R"("elicitation/create")");
  base::Status st = c.Finish();
  EXPECT_TRUE(st.error().Is(base::kTagEOF));
  Value reply = c.Read();
  EXPECT_THAT(reply.Find("result")->Find("content")->items()[0].Find("text")->as_string(),
              HasSubstr("the client connection closed before it answered"));
}

TEST_F(ServerTest, ClientWithoutElicitationFailsClosed) {
  const std::string closed =
      R"({"content":[{"text":"Really do it?\nApproval digest: abc\nApprove it elsewhere, then )"
      R"(call again.","type":"text"}],"isError":true})";
  {
    SCOPED_TRACE("legacy");
    Client c(server_.get());
    c.Initialize(R"({"roots":{}})");
    Value reply = c.Call("tools/call", R"({"name":"confirm"})");
    EXPECT_EQ(W(*reply.Find("result")), closed);
  }
  {
    SCOPED_TRACE("legacy with url mode only");
    Client c(server_.get());
    c.Initialize(R"({"elicitation":{"url":{}}})");
    Value reply = c.Call("tools/call", R"({"name":"confirm"})");
    EXPECT_EQ(W(*reply.Find("result")), closed);
  }
  {
    SCOPED_TRACE("modern");
    Client c(server_.get());
    Value reply = c.Call("tools/call", ModernParams(R"("name":"confirm")"));
    const Value& result = *reply.Find("result");
    EXPECT_EQ(W(*result.Find("isError")), "true");
    EXPECT_EQ(W(*result.Find("resultType")), R"("complete")");
  }
  EXPECT_EQ(tools_.confirm_calls, 3);
}

TEST_F(ServerTest, ModernClientGetsInputRequiredAndRetries) {
  Client c(server_.get());
  const std::string caps = R"({"elicitation":{"form":{}}})";
  Value first = c.Call("tools/call", ModernParams(R"("name":"confirm")", caps));
  const Value& result = *first.Find("result");
  EXPECT_EQ(W(*result.Find("resultType")), R"("input_required")");
  EXPECT_EQ(W(*result.Find("requestState")), R"("state-1")");
  EXPECT_EQ(W(*result.Find("inputRequests")->Find("tervak-human-confirmation")->Find("method")),
            R"("elicitation/create")");
  EXPECT_EQ(result.Find("content"), nullptr);

  Value second = c.Call(
      "tools/call",
      ModernParams(R"("name":"confirm","inputResponses":{"tervak-human-confirmation":)"
                   R"({"action":"accept","content":{"confirm":true}}},"requestState":"state-1")",
                   caps));
  EXPECT_EQ(W(*second.Find("result")->Find("structuredContent")), R"({"confirmed":true})");
  EXPECT_EQ(W(*second.Find("result")->Find("resultType")), R"("complete")");
}

// ---------------------------------------------------------------------------
// Middleware.

// A result made from a handler's output carries the text it was encoded to,
// so the response does not encode it again; changing the value drops that
// text, and the response then shows the changed value.
TEST(StructuredContentTest, KeepsItsEncodingUntilTheValueMayChange) {
  Value out = Value::MakeOrderedObject();
  out.Append("z", "<\xe2\x80\xa8>");
  out.Append("a", Value::NumberText("0.50"));
  base::Result<CallToolResult> r = CallToolResult::FromStructured(std::move(out));
  ASSERT_THAT(r, IsOk());
  const std::string encoded = R"({"z":"\u003c\u2028\u003e","a":0.50})";
  ASSERT_EQ(r->content.size(), 1u);
  EXPECT_EQ(r->content[0].text, encoded);
  const CallToolResult& seen = *r;
  EXPECT_EQ(W(*seen.structured_content->Find("a")), "0.50");
  ASSERT_NE(seen.structured_content.raw(), nullptr);
  EXPECT_EQ(seen.structured_content.raw()->raw_text(), encoded);
  r->structured_content->Set("a", 1);
  EXPECT_EQ(r->structured_content.raw(), nullptr);
  EXPECT_EQ(W(std::move(r->structured_content).TakeForWire()),
            R"({"z":"\u003c\u2028\u003e","a":1})");
  EXPECT_FALSE(r->structured_content.has_value());
}

// Given only its text, the content reads its value from it when looked
// into, and still goes out as that text until the value is changed.
TEST(StructuredContentTest, MadeFromItsTextAloneReadsTheValueWhenAsked) {
  const std::string encoded = R"({"z":[1,"x"],"a":0.50})";
  StructuredContent fresh = StructuredContent::EncodedText(encoded);
  EXPECT_TRUE(fresh.has_value());
  EXPECT_EQ(W(std::move(fresh).TakeForWire()), encoded);

  StructuredContent looked = StructuredContent::EncodedText(encoded);
  const StructuredContent& seen = looked;
  EXPECT_EQ(W(*seen->Find("a")), "0.50");
  ASSERT_NE(seen.raw(), nullptr);
  EXPECT_EQ(seen.raw()->raw_text(), encoded);

  looked->Set("a", 1);
  EXPECT_EQ(looked.raw(), nullptr);
  EXPECT_EQ(W(std::move(looked).TakeForWire()), R"({"z":[1,"x"],"a":1})");
  // NOLINTNEXTLINE(bugprone-use-after-move): taking for the wire empties the value.
  EXPECT_FALSE(looked.has_value());
}

TEST_F(ServerTest, StructuredContentOnTheWireFollowsMiddleware) {
  server_->AddReceivingMiddleware([](MethodHandler next) -> MethodHandler {
    return [next](const base::Context& ctx, const Request& req) -> base::Result<Response> {
      const Value* text = req.call ? req.call->arguments.Find("text") : nullptr;
      const bool change = text != nullptr && text->as_string() == "change";
      base::Result<Response> r = next(ctx, req);
      if (!r.ok() || !r->tool_result || !r->tool_result->structured_content) return r;
      const CallToolResult& result = *r->tool_result;
      EXPECT_TRUE(result.structured_content->Find("text")->is_string());
      if (change) r->tool_result->structured_content->Set("changed", true);
      return r;
    };
  });
  Client c(server_.get());
  c.Initialize();
  c.SendLine(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"<a>"}}})");
  EXPECT_EQ(
      c.ReadRaw(),
      R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"{\"text\":\"\\u003ca\\u003e\"}"}],)"
      R"("structuredContent":{"text":"\u003ca\u003e"}}})");
  // The text content stays what the handler returned.
  c.SendLine(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"change"}}})");
  EXPECT_EQ(
      c.ReadRaw(),
      R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"{\"text\":\"change\"}"}],)"
      R"("structuredContent":{"text":"change","changed":true}}})");
}

TEST_F(ServerTest, MiddlewareWrapsInOrderAndSeesToolErrors) {
  std::vector<std::string> trail;
  std::mutex mu;
  auto named = [&](std::string name) {
    return [&, name](MethodHandler next) -> MethodHandler {
      return
          [&, name, next](const base::Context& ctx, const Request& req) -> base::Result<Response> {
            {
              std::lock_guard<std::mutex> l(mu);
              trail.push_back(name + ">" + req.method);
            }
            base::Result<Response> r = next(ctx, req);
            std::lock_guard<std::mutex> l(mu);
            std::string outcome = !r.ok() ? "rpc-error"
                                  : r->tool_result && r->tool_result->error
                                      ? "tool-error:" + std::string(r->tool_result->error->Code())
                                      : "ok";
            trail.push_back(name + "<" + outcome);
            return r;
          };
    };
  };
  server_->AddReceivingMiddleware(named("inner"));
  server_->AddReceivingMiddleware(named("outer"));
  server_->AddReceivingMiddleware([](MethodHandler next) -> MethodHandler {
    return [next](const base::Context& ctx, const Request& req) -> base::Result<Response> {
      if (req.call && req.call->name == "echo") return base::Error("refused by middleware");
      return next(ctx, req);
    };
  });
  Client c(server_.get());
  c.Initialize();
  c.Call("tools/call", R"({"name":"fail"})");
  Value refused = c.Call("tools/call", R"({"name":"echo","arguments":{"text":"a"}})");
  EXPECT_EQ(W(*refused.Find("error")), R"({"code":-32603,"message":"refused by middleware"})");
  c.Call("tools/call", R"({"name":"nope"})");
  EXPECT_THAT(trail,
              ::testing::ElementsAre("outer>initialize", "inner>initialize", "inner<ok", "outer<ok",
                                     "outer>tools/call", "inner>tools/call",
                                     "inner<tool-error:REVISION_CONFLICT",
                                     "outer<tool-error:REVISION_CONFLICT", "outer>tools/call",
                                     "inner>tools/call", "inner<rpc-error", "outer<rpc-error"));
}

}  // namespace
}  // namespace tervak::mcp::server_test
