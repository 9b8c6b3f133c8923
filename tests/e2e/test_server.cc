// A small MCP server on our own library, served over standard input and
// output exactly as `tervak-mcp serve` is, with tools that reach the paths
// no real tool reaches yet: errors, confirmation forms, slow calls.
//
//   mcp_e2e_server [--tools N] [--first-request-log FILE] [--approvals DIR]
//
// --tools pads the list with trivial tools up to N in all; the first
// request the server handles is logged (method and era) to FILE.
// --approvals adds the protected tool replace_demo behind the real
// confirmation gate, with its out-of-band approval records in DIR.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "approval/approval.h"
#include "base/context.h"
#include "base/strings.h"
#include "json/value.h"
#include "mcp/server.h"
#include "mcp/tool.h"
#include "platform/env.h"
#include "server/confirmation.h"
#include "server/server.h"
#include "stdio/serve.h"

namespace {

using namespace tervak;
using json::Value;

// Arguments of the echo tool. repeat is 0 when omitted, and the tool repeats max(1, repeat) times,
// so 0 or a negative value echoes once.
struct EchoInput {
  std::string text;
  int repeat = 0;
};
// text must be present in a call; repeat may be left out.
std::vector<mcp::FieldSpec<EchoInput>> McpFields(const EchoInput*) {
  return {
      mcp::Field("text", &EchoInput::text, "text to echo back", mcp::kRequired),
      mcp::Field("repeat", &EchoInput::repeat, "how many times; 1 when omitted", mcp::kOmitEmpty)};
}

// Input of the tools that take no arguments: fail, delete_demo and the padding tools.
struct NoInput {};
std::vector<mcp::FieldSpec<NoInput>> McpFields(const NoInput*) { return {}; }

struct SleepInput {
  int64_t ms = 0;
};
std::vector<mcp::FieldSpec<SleepInput>> McpFields(const SleepInput*) {
  return {mcp::Field("ms", &SleepInput::ms, "milliseconds to wait", mcp::kRequired)};
}

// Hints sent with echo, sleep and the padding tools.
const mcp::ToolAnnotations kReadOnly{.read_only_hint = true,
                                     .destructive_hint = false,
                                     .idempotent_hint = true,
                                     .open_world_hint = false};
// Hints sent with fail, delete_demo and replace_demo.
const mcp::ToolAnnotations kDestructive{.read_only_hint = false,
                                        .destructive_hint = true,
                                        .idempotent_hint = false,
                                        .open_world_hint = false};

// Shown in delete_demo's form and used to build its request state, so every call asks about the
// same operation.
constexpr std::string_view kDigest =
    "5f2b9c1e0d4a7b3c6e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d";
// Key under which the confirmation request is sent and its answer is looked up.
constexpr std::string_view kConfirmationKey = "tervak-human-confirmation";

// A form with one required boolean, confirm. The message names the digest twice: once for the
// client to show, and once in the out-of-band approve command.
Value ConfirmationForm() {
  Value confirm = Value::MakeOrderedObject();
  confirm.Append("type", "boolean");
  confirm.Append("description", "Confirm this exact Tervak operation");
  Value properties = Value::MakeOrderedObject();
  properties.Append("confirm", std::move(confirm));
  Value schema = Value::MakeOrderedObject();
  schema.Append("type", "object");
  schema.Append("properties", std::move(properties));
  Value required = Value::MakeArray();
  required.Push("confirm");
  schema.Append("required", std::move(required));
  Value params = Value::MakeOrderedObject();
  params.Append("mode", "form");
  params.Append("message", "Permanently delete saved Cordane project \"demo\"?\nApproval digest: " +
                               std::string(kDigest) +
                               "\nIf this client cannot elicit confirmation, approve out of "
                               "band with: tervak-mcp approve " +
                               std::string(kDigest));
  params.Append("requestedSchema", std::move(schema));
  return params;
}

// Works in two rounds. A call without the expected request state gets back an input request for
// the form, together with that state. A call that carries the state back is checked for the
// client's answer.
mcp::ToolReturn<Value> Confirm(const mcp::CallToolRequest& req) {
  const std::string state = std::string(kDigest) + ".state";
  if (req.request_state != state) {
    mcp::InputRequests requests;
    requests.emplace_back(std::string(kConfirmationKey),
                          mcp::InputRequest{"elicitation/create", ConfirmationForm()});
    return mcp::CallToolResult::NeedingInput(std::move(requests), state);
  }
  const Value* answer = req.InputResponse(kConfirmationKey);
  // Each step yields null unless the value before it is an object, so a missing, non-object or
  // partial answer leaves action or confirm null.
  const Value* action = answer && answer->is_object() ? answer->Find("action") : nullptr;
  const Value* content = answer && answer->is_object() ? answer->Find("content") : nullptr;
  const Value* confirm = content && content->is_object() ? content->Find("confirm") : nullptr;
  // Only action "accept" with confirm true goes ahead; any other action, a false or non-boolean
  // confirm, or no answer gives the declined error.
  if (action == nullptr || !action->is_string() || action->as_string() != "accept" ||
      confirm == nullptr || !confirm->is_bool() || !confirm->as_bool()) {
    return base::Error("human confirmation was declined or invalid; no change was made");
  }
  Value out = Value::MakeOrderedObject();
  out.Append("deleted", true);
  return out;
}

// Arguments of replace_demo; omitted expectedRevision and drift leave an empty string and false.
struct ReplaceInput {
  std::string project_id;
  std::string expected_revision;
  bool drift = false;
};
std::vector<mcp::FieldSpec<ReplaceInput>> McpFields(const ReplaceInput*) {
  return {mcp::Field("projectId", &ReplaceInput::project_id, "the saved project", mcp::kRequired),
          mcp::Field("expectedRevision", &ReplaceInput::expected_revision, "the project's revision",
                     mcp::kOmitEmpty),
          mcp::Field("drift", &ReplaceInput::drift,
                     "the live document changes on every run of the call", mcp::kOmitEmpty)};
}

// A protected tool as the project tools will be: RequireConfirmation with
// the operation's record, then the work, counted so a test sees it happen
// exactly once.
void AddProtectedTool(mcp::Server& server, const std::string& approvals_dir) {
  // The tool gets its own services, with an approval store kept in approvals_dir, and the handler
  // captures them by value.
  server::Services services;
  server::UseApprovalStore(
      services, std::make_shared<tervak::approval::Store>(platform::Env::Default(), approvals_dir));
  // Counters shared by every call of the handler: live alters the candidate on drift calls, and
  // done counts finished replacements. shared_ptr keeps them alive inside the copied lambda.
  auto live = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::atomic<int>>(0);
  mcp::AddTool<ReplaceInput>(
      server,
      {.name = "replace_demo",
       .title = "Replace a saved demo project",
       .description = "Asks for a human confirmation of the exact replacement first.",
       .annotations = kDestructive,
       .output_schema = mcp::ObjectSchema()},
      [services, live, done](const base::Context&, const mcp::CallToolRequest& req,
                             const ReplaceInput& in) -> mcp::ToolReturn<Value> {
        Value candidate = Value::MakeOrderedObject();
        candidate.Append("projectId", in.project_id);
        // With drift, each run increments live, so the asking call and the confirming call digest
        // different candidates; without it, the candidate stays the same.
        candidate.Append("live", in.drift ? ++*live : live->load());
        base::Result<std::string> candidate_digest = server::CandidateDigest(candidate);
        if (!candidate_digest.ok()) return std::move(candidate_digest).error();
        // Built from the input and the candidate digest; its last field is the question put to the
        // human.
        server::ProtectedOperation op{
            "update_project",
            {"Cordane", in.project_id},
            in.expected_revision,
            *candidate_digest,
            {},
            "Replace saved Cordane project " + base::Quote(in.project_id) + "?"};
        // Gives an error, a result to return as it is, or an empty value when the operation may
        // proceed; only that last case reaches the work below.
        auto asked = server::RequireConfirmation(req, services, op);
        if (!asked.ok()) return std::move(asked).error();
        if (asked->has_value()) return **std::move(asked);
        Value out = Value::MakeOrderedObject();
        out.Append("replaced", in.project_id);
        // Incremented only after confirmation, so "times" tells how often the work actually ran.
        out.Append("times", ++*done);
        return out;
      });
}

}  // namespace

int main(int argc, char** argv) {
  int tool_count = 0;
  std::string log_path;
  std::string approvals_dir;
  // Options are read as name-value pairs: an unknown name is skipped along with its value, and a
  // trailing name with no value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    // atoi yields 0 for text that is not a number, which adds no padding tools.
    if (name == "--tools") tool_count = std::atoi(argv[i + 1]);
    if (name == "--first-request-log") log_path = argv[i + 1];
    if (name == "--approvals") approvals_dir = argv[i + 1];
  }

  mcp::Server server(mcp::Implementation{.name = "mcp-e2e-server", .version = "1.0.0"},
                     mcp::ServerOptions{.instructions = "A test server."});
  mcp::AddTool<EchoInput>(server,
                          {.name = "echo",
                           .title = "Echo",
                           .description = "Echo the text back.",
                           .annotations = kReadOnly,
                           .output_schema = mcp::ObjectSchema()},
                          [](const base::Context&, const mcp::CallToolRequest&,
                             const EchoInput& in) -> mcp::ToolReturn<Value> {
                            std::string text;
                            for (int i = 0; i < std::max(1, in.repeat); ++i) text += in.text;
                            Value out = Value::MakeOrderedObject();
                            out.Append("text", text);
                            return out;
                          });
  mcp::AddTool<NoInput>(server,
                        {.name = "fail",
                         .title = "Fail",
                         .description = "Always fails with a coded error.",
                         .annotations = kDestructive,
                         .output_schema = mcp::ObjectSchema()},
                        [](const base::Context&, const mcp::CallToolRequest&,
                           const NoInput&) -> mcp::ToolReturn<Value> {
                          return base::Error("REVISION_CONFLICT: expected revision 3, found 4");
                        });
  mcp::AddTool<NoInput>(server,
                        {.name = "delete_demo",
                         .title = "Delete the demo project",
                         .description = "Asks for a human confirmation first.",
                         .annotations = kDestructive,
                         .output_schema = mcp::ObjectSchema()},
                        [](const base::Context&, const mcp::CallToolRequest& req,
                           const NoInput&) -> mcp::ToolReturn<Value> { return Confirm(req); });
  mcp::AddTool<SleepInput>(server,
                           {.name = "sleep",
                            .title = "Sleep",
                            .description = "Waits, then answers.",
                            .annotations = kReadOnly,
                            .output_schema = mcp::ObjectSchema()},
                           [](const base::Context& ctx, const mcp::CallToolRequest&,
                              const SleepInput& in) -> mcp::ToolReturn<Value> {
                             // WaitFor returns true when the context ends first, and then the
                             // context's error is returned instead of a result.
                             if (ctx.WaitFor(std::chrono::milliseconds(in.ms))) return *ctx.Err();
                             Value out = Value::MakeOrderedObject();
                             out.Append("slept", in.ms);
                             return out;
                           });
  // Padding starts from the four tools already registered, so --tools N gives N in all, and
  // nothing is added when N is 4 or less. replace_demo is added afterwards and is not counted.
  for (int i = static_cast<int>(server.Tools().size()); i < tool_count; ++i) {
    mcp::AddTool<NoInput>(
        server,
        {.name = "tool_" + std::to_string(i),
         .title = "Tool " + std::to_string(i),
         .description = "A trivial tool.",
         .annotations = kReadOnly,
         .output_schema = mcp::ObjectSchema()},
        [](const base::Context&, const mcp::CallToolRequest&,
           const NoInput&) -> mcp::ToolReturn<Value> { return Value::MakeOrderedObject(); });
  }
  if (!approvals_dir.empty()) {
    // The confirmation state key is made before the protected tool is added; failing to make it
    // ends the program with status 1.
    if (base::Status key = server::MakeConfirmationStateKey(); !key.ok()) {
      std::cerr << "mcp-e2e-server: " << key.error().text() << std::endl;
      return 1;
    }
    AddProtectedTool(server, approvals_dir);
  }
  if (!log_path.empty()) {
    // Wraps the method handler so that the first request passing through it writes its method, the
    // peer's era and protocol version to the log file. Every request is then passed on unchanged.
    server.AddReceivingMiddleware([log_path](mcp::MethodHandler next) -> mcp::MethodHandler {
      auto once = std::make_shared<std::once_flag>();
      return [next, once, log_path](const base::Context& ctx,
                                    const mcp::Request& req) -> base::Result<mcp::Response> {
        // call_once makes only one request write, even when requests arrive on several threads.
        std::call_once(*once, [&] {
          std::ofstream(log_path) << req.method << ' '
                                  << (req.peer.era == mcp::Era::kModern ? "modern" : "legacy")
                                  << ' ' << req.peer.protocol_version << '\n';
        });
        return next(ctx, req);
      };
    });
  }

  // The signal watch cancels this context, which ServeStandardStreams treats as a clean end.
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  base::Result<std::unique_ptr<stdio::StopOnSignal>> stop =
      stdio::StopOnSignal::Start(platform::Env::Default(), ctx);
  if (!stop.ok()) {
    std::cerr << "mcp-e2e-server: " << stop.error().text() << std::endl;
    return 1;
  }
  // stop lives until main returns, so a request to stop cancels ctx for the whole time the server
  // is running.
  base::Status st = stdio::ServeStandardStreams(platform::Env::Default(), server, ctx);
  if (!st.ok()) {
    std::cerr << "mcp-e2e-server: " << st.error().text() << std::endl;
    return 1;
  }
  return 0;
}
