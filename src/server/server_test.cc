/*
 * Exercises the assembled server through a scripted MCP client: the identity and instructions on
 * initialize, the three annotation sets, the staging path, the lookup of recovery hints over error
 * chains, and both middlewares. The middleware tests register a tool "act" whose "mode" argument
 * chooses a coded error, a wrapped error, a plain result or a request for confirmation. Frame
 * builds a server whose optional activation function counts its calls and can be made to fail, so
 * a test can see exactly which requests record activation.
 */
#include "server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/testing/matchers.h"
#include "json/writer.h"
#include "mcp/scripted_client_testing.h"
#include "server/recovery_hints.h"

namespace tervak::server {
namespace {

using base::testing::IsOk;
using json::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Dereferences the write result directly; this is used only on values the tests expect to
// serialize.
std::string W(const Value& v) { return *json::Write(v); }

// The texts of a tools/call reply's content.
std::vector<std::string> Texts(const base::Result<Value>& reply) {
  std::vector<std::string> out;
  // A transport failure or a reply without "result" becomes one bracketed text, so ElementsAre
  // reports the cause instead of crashing on a null pointer.
  if (!reply.ok()) return {"<" + reply.error().text() + ">"};
  const Value* result = reply->Find("result");
  if (result == nullptr) return {"<no result: " + W(*reply) + ">"};
  // Assumes every content item has a "text" member, which holds for the error and hint texts these
  // tests read.
  for (const Value& c : result->Find("content")->items()) {
    out.emplace_back(c.Find("text")->as_string());
  }
  return out;
}

TEST(IdentityTest, InitializeShowsNameVersionWebsiteAndInstructions) {
  // An empty Services is enough, because New supplies the environment, cache and registry.
  std::unique_ptr<mcp::Server> server = New("1.0.11", Services{});
  mcp::ScriptedClient client(server.get());
  base::Result<Value> reply = client.Initialize();
  ASSERT_THAT(reply, IsOk());
  const Value& result = *reply->Find("result");
  EXPECT_EQ(
      W(*result.Find("serverInfo")),
      R"({"name":"tervak-mcp","version":"1.0.11","websiteUrl":"https://tervak.example/mcp"})");
  EXPECT_EQ(W(*result.Find("capabilities")), R"({"tools":{}})");
  EXPECT_EQ(result.Find("instructions")->as_string(), Instructions());
}

// The size bounds catch a large accidental edit of the instructions without pinning their exact
// wording.
TEST(IdentityTest, InstructionsHoldTheFixedSentences) {
  const std::string text(Instructions());
  EXPECT_THAT(text,
              ::testing::StartsWith("Use Tervak MCP for saved Cordane, Pulvo, and Arvelo Project "
                                    "Libraries or for live plugin JSON.\n"));
  for (const char* sentence : {
           "Efficient workflow:",
           "Arvelo reads return plain events as compact arrays; write events the same way.",
           "Never retry a stale write unchanged.",
           "Arvelo is independent: use the single-plugin tools and undo_last_change.",
           "Protected Project Library and hardware-affecting output-profile operations "
           "require human confirmation and fail closed when confirmation is unavailable.",
       }) {
    SCOPED_TRACE(sentence);
    EXPECT_THAT(text, HasSubstr(sentence));
  }
  EXPECT_GT(text.size(), 2550u);
  EXPECT_LT(text.size(), 2750u);
}

TEST(AnnotationsTest, ThreeSets) {
  EXPECT_EQ(
      W(mcp::ToJSON(ReadOnlyToolAnnotations())),
      R"({"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})");
  EXPECT_EQ(
      W(mcp::ToJSON(DestructiveToolAnnotations())),
      R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":false})");
  EXPECT_EQ(
      W(mcp::ToJSON(AdditiveToolAnnotations())),
      R"({"readOnlyHint":false,"destructiveHint":false,"idempotentHint":false,"openWorldHint":false})");
}

TEST(StagingDirectoryTest, UnderTheBaseFolder) {
  EXPECT_EQ(StagingDirectory("/home/u/.config"), "/home/u/.config/TERVAK/MCP/staging");
  EXPECT_EQ(StagingDirectory("/data/"), "/data/TERVAK/MCP/staging");
}

// Each row pairs an error chain with the hint it must get. A code found anywhere in a wrap gives
// its hint. A code outside the table, or no code at all, gives an empty string. In a join, the
// first branch's BRIDGE_TIMEOUT is chosen over the later REVISION_CONFLICT.
TEST(RecoveryHintTest, ByCodeOfTheCodedError) {
  const std::string conflict(RecoveryHints()[1].hint);
  struct Row {
    std::string name;
    base::Error error;
    std::string hint;
  } rows[] = {
      {"bridge code in the table", bridge::MakeError("REVISION_CONFLICT", "stale"), conflict},
      {"wrapped", base::Error::Wrap("set", bridge::MakeError("REVISION_CONFLICT", "stale")),
       conflict},
      {"code outside the table", bridge::MakeError("INVALID_FORMAT", "bad"), ""},
      {"plain error", base::Error("human confirmation was declined"), ""},
      {"code raised outside the bridge", base::Error::Coded("REVISION_CONFLICT", "stale"),
       conflict},
      {"first code of a join",
       base::Error::Join({base::Error::Wrap("c1", base::Error::Coded("BRIDGE_TIMEOUT", "")),
                          bridge::MakeError("REVISION_CONFLICT", "stale")}),
       std::string(RecoveryHints()[4].hint)},
      {"outer code outside the table wins",
       base::Error::Wrap("pair", bridge::MakeError("INVALID_FORMAT", "bad")), ""},
      {"system-call error", base::Error::System("open x: permission denied", 13), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RecoveryHintForError(row.error), row.hint);
  }
  // Fixes the code order of the table, which the index-based expectations above depend on.
  std::vector<std::string> codes;
  for (const RecoveryHint& h : RecoveryHints()) codes.emplace_back(h.code);
  EXPECT_THAT(codes,
              ElementsAre("INVALID_PATCH", "REVISION_CONFLICT", "INSTANCE_SELECTION_REQUIRED",
                          "VALIDATION_FAILED", "BRIDGE_TIMEOUT", "PAIR_PARTIAL_APPLY",
                          "OUTPUT_PROFILE_REPLACEMENT_REQUIRED"));
}

// Tools written in the handler pattern, registered on the real frame.
struct ModeInput {
  std::string mode;
};
// Because "mode" is required, an empty argument object is rejected before Act runs, with an
// "invalid arguments" text and no hint.
std::vector<mcp::FieldSpec<ModeInput>> McpFields(const ModeInput*) {
  return {mcp::Field("mode", &ModeInput::mode, "what to do", mcp::kRequired)};
}

// A handler in the documented pattern: each mode returns a different error or result, so one tool
// can drive every middleware path.
mcp::ToolReturn<Value> Act(const base::Context&, const mcp::CallToolRequest&,
                           const Services& services, ModeInput in) {
  if (in.mode == "conflict") {
    return bridge::MakeError("REVISION_CONFLICT", "expected revision 3, found 4");
  }
  if (in.mode == "wrapped") {
    return base::Error::Wrap(
        "write cordane", bridge::MakeError("BRIDGE_TIMEOUT", "plugin did not respond within 5s"));
  }
  if (in.mode == "format") return bridge::MakeError("INVALID_FORMAT", "format must be compact");
  if (in.mode == "elsewhere") {
    // A coded error that never passed through the bridge.
    return base::Error::Wrap("save project",
                             base::Error::Coded("REVISION_CONFLICT", "library revision is 4"));
  }
  // The one case where a handler returns an MCP result itself: a request for input, handed back
  // unchanged.
  if (in.mode == "confirm") {
    mcp::InputRequests requests;
    requests.emplace_back("tervak-human-confirmation",
                          mcp::InputRequest{"elicitation/create", json::Value::MakeObject()});
    return mcp::CallToolResult::NeedingInput(std::move(requests), "state");
  }
  // Returns the staging directory from the handler's own copy of the services, which proves that
  // the copy reached the handler.
  Value out = Value::MakeOrderedObject();
  out.Append("staging", services.staging_directory);
  return out;
}

struct Frame {
  // Atomic because the activation function may run for several calls at once.
  std::atomic<int> activations{0};
  bool fail_activation = false;
  std::unique_ptr<mcp::Server> server;

  explicit Frame(bool with_activation) {
    Services services;
    services.staging_directory = "/tmp/staging";
    if (with_activation) {
      // Captures `this`, so the lambda reads fail_activation at call time; a test can flip that
      // flag after the server is built.
      services.activation = [this]() -> base::Status {
        ++activations;
        if (fail_activation) return base::Error("write receipt: disk full");
        return base::Ok();
      };
    }
    server = New("1.0.11", services);
    // Registered after New has added the catalogue, so "act" joins the same server and the same
    // middleware.
    RegisterTool<ModeInput>(*server, services,
                            {"act", "Act", "Acts.", DestructiveToolAnnotations()}, &Act);
  }
};

Value Mode(std::string_view mode) {
  Value v = Value::MakeOrderedObject();
  v.Append("mode", std::string(mode));
  return v;
}

TEST(RecoveryHintMiddlewareTest, SecondTextForCodesOfTheTable) {
  Frame frame(false);
  mcp::ScriptedClient client(frame.server.get());
  ASSERT_THAT(client.Initialize(), IsOk());
  // A code from the table gets its hint as a second content text after the error text.
  EXPECT_THAT(Texts(client.CallTool("act", Mode("conflict"))),
              ElementsAre("REVISION_CONFLICT: expected revision 3, found 4",
                          "Recovery: " + std::string(RecoveryHints()[1].hint)));
  EXPECT_THAT(Texts(client.CallTool("act", Mode("wrapped"))),
              ElementsAre("write cordane: BRIDGE_TIMEOUT: plugin did not respond within 5s",
                          "Recovery: " + std::string(RecoveryHints()[4].hint)));
  EXPECT_THAT(Texts(client.CallTool("act", Mode("elsewhere"))),
              ElementsAre("save project: REVISION_CONFLICT: library revision is 4",
                          "Recovery: " + std::string(RecoveryHints()[1].hint)));
  EXPECT_THAT(Texts(client.CallTool("act", Mode("format"))),
              ElementsAre("INVALID_FORMAT: format must be compact"));
  // An argument error carries no code, so it gets no hint.
  EXPECT_THAT(Texts(client.CallTool("act", Value::MakeObject())),
              ElementsAre("invalid arguments: missing required property \"mode\""));
  base::Result<Value> ok = client.CallTool("act", Mode("read"));
  ASSERT_THAT(ok, IsOk());
  // structuredContent is checked because the output record is an object.
  EXPECT_EQ(W(*ok->Find("result")->Find("structuredContent")), R"({"staging":"/tmp/staging"})")
      << "the handler holds a copy of the services";
  base::Result<Value> list = client.Call("tools/list");
  ASSERT_THAT(list, IsOk());
  EXPECT_EQ(W(*list->Find("result")->Find("tools")->items()[0].Find("outputSchema")),
            R"({"type":"object"})");
}

TEST(ActivationMiddlewareTest, RecordsOnlyAfterSuccessfulCalls) {
  Frame frame(true);
  mcp::ScriptedClient client(frame.server.get());
  ASSERT_THAT(client.Initialize(), IsOk());
  ASSERT_THAT(client.Call("tools/list"), IsOk());
  // Only tool calls can record, so initialize and tools/list leave the count at zero.
  EXPECT_EQ(frame.activations, 0) << "initialize and tools/list record nothing";

  ASSERT_THAT(client.CallTool("act", Mode("read")), IsOk());
  EXPECT_EQ(frame.activations, 1);

  // These calls fail inside the tool result, not at the transport, so the reply itself is still
  // OK.
  for (std::string_view mode : {"conflict", "format"}) {
    ASSERT_THAT(client.CallTool("act", Mode(mode)), IsOk());
  }
  ASSERT_THAT(client.CallTool("act", Value::MakeObject()), IsOk());
  base::Result<Value> asked = client.CallTool("act", Mode("confirm"));
  ASSERT_THAT(asked, IsOk());
  // The scripted client offers no elicitation, so the confirmation request ends as an error
  // result.
  EXPECT_EQ(W(*asked->Find("result")->Find("isError")), "true") << "no elicitation: fails closed";
  EXPECT_EQ(frame.activations, 1) << "failed, invalid and confirming calls record nothing";

  // From here the activation fails, and the middleware replaces the successful result with a
  // JSON-RPC error whose message wraps the failure text.
  frame.fail_activation = true;
  base::Result<Value> failed = client.CallTool("act", Mode("read"));
  ASSERT_THAT(failed, IsOk());
  EXPECT_EQ(W(*failed->Find("error")),
            R"({"code":-32603,"message":"record native activation: write receipt: disk full"})");
}

TEST(ActivationMiddlewareTest, AbsentWithoutAnActivationFunction) {
  Frame frame(false);
  mcp::ScriptedClient client(frame.server.get());
  ASSERT_THAT(client.Initialize(), IsOk());
  ASSERT_THAT(client.CallTool("act", Mode("read")), IsOk());
  EXPECT_EQ(frame.activations, 0);
}

}  // namespace
}  // namespace tervak::server
