#include "cmd/serve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"

namespace tervak::cmd {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;

TEST(ParseIntegrationIdentityTest, Options) {
  const std::string usage =
      "usage: tervak-mcp serve [--integration-id <id> --activation-nonce <nonce> "
      "--package-hash <hash>]";
  const std::string together =
      "integration ID, activation nonce, and package hash must be supplied together";
  struct Row {
    std::string name;
    std::vector<std::string> args;
    std::string error;  // empty: success
    IntegrationIdentity want;
  } rows[] = {
      {"none", {}, "", {}},
      {"all three",
       {"--integration-id", "claude-native", "--activation-nonce", "n1", "--package-hash", "h1"},
       "", {"claude-native", "n1", "h1"}},
      {"any order, later value wins, values verbatim",
       {"--package-hash", "h", "--integration-id", "x", "--activation-nonce", "-dash",
        "--integration-id", "y"},
       "", {"y", "-dash", "h"}},
      {"three empty values", {"--integration-id", "", "--activation-nonce", "", "--package-hash", ""},
       "", {}},
      {"a name without its value", {"--integration-id"}, usage, {}},
      {"odd count", {"--integration-id", "a", "--package-hash"}, usage, {}},
      {"unknown option", {"--verbose", "1"}, "unknown serve option \"--verbose\"", {}},
      {"options are case-sensitive", {"--Integration-Id", "a"},
       "unknown serve option \"--Integration-Id\"", {}},
      {"only two", {"--integration-id", "a", "--activation-nonce", "b"}, together, {}},
      {"one empty", {"--integration-id", "a", "--activation-nonce", "b", "--package-hash", ""},
       together, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::Result<IntegrationIdentity> got = ParseIntegrationIdentity(row.args);
    if (!row.error.empty()) {
      EXPECT_THAT(got, HasErrorText(row.error));
      continue;
    }
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->integration_id, row.want.integration_id);
    EXPECT_EQ(got->activation_nonce, row.want.activation_nonce);
    EXPECT_EQ(got->package_hash, row.want.package_hash);
  }
}

}  // namespace
}  // namespace tervak::cmd
