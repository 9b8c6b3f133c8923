/*
 * Tests the stdio pieces on an in-memory environment. NopWriteCloser keeps its writer usable after
 * Close. ServeStandardStreams ends in success or a wrapped error depending on how the input ends.
 * StopOnSignal cancels its context only while it lives.
 */
#include "stdio/stdio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "base/testing/matchers.h"
#include "mcp/server.h"
#include "platform/env_testing.h"
#include "stdio/serve.h"

namespace tervak::stdio {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::HasSubstr;

TEST(NopWriteCloserTest, CloseLeavesTheWriterOpen) {
  platform::testing::MemEnv env;
  base::Result<std::unique_ptr<platform::StandardOutput>> out = env.OpenStandardOutput();
  ASSERT_THAT(out, IsOk());
  OutputWriter writer(out->get());
  NopWriteCloser nop(&writer);
  EXPECT_THAT(nop.Write("{}\n"), IsOk());
  EXPECT_THAT(nop.Close(), IsOk());
  EXPECT_THAT(nop.Write("{}\n"), IsOk()) << "Close must not close the writer";
  EXPECT_EQ(env.StandardOutputText(), "{}\n{}\n");
}

// How serving over the standard streams ends, by what the input holds.
TEST(ServeStandardStreamsTest, EndsByTheInput) {
  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  struct Row {
    std::string name;
    std::string input;
    std::string want_error;  // empty: success
  };
  // A blank line between messages is a protocol error. A last line without a line feed is still
  // served, and an unfinished whitespace-only last line counts as the input ending.
  const std::vector<Row> rows = {
      {"input ends", ping + "\n", ""},
      {"last line without a line feed", ping, ""},
      {"blank line", ping + "\n\n" + ping + "\n",
       "serve MCP over stdio: MCP stdio input must contain one valid JSON message per line"},
      {"invalid last line at the end of input", ping + "\n  ", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::testing::MemEnv env;
    env.SetStandardInput(row.input);
    mcp::Server server(mcp::Implementation{.name = "stdio", .version = "1"});
    base::Status st = ServeStandardStreams(env, server, base::Context::Background());
    if (row.want_error.empty()) {
      EXPECT_THAT(st, IsOk());
    } else {
      EXPECT_THAT(st, HasErrorText(row.want_error));
    }
    // The line before the end has its reply.
    EXPECT_THAT(env.StandardOutputText(), HasSubstr(R"("id":7)"));
  }
}

TEST(StopOnSignalTest, ARequestToStopCancelsTheContext) {
  platform::testing::MemEnv env;
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  {
    base::Result<std::unique_ptr<StopOnSignal>> stop = StopOnSignal::Start(env, ctx);
    ASSERT_THAT(stop, IsOk());
    EXPECT_FALSE((*stop)->Signalled());
    EXPECT_FALSE(ctx.Done());
    // RequestStop reports whether a live watch took the request; while one lives, it sets
    // Signalled and cancels the context.
    EXPECT_TRUE(env.RequestStop());
    EXPECT_TRUE((*stop)->Signalled());
    EXPECT_TRUE(ctx.Done());
  }
  EXPECT_FALSE(env.RequestStop()) << "the watch ends with it";
}

}  // namespace
}  // namespace tervak::stdio
