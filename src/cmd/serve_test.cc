/*
 * Checks the `serve` command in two layers: ParseIntegrationIdentity alone, over a table of
 * argument lists, and RunServer through the command line over an in-memory MemEnv. The RunServer
 * tests pin the order of start-up: the app-package relaunch first, then the base folder, then the
 * options, then the executable's path. Each failure stops start-up before any input is answered or
 * folder made, and shows as "tervak-mcp: " plus its text on standard error with exit code 1.
 */
#include "cmd/serve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "base/testing/matchers.h"
#include "cmd/cmd_testing.h"
#include "platform/env_testing.h"

namespace tervak::cmd {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;

// The parser steps two items at a time, so {"--integration-id", "a", "--package-hash"} fails on
// its third item, where only one is left, with the usage line. The together check counts non-empty
// values: three empty values count 0 and pass as an empty identity, while one empty of three
// counts 2 and fails.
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
       "",
       {"claude-native", "n1", "h1"}},
      {"any order, later value wins, values verbatim",
       {"--package-hash", "h", "--integration-id", "x", "--activation-nonce", "-dash",
        "--integration-id", "y"},
       "",
       {"y", "-dash", "h"}},
      {"three empty values",
       {"--integration-id", "", "--activation-nonce", "", "--package-hash", ""},
       "",
       {}},
      {"a name without its value", {"--integration-id"}, usage, {}},
      {"odd count", {"--integration-id", "a", "--package-hash"}, usage, {}},
      {"unknown option", {"--verbose", "1"}, "unknown serve option \"--verbose\"", {}},
      {"options are case-sensitive",
       {"--Integration-Id", "a"},
       "unknown serve option \"--Integration-Id\"",
       {}},
      {"only two", {"--integration-id", "a", "--activation-nonce", "b"}, together, {}},
      {"one empty",
       {"--integration-id", "a", "--activation-nonce", "b", "--package-hash", ""},
       together,
       {}},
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

// An Env whose executable cannot be found.
class NoExecutableEnv : public platform::testing::ForwardingEnv {
 public:
  using ForwardingEnv::ForwardingEnv;
  // The only override here: the executable's path always fails with ENOENT, so RunServer's
  // wrapping of that error is what the rows see.
  base::Result<std::string> ExecutablePath() override {
    return platform::ErrnoError("readlink /proc/self/exe", ENOENT);
  }
};

// serve fails at its first bad step, in the order base folder, options,
// executable, and before it has made a folder or read the input.
TEST(RunServerTest, StartUpFailsAtTheFirstBadStep) {
  const std::string no_base =
      "tervak-mcp: resolve user configuration directory: neither $XDG_CONFIG_HOME nor $HOME "
      "are defined\n";
  const std::string no_exe =
      "tervak-mcp: resolve executable for activation identity: readlink /proc/self/exe: no "
      "such file or directory\n";
  const std::vector<std::string> identity = {
      "serve", "--integration-id", "claude-native", "--activation-nonce", "n", "--package-hash",
      "h"};
  // The first row has no base folder and a bad option, and expects only the base-folder error,
  // since RunServer resolves the base folder before it parses options. The third has a base folder
  // and expects the option error, not the executable's, since options are parsed first.
  struct Row {
    std::string name;
    bool base;  // TERVAK_MCP_APP_DATA set
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {"no base folder, bad options too", false, {"serve", "--bad", "1"}, no_base},
      {"no base folder", false, {"serve"}, no_base},
      {"bad options before the executable",
       true,
       {"serve", "--bad", "1"},
       "tervak-mcp: unknown serve option \"--bad\"\n"},
      {"no executable", true, {"serve"}, no_exe},
      {"no executable, with an identity", true, identity, no_exe},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::testing::MemEnv mem;
    if (row.base) mem.SetEnv("TERVAK_MCP_APP_DATA", "/data");
    NoExecutableEnv env(mem);
    EXPECT_EQ(testing::RunCommandLine(env, row.args, "{\"jsonrpc\":\"2.0\"}\n"),
              (testing::Outcome{"", row.err, 1}));
    // The MemEnv holds no path at all: start-up stopped before the staging folder or anything else
    // was made.
    EXPECT_THAT(mem.Paths(), ::testing::IsEmpty());
  }
}

// Inside an app package serve first relaunches itself outside it and exits
// with the child's code, before anything else; a relaunch that fails or may
// not happen (depth 2) leaves serve inside the package with a warning.
TEST(RunServerTest, LeavesAnAppPackageFirst) {
  const std::string inside =
      "tervak-mcp: running inside app package Tervak_1.0_x64__abc; Windows may hide Project "
      "Library writes from the plugins\n";
  const std::string no_base =
      "tervak-mcp: resolve user configuration directory: neither $XDG_CONFIG_HOME nor $HOME "
      "are defined\n";
  // With TERVAK_MCP_PACKAGE_BREAKAWAY at "2" no relaunch is tried, and serve goes on inside the
  // package with a warning. A failed relaunch warns "leave package" with its cause and then goes
  // on the same way.
  struct Row {
    std::string name;
    std::optional<std::string> depth;
    base::Result<int> child;
    testing::Outcome want;
    size_t relaunches;
  } rows[] = {
      {"the child's exit code", std::nullopt, 3, {"", "", 3}, 1},
      {"a failed relaunch serves inside",
       "1",
       base::Error("start relaunched process: access is denied"),
       {"",
        "tervak-mcp: leave package Tervak_1.0_x64__abc: start relaunched process: access is "
        "denied\n" +
            inside + no_base,
        1},
       1},
      {"depth 2 stays", "2", 0, {"", inside + no_base, 1}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::testing::MemEnv env;
    env.SetPackage("Tervak_1.0_x64__abc");
    env.AnswerRelaunch(row.child);
    if (row.depth) env.SetEnv("TERVAK_MCP_PACKAGE_BREAKAWAY", *row.depth);
    // "--bad" is an option serve rejects, yet no row reports it: either the child takes over first
    // or the base folder fails before options are parsed. "a b" shows that an argument with a
    // space reaches the child as one.
    EXPECT_EQ(testing::RunCommandLine(env, {"serve", "--bad", "a b"}, ""), row.want);
    std::vector<platform::testing::MemEnv::Relaunch> ran = env.Relaunches();
    ASSERT_EQ(ran.size(), row.relaunches);
    if (!ran.empty()) {
      EXPECT_EQ(ran[0].program, "/usr/bin/tervak-mcp");
      // The child gets "serve" followed by serve's own arguments unchanged.
      EXPECT_THAT(ran[0].args, ::testing::ElementsAre("serve", "--bad", "a b"));
    }
  }
}

}  // namespace
}  // namespace tervak::cmd
