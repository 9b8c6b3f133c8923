/*
 * Drives the fixture's server through an in-process Client that sends JSON-RPC lines and compares
 * reply text byte for byte, so the member order of a reply is part of what each test pins. The
 * tests cover several things: which version the initialize handshake agrees on, ping, and
 * tools/list both in the handshake form and in the stateless form, where the version travels in
 * the request's _meta. They also cover server/discover, the refusal of an unknown stateless
 * version, and the results of tools/call. Each test makes its own Client on server_. Some call
 * Initialize first; others show that a request is answered without any handshake.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/result.h"
#include "mcp/server.h"
#include "mcp/server_testing.h"

namespace tervak::mcp::server_test {
namespace {

// ---------------------------------------------------------------------------
// Handshake and listing.

TEST_F(ServerTest, InitializeNegotiatesTheVersion) {
  // Each row is a requested version and the one the reply must carry. A version in the server's
  // handshake list is echoed back. The last two rows, a stateless-only version and an unknown old
  // one, both fall back to the latest handshake version.
  struct Row {
    std::string requested;
    std::string agreed;
  } rows[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"1999-01-01", "2025-11-25"},
  };
  // A new Client for each row, so each negotiation starts on a connection that no earlier
  // handshake has touched.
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
    // A notification gets no reply. The next line read is therefore the ping's answer, which also
    // proves that nothing was written for the notification.
    c.SendLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    c.SendLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    EXPECT_EQ(c.ReadRaw(), R"({"jsonrpc":"2.0","id":1,"result":{}})") << "ping after initialized";
  }
}

// No initialize comes first, and a string id is echoed exactly as sent.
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
  // A prefix match pins the full encoding of the first tool and its member order, then stops where
  // the second tool begins. The list of names below covers the rest.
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
  // A handshake-style reply carries none of the stateless fields, such as ttlMs or resultType.
  EXPECT_EQ(list.Find("result")->Find("ttlMs"), nullptr);
  EXPECT_EQ(list.Find("result")->Find("resultType"), nullptr);
}

// A tools array written beforehand is what every tools/list answers with,
// in both eras, and ListedToolsText is the array the server writes itself.
TEST_F(ServerTest, ToolsListAnswersWithTheTextGivenBeforehand) {
  {
    // Before any initialize and before any override, the reply embeds exactly the text that
    // ListedToolsText returns.
    Client c(server_.get());
    c.SendLine(R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})");
    base::Result<std::string> text = server_->ListedToolsText();
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(c.ReadRaw(), R"({"jsonrpc":"2.0","id":"l","result":{"tools":)" + *text + "}}");
  }
  // From here on, every tools/list answers with this array verbatim, in both request styles. Calls
  // still reach the registered tools, as the echo call below checks.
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

// A stateless request is accepted as the very first line. Its result adds resultType, ttlMs,
// cacheScope and the server's identity under _meta.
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
  // The same six tools that the handshake-style listing names.
  EXPECT_EQ(result.Find("tools")->items().size(), 6u);

  Value call = c.Call("tools/call", ModernParams(R"("name":"echo","arguments":{"text":"hi"})"));
  EXPECT_EQ(W(*call.Find("result")),
            R"({"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"test-server",)"
            R"("version":"9.9","websiteUrl":"https://example.invalid/mcp"}},)"
            R"("content":[{"text":"{\"text\":\"hi\"}","type":"text"}],)"
            R"("resultType":"complete","structuredContent":{"text":"hi"}})");
}

// server/discover lists only the stateless versions. A later request whose _meta names any other
// version is refused with -32022, and the error's data holds both the supported list and the
// requested version.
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
// Tool results.

TEST_F(ServerTest, ToolResults) {
  // Each row is one tools/call and the exact result it must produce. Every failure comes back as a
  // result with isError set, never as a JSON-RPC error.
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
    // The counter is reset on each row so that the check below sees only this row's call.
    tools_.echo_calls = 0;
    // Reusing id 9 is harmless: each reply is read before the next request is sent.
    c.SendLine(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":)" + row.params + "}");
    EXPECT_EQ(c.ReadRaw(), R"({"jsonrpc":"2.0","id":9,"result":)" + row.result + "}");
    // Only the success row may reach the echo handler. The argument rows must be rejected by
    // schema checking before it runs.
    if (row.name != "success") {
      EXPECT_EQ(tools_.echo_calls, 0);
    }
  }
}

}  // namespace
}  // namespace tervak::mcp::server_test
