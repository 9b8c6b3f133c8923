// The confirmation gate behind a real MCP server, driven as each kind of
// client drives it, with a protected tool that exists only here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "approval/approval.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "json/reader.h"
#include "json/writer.h"
#include "mcp/scripted_client_testing.h"
#include "mcp/server.h"
#include "mcp/tool.h"
#include "platform/env_testing.h"
#include "server/confirmation.h"

namespace tervak::server {
namespace {

using json::Value;
using ::testing::HasSubstr;

// Compact JSON text of v; the result is dereferenced without checking it for an error.
std::string W(const Value& v) { return *json::Write(v); }

struct DeleteInput {
  std::string project_id;
  std::string expected_revision;
};
// projectId is required, and an absent expectedRevision stays empty, which leaves it out of the
// confirmation record.
std::vector<mcp::FieldSpec<DeleteInput>> McpFields(const DeleteInput*) {
  return {
      mcp::Field("projectId", &DeleteInput::project_id, "project", mcp::kRequired),
      mcp::Field("expectedRevision", &DeleteInput::expected_revision, "revision", mcp::kOmitEmpty)};
}

// Opens the _meta object of a modern call and ends on the capabilities key, so callers append the
// capabilities JSON and then close _meta themselves.
constexpr std::string_view kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientInfo":{"name":"v2","version":"1"},)"
    R"("io.modelcontextprotocol/clientCapabilities":)";

class ConfirmationFlowTest : public ::testing::Test {
 protected:
  ConfirmationFlowTest() {
    // Wired to store_ before the handler copies services, so every run checks and records
    // approvals in the fixture's own store.
    Services services;
    UseApprovalStore(services, store_);
    server_ = std::make_unique<mcp::Server>(mcp::Implementation{.name = "t", .version = "1"});
    mcp::AddTool<DeleteInput>(
        *server_, {.name = "delete_demo", .output_schema = mcp::ObjectSchema()},
        [this, services](const base::Context&, const mcp::CallToolRequest& request,
                         DeleteInput in) -> mcp::ToolReturn<Value> {
          // The "live document" the candidate digest covers; a test may
          // make it change between the runs of one call.
          const int live = drift_ ? ++live_ : live_.load();
          // The candidate digest hashes the live counter's text, so the operation digest follows
          // the counter. With drift_, the first run sees 2 and the second sees 3, giving two
          // different digests; without drift_, every run sees 1 and repeated calls share one
          // digest.
          ProtectedOperation op{
              "update_project",
              {"Cordane", in.project_id},
              in.expected_revision,
              base::SHA256Hex(std::to_string(live)),
              {},
              "Replace saved Cordane project " + base::Quote(in.project_id) + "?"};
          // nullopt falls through to the change, a value is the form request returned unchanged,
          // and an error becomes the call's error result.
          auto asked = RequireConfirmation(request, services, op);
          if (!asked.ok()) return std::move(asked).error();
          if (asked->has_value()) return **std::move(asked);
          // Counts runs that got past the gate, which tests compare to show whether the change
          // happened.
          ++done_;
          Value out = Value::MakeOrderedObject();
          out.Append("replaced", in.project_id);
          return out;
        });
  }

  // The message of the form that an error result or an elicitation shows.
  static std::string DigestIn(const std::string& message) {
    const std::string marker = "Approval digest: ";
    const size_t at = message.find(marker);
    // 64 is the length of a hex SHA-256 digest; a message without the marker gives an empty
    // string.
    return at == std::string::npos ? "" : message.substr(at + marker.size(), 64);
  }

  // Text of the first content item, or empty when content is missing or empty; it assumes the
  // reply has a result.
  static std::string Text(const Value& reply) {
    const Value* content = reply.Find("result")->Find("content");
    return content == nullptr || content->items().empty()
               ? ""
               : std::string(content->items()[0].Find("text")->as_string());
  }

  platform::testing::MemEnv env_;
  // Built from env_, so env_ must stay declared above it for the member initialization order.
  std::shared_ptr<approval::Store> store_ =
      std::make_shared<approval::Store>(env_, "/data/approvals");
  // Starts at 1; each handler run reads it, or with drift_ increments it first.
  std::atomic<int> live_{1};
  bool drift_ = false;
  std::atomic<int> done_{0};
  std::unique_ptr<mcp::Server> server_;
};

// The call carries no _meta, so the gate treats the caller as an earlier client that the server
// elicits for itself.
const char* kCall =
    R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"delete_demo",)"
    R"("arguments":{"projectId":"demo","expectedRevision":"r1"}}})";

TEST_F(ConfirmationFlowTest, LegacyClientAnswersTheFormTheServerSends) {
  struct Row {
    std::string name;
    std::string answer;
    std::string want;  // the call's result
    int done;
  } rows[] = {
      {"accepted", R"({"action":"accept","content":{"confirm":true}})",
       R"({"content":[{"text":"{\"replaced\":\"demo\"}","type":"text"}],)"
       R"("structuredContent":{"replaced":"demo"}})",
       1},
      {"declined", R"({"action":"decline"})",
       R"({"content":[{"text":"human confirmation was declined or invalid; no change was made",)"
       R"("type":"text"}],"isError":true})",
       0},
      {"accepted with confirm false", R"({"action":"accept","content":{"confirm":false}})",
       R"({"content":[{"text":"human confirmation was declined or invalid; no change was made",)"
       R"("type":"text"}],"isError":true})",
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The fixture and its counter are shared across rows, so the counter is reset while each row
    // gets a new client.
    done_ = 0;
    mcp::ScriptedClient c(server_.get());
    // Declaring form elicitation lets the server send elicitation/create to this client in the
    // middle of the call.
    ASSERT_TRUE(c.Initialize(*json::Parse(R"({"elicitation":{"form":{}}})")).ok());
    ASSERT_TRUE(c.SendLine(kCall).ok());
    // The first line back is the server's own request, not the reply to the call.
    Value ask = *c.Read();
    ASSERT_EQ(W(*ask.Find("method")), R"("elicitation/create")");
    const std::string message(ask.Find("params")->Find("message")->as_string());
    EXPECT_THAT(message, ::testing::StartsWith("Replace saved Cordane project \"demo\"?\n"));
    EXPECT_EQ(DigestIn(message).size(), 64u);
    // The answer echoes the id of the server's request, which is how the server matches it to the
    // pending call.
    ASSERT_TRUE(c.SendLine(R"({"jsonrpc":"2.0","id":)" + W(*ask.Find("id")) + R"(,"result":)" +
                           row.answer + "}")
                    .ok());
    Value reply = *c.Read();
    EXPECT_EQ(W(*reply.Find("id")), R"("c")");
    // Only accept with confirm true runs the change; both a decline and a confirm of false end in
    // kConfirmationDeclined.
    EXPECT_EQ(W(*reply.Find("result")), row.want);
    EXPECT_EQ(done_, row.done);
  }
}

TEST_F(ConfirmationFlowTest, LegacySecondRunOfAChangedOperationFailsClearly) {
  drift_ = true;  // every run sees another live document
  // Even a valid approval for the digest the first run showed is no help:
  // the second run names another operation.
  mcp::ScriptedClient c(server_.get());
  ASSERT_TRUE(c.Initialize(*json::Parse(R"({"elicitation":{}})")).ok());
  ASSERT_TRUE(c.SendLine(kCall).ok());
  Value ask = *c.Read();
  ASSERT_EQ(W(*ask.Find("method")), R"("elicitation/create")");
  // Grants the first run's digest, but the second run computes another digest. Its state therefore
  // fails validation, and the gate returns kConfirmationOperationChanged before it consults
  // approvals, so this grant stays unused.
  ASSERT_TRUE(
      store_->Grant(DigestIn(std::string(ask.Find("params")->Find("message")->as_string())), "x")
          .ok());
  ASSERT_TRUE(c.SendLine(R"({"jsonrpc":"2.0","id":)" + W(*ask.Find("id")) +
                         R"(,"result":{"action":"accept","content":{"confirm":true}}})")
                  .ok());
  Value reply = *c.Read();
  EXPECT_EQ(W(*reply.Find("id")), R"("c")") << "answered, not asked again";
  EXPECT_EQ(W(*reply.Find("result")),
            R"({"content":[{"text":"the protected operation changed while confirmation was )"
            R"(pending; no change was made","type":"text"}],"isError":true})");
  EXPECT_EQ(done_, 0);
}

TEST_F(ConfirmationFlowTest, ModernClientAnswersInputRequiredAndRetries) {
  mcp::ScriptedClient c(server_.get());
  const std::string caps = R"({"elicitation":{"form":{}}})";
  const std::string params = "{" + std::string(kModernMeta) + caps +
                             R"(},"name":"delete_demo","arguments":{"projectId":"demo",)"
                             R"("expectedRevision":"r1"})";
  // With no request state yet, the gate answers with an input_required result instead of running
  // the tool.
  Value first = *c.Call("tools/call", *json::Parse(params + "}"));
  const Value& result = *first.Find("result");
  ASSERT_EQ(W(*result.Find("resultType")), R"("input_required")");
  // An input_required result carries the form and the state, not content.
  EXPECT_EQ(result.Find("content"), nullptr);
  const Value& form = *result.Find("inputRequests")->Find("tervak-human-confirmation");
  EXPECT_EQ(W(*form.Find("method")), R"("elicitation/create")");
  const std::string state(result.Find("requestState")->as_string());
  const std::string digest =
      DigestIn(std::string(form.Find("params")->Find("message")->as_string()));
  // The state is the digest, a dot and the HMAC hex, so its first 65 characters are the
  // 64-character digest plus the dot.
  EXPECT_EQ(state.substr(0, 65), digest + ".");
  EXPECT_EQ(done_, 0);

  // Repeats the same call, adding the form answer under its input key and the given state.
  auto retry = [&](std::string_view answer, std::string_view with_state) {
    return *c.Call("tools/call",
                   *json::Parse(params + R"(,"inputResponses":{"tervak-human-confirmation":)" +
                                std::string(answer) + R"(},"requestState":)" +
                                W(Value(std::string(with_state))) + "}"));
  };
  // A valid state decides on the answer alone: cancel counts as a decline and nothing runs.
  Value declined = retry(R"({"action":"cancel"})", state);
  EXPECT_EQ(Text(declined), "human confirmation was declined or invalid; no change was made");
  // Same length and valid hex, but the zeros do not match the HMAC, so validation fails. Because
  // this client receives input_required results, the changed-operation branch is skipped, no
  // approval exists, and the gate asks for the form again.
  Value forged = retry(R"({"action":"accept","content":{"confirm":true}})",
                       digest + "." + std::string(64, '0'));
  EXPECT_EQ(W(*forged.Find("result")->Find("resultType")), R"("input_required")")
      << "a state not signed here asks again";
  EXPECT_EQ(done_, 0);
  Value accepted = retry(R"({"action":"accept","content":{"confirm":true}})", state);
  EXPECT_EQ(W(*accepted.Find("result")->Find("structuredContent")), R"({"replaced":"demo"})");
  EXPECT_EQ(done_, 1);
}

TEST_F(ConfirmationFlowTest, ClientWithoutElicitationIsApprovedOutOfBandOnce) {
  mcp::ScriptedClient c(server_.get());
  // Without capabilities, the client cannot show the form, so the input request comes back as an
  // error result with the form message and kOutOfBandNextStep.
  ASSERT_TRUE(c.Initialize().ok());
  Value closed = *c.Call("tools/call", *json::Parse(R"({"name":"delete_demo",)"
                                                    R"("arguments":{"projectId":"demo",)"
                                                    R"("expectedRevision":"r1"}})"));
  EXPECT_EQ(W(*closed.Find("result")->Find("isError")), "true");
  const std::string message = Text(closed);
  const std::string digest = DigestIn(message);
  EXPECT_THAT(message, HasSubstr("approve out of band with: tervak-mcp approve " + digest +
                                 "\nTo go on, a person approves it with that command at a "
                                 "terminal; then repeat the same call within five minutes."));
  ASSERT_TRUE(approval::WellFormedDigest(digest));
  // What `approve` will show the person.
  base::Result<std::optional<approval::PendingRequest>> pending = store_->Pending(digest);
  ASSERT_TRUE(pending.ok() && pending->has_value());
  EXPECT_EQ((*pending)->question, "Replace saved Cordane project \"demo\"?");
  EXPECT_EQ((*pending)->target_ids, (std::vector<std::string>{"Cordane", "demo"}));

  // A person runs `tervak-mcp approve <digest>`; the same call then goes
  // through, once.
  ASSERT_TRUE(store_->Grant(digest, "explicit CLI approval").ok());
  auto call = [&] {
    return *c.Call("tools/call", *json::Parse(R"({"name":"delete_demo","arguments":)"
                                              R"({"projectId":"demo","expectedRevision":"r1"}})"));
  };
  // The repeated call has the same digest, so services.approvals consumes the grant and the change
  // runs.
  EXPECT_EQ(W(*call().Find("result")->Find("structuredContent")), R"({"replaced":"demo"})");
  EXPECT_EQ(done_, 1);
  EXPECT_FALSE(env_.Contents(store_->PendingPath(digest)).has_value()) << "answered";
  // With the grant consumed, the gate asks again, which this client once more receives as an
  // error.
  EXPECT_EQ(W(*call().Find("result")->Find("isError")), "true") << "the approval is used up";
  EXPECT_EQ(done_, 1);

  // An approval names one exact operation: another revision is another one.
  ASSERT_TRUE(store_->Grant(digest, "explicit CLI approval").ok());
  Value other =
      *c.Call("tools/call", *json::Parse(R"({"name":"delete_demo","arguments":)"
                                         R"({"projectId":"demo","expectedRevision":"R1"}})"));
  EXPECT_EQ(W(*other.Find("result")->Find("isError")), "true");
  EXPECT_NE(DigestIn(Text(other)), digest);
  EXPECT_EQ(done_, 1);
}

}  // namespace
}  // namespace tervak::server
