/*
 * Tests the session's tool-call path from the client's side: each test writes JSON-RPC lines
 * through a Client, reads what the server writes back, and checks how StartCall, RunCall,
 * AskClient and EndReading behave. The fixture's gate tool keeps a handler waiting until the test
 * opens the gate, so a test can hold one call while it sends others, cancels, or ends input. Later
 * sections build servers with a small executor limit to check queueing, then drive the legacy and
 * modern input-request paths through the confirm tool.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/result.h"
#include "mcp/server.h"
#include "mcp/server_testing.h"
#include "mcp/tool.h"

namespace tervak::mcp::server_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// ---------------------------------------------------------------------------
// Tool calls.

TEST_F(ServerTest, CallsRunConcurrently) {
  Client c(server_.get());
  c.Initialize();
  // Sent as a bare line so the test does not wait for its answer; AwaitWaiting(1) makes sure the
  // handler is really blocked before the echo and the ping go out.
  c.SendLine(R"({"jsonrpc":"2.0","id":"g","method":"tools/call","params":{"name":"gate"}})");
  tools_.gate.AwaitWaiting(1);
  // The gate is still shut, yet another call and a ping are answered.
  Value echo = c.Call("tools/call", R"({"name":"echo","arguments":{"text":"q"}})");
  EXPECT_EQ(W(*echo.Find("result")->Find("structuredContent")), R"({"text":"q"})");
  EXPECT_EQ(W(*c.Call("ping").Find("result")), "{}");
  tools_.gate.Open();
  // The gate's reply is read only after the echo and the ping were answered: replies go out as
  // calls finish, not in the order the requests came.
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
  // With quick set, StartCall runs the task inline on the reading thread instead of submitting it
  // to the executor.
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
  // Each reply is read before the next request is sent, so the thread ids the handlers store are
  // set by the time they are compared.
  for (const char* name : {"quick", "slow"}) {
    Value reply = c.Call("tools/call", std::string(R"({"name":")") + name + R"("})");
    EXPECT_EQ(W(*reply.Find("result")->Find("structuredContent")), "{}") << name;
  }
  EXPECT_EQ(tools_.quick_thread, c.reading_thread());
  EXPECT_NE(tools_.slow_thread, c.reading_thread());
  // A default thread id would mean the slow handler never ran.
  EXPECT_NE(tools_.slow_thread, std::thread::id());
  tools_.gate.Open();
  EXPECT_THAT(c.ReadRaw(), HasSubstr(R"("id":"g")"));
}

TEST_F(ServerTest, QuickToolsCannotAskForInput) {
  // The handler asks for input at once, but RunCall replaces a quick tool's input request with an
  // error before the input loop, so AskClient is never reached.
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
  // Both rows get the same refusal: the quick check in RunCall comes before MayRunAgain or Accepts
  // could tell the two clients apart.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Client c(server_.get());
    c.Initialize(row.capabilities, row.version);
    Value reply = c.Call("tools/call", R"({"name":"quick_confirm"})");
    EXPECT_EQ(W(*reply.Find("result")), refused);
    EXPECT_EQ(W(*c.Call("ping").Find("result")), "{}") << "the reading goes on";
  }
  // A modern client would otherwise get input_required back; here the response is already a plain
  // error result, so the loop in RunCall never sees NeedsInput.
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
  // The requestId "slow" matches the key StartCall stored under IDKey of the call's id. Once the
  // call's state is cancelled, RunCall returns nothing and the reply slot sends nothing.
  c.SendLine(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow","reason":"user"}})");
  // The handler sees its context end; the next thing written is the pong.
  for (int i = 0; i < 400 && !tools_.gate_saw_cancel; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Polls for up to 400 × 5 ms, two seconds, before giving up on the handler noticing its context
  // ended.
  EXPECT_TRUE(tools_.gate_saw_cancel);
  // One hundred milliseconds of silence shows that no reply was written for the cancelled call.
  EXPECT_EQ(c.ReadRaw(std::chrono::milliseconds(100)), "<timed out>");
  EXPECT_EQ(W(*c.Call("ping").Find("result")), "{}");
}

// Serve counts unanswered calls in tasks_ and waits for them after input ends. The closer thread
// checks that Finish is still blocked after 100 ms, then opens the gate so it can return.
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
  // Serving ends with the end-of-input error, yet the call's own context was never cancelled:
  // StartCall gives each call a context of its own.
  EXPECT_TRUE(st.error().Is(base::kTagEOF)) << st.error().text();
  EXPECT_FALSE(tools_.gate_saw_cancel);
  EXPECT_EQ(
      c.ReadRaw(),
      R"({"jsonrpc":"2.0","id":"r","result":{"content":[{"type":"text","text":"{\"waited\":true}"}],"structuredContent":{"waited":true}}})");
}

// Cancelling the serving context stops the reading, but the call keeps its own context and is
// still answered before Finish returns the cancellation.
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

// ---------------------------------------------------------------------------
// Bounded concurrency.

int ThreadCount() {
  // Counts the process's threads as the entries under /proc/self/task, a Linux-only view.
  auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<int>(std::distance(begin(tasks), end(tasks)));
}

// Builds a gate call line with a string id.
std::string GateCall(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":")" + std::string(id) +
         R"(","method":"tools/call","params":{"name":"gate"}})";
}
// Builds an echo call line; the text is put in as is, without JSON escaping.
std::string EchoCall(std::string_view id, std::string_view text) {
  return R"({"jsonrpc":"2.0","id":")" + std::string(id) +
         R"(","method":"tools/call","params":{"name":"echo","arguments":{"text":")" +
         std::string(text) + R"("}}})";
}
// Builds a cancellation of a call by its string id.
std::string CancelOf(std::string_view id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":")" +
         std::string(id) + R"("}})";
}

// With an executor limit of 16, only 16 of the 500 gate handlers can be waiting at once; the other
// 484 stay queued while the reading thread keeps answering.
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
  // Thread growth stays within the executor limit even with 500 calls outstanding.
  EXPECT_LE(ThreadCount(), threads_before + kLimit);
  tools_.gate.Open();
  std::set<std::string> answered;
  // Every one of the 500 calls is read back, and the set of ids proves that no id was answered
  // twice or left out.
  for (int i = 0; i < kCalls; ++i) {
    Value reply = c.Read();
    ASSERT_NE(reply.Find("result"), nullptr) << W(reply);
    EXPECT_EQ(W(*reply.Find("result")->Find("structuredContent")), R"({"waited":true})");
    answered.emplace(reply.Find("id")->as_string());
  }
  EXPECT_EQ(answered.size(), static_cast<size_t>(kCalls));
  EXPECT_LE(ThreadCount(), threads_before + kLimit);
}

// With one slot, the echo "queued" waits behind the running gate call. Its cancellation marks its
// state first, so when the task finally runs it skips RunCall entirely.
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
  // The only echo that ran is the "after" call; the cancelled queued one never reached its
  // handler.
  EXPECT_EQ(tools_.echo_calls, 1);
  // Neither cancelled call is answered, whether it was queued or running when cancelled.
  EXPECT_TRUE(c.Silent(std::chrono::milliseconds(50)));
}

// One slot runs the queued calls one after another, so after the end of input they are still
// answered in the order they came.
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

// The same server is served by two clients in turn; the second must still find the executor
// working.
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
  // The limit passed to MakeServer stays the executor's limit across connections.
  EXPECT_EQ(server_->executor().max_running(), 2);
}

// ---------------------------------------------------------------------------
// Input requests.

TEST_F(ServerTest, LegacyClientWithElicitationIsAskedByTheServer) {
  // An elicitation capability that is an object makes MayRunAgain true, so RunCall keeps a copy of
  // the arguments and asks the client itself. The server's own request ids start at 1, from
  // ++next_request_id_.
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

// A decline reaches the rerun handler, which sets its own text. A client error makes AskClient
// fail, so FailClosed joins the asked message, "elicitation failed:" with the cause, and the
// request's next step.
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

// After each rerun still asks for input, RunCall stops once rounds reaches max_elicitation_rounds.
// Four asks before the failure mean the fixture's limit is four.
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

// Cancelling the call runs AskClient's AfterDone callback, which wakes the wait. The pending
// request then moves to abandoned_, and the server sends its own cancellation for id 1.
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
  // The handler ran once: the late answer to the withdrawn request does not lead to a rerun.
  EXPECT_EQ(tools_.confirm_calls, 1);
}

// AskClient waits inside a BlockingScope, so even with one slot the echo call runs while the
// confirm call waits for the person.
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

// Ending input runs EndReading, which gives each pending request an error answer. The waiting call
// then fails closed with that cause, and the reply is still written before Finish returns.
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

// "roots" alone makes MayRunAgain true, but Accepts refuses the form request, so FailClosed runs
// before anything is asked; a url-only elicitation capability is refused the same way.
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
  // Each of the three clients ran the handler once, and none was asked for input.
  EXPECT_EQ(tools_.confirm_calls, 3);
}

// A modern client that accepts the form gets input_required back as is, because RunCall breaks out
// of its loop when ReturnsInputRequired holds; the client then retries the call with the answers
// and the requestState.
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

}  // namespace
}  // namespace tervak::mcp::server_test
