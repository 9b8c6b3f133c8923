/*
 * Tests the server's JSON-RPC message handling by driving it through a Client that writes raw
 * lines and reads raw reply lines. ReadRaw results are compared byte for byte, so key order,
 * escaping and the exact id text in each reply are all part of what is checked. The cases covered
 * are: malformed and unknown messages, ids echoed as written, cancellation matched by decoded id,
 * lines that end serving, batches in 2025-03-26 sessions, and a failed write. Most tests share the
 * fixture's server_ and tools_. The surrogate-cancel test builds a fresh server for each row.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "mcp/line_reader.h"
#include "mcp/server.h"
#include "mcp/server_testing.h"

namespace tervak::mcp::server_test {
namespace {

using ::testing::HasSubstr;

// ---------------------------------------------------------------------------
// Messages and ids.

TEST_F(ServerTest, JSONRPCErrors) {
  Client c(server_.get());
  // The handshake runs first, so every row below is sent into a session that is already set up.
  c.Initialize();
  // Each row pairs one raw input line with the exact reply text expected for it. An empty reply
  // means the server must write nothing, as for notifications.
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
    // The trace labels any failure with the row's name, because all rows share one loop and one
    // client.
    SCOPED_TRACE(row.name);
    c.SendLine(row.line);
    if (row.reply.empty()) {
      // Silence can only be seen as no output within a window, so a notification that wrongly got
      // a reply would show up here within 50 ms.
      EXPECT_TRUE(c.Silent(std::chrono::milliseconds(50)));
    } else {
      // Rows whose id is null or unusable, or which answer no pending request, expect a reply with
      // no id at all. The other rows expect the id in second place, right after jsonrpc.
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
    // The reply is expected to begin with the same bytes as the request, so the id must come back
    // unchanged. For the row "1e2", the reply must read "id":1e2, not 100 or 100.0.
    const std::string head = R"({"jsonrpc":"2.0","id":)" + row.id;
    c.SendLine(head + R"(,"method":"ping"})");
    EXPECT_EQ(c.ReadRaw(), head + R"(,"result":{}})") << "ping";

    // The echo tool returns its arguments twice: as a text content item holding their JSON, and as
    // structuredContent.
    c.SendLine(head +
               R"(,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})");
    EXPECT_EQ(c.ReadRaw(),
              head + R"(,"result":{"content":[{"type":"text","text":"{\"text\":\"x\"}"}],)"
                     R"("structuredContent":{"text":"x"}}})")
        << "tool call";

    // A tool failure comes back as a result with isError set, not as a JSON-RPC error, so it still
    // sits under the request's id.
    c.SendLine(head + R"(,"method":"tools/call","params":{"name":"fail"}})");
    EXPECT_EQ(
        c.ReadRaw(),
        head +
            R"(,"result":{"content":[{"type":"text","text":"REVISION_CONFLICT: expected 3, found 4"}],"isError":true}})")
        << "tool error";

    // Checks the id on a JSON-RPC error reply, as opposed to a result.
    c.SendLine(head + R"(,"method":"resources/list"})");
    EXPECT_EQ(c.ReadRaw(), head + R"(,"error":{"code":-32601,"message":"Method not found"}})")
        << "error reply";

    // The request is invalid only because of its jsonrpc field. The expected reply still starts
    // with head, which holds "2.0", so the id is kept while the version is not.
    c.SendLine(R"({"jsonrpc":"1.0","id":)" + row.id + R"(,"method":"ping"})");
    EXPECT_EQ(
        c.ReadRaw(),
        head + R"(,"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""}})")
        << "invalid request";

    // The confirm tool, called with form elicitation offered, answers with resultType
    // input_required. Only that prefix is compared, which pins the id and resultType and leaves
    // the rest of the result unchecked.
    c.SendLine(head + R"(,"method":"tools/call","params":)" +
               ModernParams(R"("name":"confirm")", R"({"elicitation":{"form":{}}})") + "}");
    const std::string input_required = head + R"(,"result":{"resultType":"input_required",)";
    EXPECT_EQ(c.ReadRaw().substr(0, input_required.size()), input_required) << "input required";
  }
}

// Where the id stands in its message, and how its key is written, does not
// change what the reply carries; nor does a batch.
TEST_F(ServerTest, RepliesCarryTheRequestIDAsWrittenWhereverItStands) {
  // Each row is a raw request line and the exact reply it must get, so only the id's position or
  // spelling differs between rows.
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
  // All rows share one initialized client. Each row's reply must come before the next row is sent.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    c.SendLine(row.line);
    EXPECT_EQ(c.ReadRaw(), row.reply);
  }

  // A second client negotiates 2025-03-26 because batches are refused in other versions, as the
  // "batch outside 2025-03-26" row of JSONRPCErrors shows.
  Client batch(server_.get());
  batch.Initialize("{}", "2025-03-26");
  // The batch mixes a request, a notification, a bare number and an unknown method, so that each
  // kind of entry is answered, or not, in one array.
  batch.SendLine(
      R"([{"jsonrpc":"2.0","id":"\ud800","method":"ping"}, {"jsonrpc":"2.0","method":"x"},)"
      R"( 5, {"jsonrpc":"2.0","id":"\udfff","method":"nope"}])");
  // The array holds one entry for each element that needs a reply, in input order. The
  // notification gets none, and the bare 5 gets an id-less Invalid Request.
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
  // The id is written with an escape but decodes to "slow".
  c.SendLine(
      R"({"jsonrpc":"2.0","id":"\u0073low","method":"tools/call","params":{"name":"gate"}})");
  // Waits until the gate call is inside its handler, so the cancel arrives while the call is
  // running.
  tools_.gate.AwaitWaiting(1);
  // The cancel names the id plainly, with no escape, so a match shows that ids are compared after
  // decoding.
  c.SendLine(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow"}})");
  // Polls for up to 400 × 5 ms = 2 s for the handler to see the cancel.
  for (int i = 0; i < 400 && !tools_.gate_saw_cancel; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(tools_.gate_saw_cancel);
  EXPECT_EQ(W(*c.Call("ping").Find("result")), "{}") << "the cancelled call is never answered";
}

// Two calls whose ids are lone surrogates, which both decode to U+FFFD,
// are each cancelled by their own id alone; a cancel that names U+FFFD
// itself reaches neither.
TEST_F(ServerTest, CallsWithLoneSurrogateIDsAreCancelledEachByItsOwnID) {
  // cancels lists the requestIds sent, as written. answered is the set of id texts expected on the
  // gate replies that still arrive.
  struct Row {
    std::string name;
    std::vector<std::string> cancels;  // the requestIds, as written
    std::set<std::string> answered;    // the ids of the replies
  } rows[] = {
      {"the first cancelled", {R"("\ud800")"}, {R"("\udfff")"}},
      {"the second cancelled", {R"("\udfff")"}, {R"("\ud800")"}},
      {"U+FFFD escaped cancels neither", {R"("\ufffd")"}, {R"("\ud800")", R"("\udfff")"}},
      {"U+FFFD as UTF-8 cancels neither", {"\"\xEF\xBF\xBD\""}, {R"("\ud800")", R"("\udfff")"}},
      {"both cancelled", {R"("\udfff")", R"("\ud800")"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh Tools and server for each row, so gate state and pending calls from one row cannot
    // leak into the next.
    Tools tools;
    std::unique_ptr<Server> server = MakeServer(&tools);
    Client c(server.get());
    c.Initialize();
    // Two gate calls whose ids are a lone high and a lone low surrogate, which decode to the same
    // text.
    for (std::string_view id : {R"("\ud800")", R"("\udfff")"}) {
      c.SendLine(R"({"jsonrpc":"2.0","id":)" + std::string(id) +
                 R"(,"method":"tools/call","params":{"name":"gate"}})");
    }
    // Both calls must be waiting before any cancel is sent, otherwise a cancel could arrive before
    // its call is known.
    tools.gate.AwaitWaiting(2);
    for (const std::string& id : row.cancels) {
      c.SendLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                 id + "}}");
    }
    // Answered after the cancellations were taken in.
    EXPECT_EQ(W(*c.Call("ping").Find("result")), "{}");
    // Opening the gate lets every call that was not cancelled finish and reply.
    tools.gate.Open();
    // Finish ends the session. The expected outcome is the EOF-tagged error, not some other
    // failure.
    EXPECT_TRUE(c.Finish().error().Is(base::kTagEOF));
    std::set<std::string> answered;
    // ReadRaw yields "<EOF>" once output ends, so the loop collects every reply that was still
    // pending.
    for (std::string line = c.ReadRaw(); line != "<EOF>"; line = c.ReadRaw()) {
      EXPECT_THAT(line,
                  HasSubstr(R"("result":{"content":[{"type":"text","text":"{\"waited\":true}"}])"));
      const size_t at = line.find(R"("id":)") + 5;
      answered.insert(line.substr(at, line.find(',', at) - at));
    }
    EXPECT_EQ(answered, row.answered);
  }
}

// A line that is not one JSON value, or one too long, is never answered:
// it ends serving with the framing's error, and what follows it is not
// read.
TEST_F(ServerTest, InvalidLineEndsServing) {
  // The framing's error text for any line that is not exactly one JSON value.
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
    // A new client per row, because each row ends its session.
    Client c(server_.get());
    c.Initialize();
    // One write: the server may close its input as soon as it read the line.
    c.SendLine(row.line + "\n" + R"({"jsonrpc":"2.0","id":"after","method":"ping"})");
    // Finish reports how serving ended. An invalid line must make it fail with the framing's own
    // message.
    base::Status st = c.Finish();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), row.error);
    // Confirms that the ping on the line after the invalid one got no reply.
    EXPECT_EQ(c.ReadRaw(), "<EOF>") << "nothing after the invalid line is answered";
  }
}

// A 2025-03-26 session accepts batches. The reply array skips the notification and keeps the input
// order of the others.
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
  // An empty batch gets a single id-less Invalid Request, not an empty array.
  c.SendLine("[]");
  EXPECT_EQ(
      c.ReadRaw(),
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: empty batch"}})");
}

TEST_F(ServerTest, WriteFailureEndsServing) {
  Client c(server_.get());
  (void)c.from_server().reader()->Close();
  c.SendLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  // Polls for up to 2 s until serving has stopped on its own after the failed write.
  for (int i = 0; i < 400 && !c.finished(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  base::Status st = c.Finish();
  ASSERT_FALSE(st.ok());
  // The failure must come from the write path, so the error text names writing the MCP message.
  EXPECT_THAT(st.error().text(), HasSubstr("write MCP message"));
}

}  // namespace
}  // namespace tervak::mcp::server_test
