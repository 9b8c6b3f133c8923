/*
 * Tests structured tool output and receiving middleware. The first two tests build
 * StructuredContent directly. They check that it goes out as the text it was encoded to until a
 * write through the non-const accessor drops that text. The last two tests run the fixture's
 * server through a scripted Client. They check what middleware sees and changes on the wire, and
 * the order in which stacked middleware runs.
 */
#include "mcp/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/testing/matchers.h"
#include "mcp/protocol.h"
#include "mcp/server_testing.h"

namespace tervak::mcp::server_test {
namespace {

using base::testing::IsOk;

// ---------------------------------------------------------------------------
// Middleware.

// A result made from a handler's output carries the text it was encoded to,
// so the response does not encode it again; changing the value drops that
// text, and the response then shows the changed value.
TEST(StructuredContentTest, KeepsItsEncodingUntilTheValueMayChange) {
  Value out = Value::MakeOrderedObject();
  // The expected text below shows how the writer escapes the angle brackets and the bytes between
  // them.
  out.Append("z", "<\xe2\x80\xa8>");
  // NumberText keeps the literal 0.50, which both the encoding and the Find below show unchanged
  // instead of 0.5.
  out.Append("a", Value::NumberText("0.50"));
  base::Result<CallToolResult> r = CallToolResult::FromStructured(std::move(out));
  ASSERT_THAT(r, IsOk());
  const std::string encoded = R"({"z":"\u003c\u2028\u003e","a":0.50})";
  ASSERT_EQ(r->content.size(), 1u);
  EXPECT_EQ(r->content[0].text, encoded);
  // Read through a const reference, so looking into the value leaves the encoded text in place.
  const CallToolResult& seen = *r;
  EXPECT_EQ(W(*seen.structured_content->Find("a")), "0.50");
  ASSERT_NE(seen.structured_content.raw(), nullptr);
  EXPECT_EQ(seen.structured_content.raw()->raw_text(), encoded);
  // A write through the non-const accessor drops the raw text. The wire then shows a freshly
  // encoded value, with keys still in insertion order.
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
  // Nothing is parsed yet; taking the content for the wire unread returns the original text.
  StructuredContent fresh = StructuredContent::EncodedText(encoded);
  EXPECT_TRUE(fresh.has_value());
  EXPECT_EQ(W(std::move(fresh).TakeForWire()), encoded);

  StructuredContent looked = StructuredContent::EncodedText(encoded);
  const StructuredContent& seen = looked;
  // A lookup through the const view parses the text but keeps raw() pointing at it.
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
      // The arguments are read before calling next, because the echo handler moves them into its
      // input and leaves req.call->arguments empty.
      const Value* text = req.call ? req.call->arguments.Find("text") : nullptr;
      const bool change = text != nullptr && text->as_string() == "change";
      base::Result<Response> r = next(ctx, req);
      if (!r.ok() || !r->tool_result || !r->tool_result->structured_content) return r;
      const CallToolResult& result = *r->tool_result;
      EXPECT_TRUE(result.structured_content->Find("text")->is_string());
      // Only the structured content changes; the second expected reply shows the text content
      // still holding what the handler encoded.
      if (change) r->tool_result->structured_content->Set("changed", true);
      return r;
    };
  });
  Client c(server_.get());
  c.Initialize();
  c.SendLine(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"<a>"}}})");
  // The text content carries the encoded JSON as a string, hence the doubled escapes inside it.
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
              // Tool calls may run on executor threads, so every write to the trail is guarded.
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
  // Added in the order inner, outer, then the refusing one. The refuser therefore runs first and
  // wraps outer, which wraps inner.
  server_->AddReceivingMiddleware(named("inner"));
  server_->AddReceivingMiddleware(named("outer"));
  server_->AddReceivingMiddleware([](MethodHandler next) -> MethodHandler {
    return [next](const base::Context& ctx, const Request& req) -> base::Result<Response> {
      // Refusing here, outside both named layers, is why the echo call leaves no entry in the
      // trail.
      if (req.call && req.call->name == "echo") return base::Error("refused by middleware");
      return next(ctx, req);
    };
  });
  Client c(server_.get());
  c.Initialize();
  c.Call("tools/call", R"({"name":"fail"})");
  Value refused = c.Call("tools/call", R"({"name":"echo","arguments":{"text":"a"}})");
  // A plain error from middleware becomes code -32603 with the error's text as the message.
  EXPECT_EQ(W(*refused.Find("error")), R"({"code":-32603,"message":"refused by middleware"})");
  // An unknown tool passes through both layers and returns as an RPC error. The fail tool's coded
  // error, by contrast, stays a tool result whose code the layers can read.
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
