#include "cmd/memory_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/testing/matchers.h"
#include "json/discard.h"
#include "json/writer.h"
#include "mcp/scripted_client_testing.h"
#include "mcp/tool.h"

namespace tervak::cmd {
namespace {

using base::testing::IsOk;

struct NoInput {};
std::vector<mcp::FieldSpec<NoInput>> McpFields(const NoInput*) { return {}; }

// With the policy installed, what a quick call discards is freed on the
// thread that ran it (the reading thread) once its reply is out, before
// the next line is read; any other call's discards go to the discarding
// thread.
TEST(MemoryPolicyTest, QuickCallsFreeWhatTheyDiscardOnTheReadingThread) {
  mcp::Server server(mcp::Implementation{.name = "policy", .version = "1"});
  std::thread::id quick_thread, quick_discard_thread, slow_thread, slow_discard_thread;
  mcp::AddTool<NoInput>(
      server, {.name = "quick", .description = "Answers at once.", .quick = true},
      [&](const base::Context&, const mcp::CallToolRequest&,
          const NoInput&) -> mcp::ToolReturn<json::Value> {
        quick_thread = std::this_thread::get_id();
        json::DiscardLater([&] { quick_discard_thread = std::this_thread::get_id(); });
        return json::Value::MakeOrderedObject();
      });
  mcp::AddTool<NoInput>(
      server, {.name = "slow", .description = "Takes a call thread."},
      [&](const base::Context&, const mcp::CallToolRequest&,
          const NoInput&) -> mcp::ToolReturn<json::Value> {
        slow_thread = std::this_thread::get_id();
        json::DiscardLater([&] { slow_discard_thread = std::this_thread::get_id(); });
        return json::Value::MakeOrderedObject();
      });
  InstallFreedMemoryRelease(server);
  mcp::ScriptedClient client(&server);
  ASSERT_THAT(client.Initialize(), IsOk());
  ASSERT_THAT(client.CallTool("quick"), IsOk());
  // Freed before the reading thread takes the next line.
  ASSERT_THAT(client.Call("ping"), IsOk());
  EXPECT_NE(quick_thread, std::thread::id());
  EXPECT_EQ(quick_discard_thread, quick_thread);
  ASSERT_THAT(client.CallTool("slow"), IsOk());
  json::WaitForDiscards();
  EXPECT_NE(slow_discard_thread, std::thread::id());
  EXPECT_NE(slow_discard_thread, slow_thread);
  EXPECT_NE(slow_discard_thread, quick_thread);
  EXPECT_THAT(client.Finish(), ::testing::Not(IsOk()));  // the end of input
}

}  // namespace
}  // namespace tervak::cmd
