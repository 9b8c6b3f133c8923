#include "server/listed_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "server/server.h"

namespace tervak::server {
namespace {

using base::testing::IsOk;

// serve answers tools/list with the text written at build time; it must be
// byte for byte what the registrations write now, whatever the services.
TEST(ListedToolsTest, BuiltTextIsWhatNewsServerWrites) {
  Services services;
  services.staging_directory = "/tmp/staging";
  services.activation = [] { return base::Ok(); };
  std::unique_ptr<mcp::Server> server = New("1.0.11", services);
  base::Result<std::string> text = server->ListedToolsText();
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(*text, BuiltListedToolsText());
  EXPECT_THAT(BuiltListedToolsText(),
              ::testing::StartsWith(R"([{"name":"get_generation_contract",)"));
}

}  // namespace
}  // namespace tervak::server
