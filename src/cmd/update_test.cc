/*
 * Runs `update` through the real command table with only its handler replaced, against a local
 * HTTPS server, and `_complete-update` through the production table over a MemEnv. The outcomes
 * show the tests' build version is 1.0.11, and the signing key given is empty, so an update stops
 * before installing.
 */
#include "cmd/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "cmd/cmd_testing.h"
#include "platform/env_testing.h"
#include "selfupdate/selfupdate_testing.h"

namespace tervak::cmd {
namespace {

using testing::Outcome;
using testing::RunCommandLine;

class UpdateCommandTest : public ::testing::Test {
 protected:
  // The certificate is made once for the test binary; its PEM is written to a fresh temporary
  // folder so the curl client trusts the server. XDG_CONFIG_HOME gives the MemEnv a base folder.
  UpdateCommandTest() : server_(*cert_) {
    std::string tmpl = ::testing::TempDir() + "cmd-update-XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    ca_file_ = dir_ + "/ca.pem";
    std::ofstream(ca_file_) << cert_->cert_pem;
    env_.SetEnv("XDG_CONFIG_HOME", "/cfg");
  }
  ~UpdateCommandTest() override { std::filesystem::remove_all(dir_); }

  // Only the "update" entry's handler is swapped, so dispatch and error printing stay the
  // production ones.
  Outcome Run(std::vector<std::string> args) {
    CommandTable table = Commands();
    const std::string base = server_.Origin() + "/downloads/Tervak-MCP";
    for (Command& c : table.commands) {
      if (c.name != "update") continue;
      c.handler = UpdateCommand(
          [base](platform::Env& env, selfupdate::HttpClient* client) {
            return selfupdate::ProductionSettings(env, base, "", client);
          },
          [this] {
            return selfupdate::NewCurlClient(
                {.timeout = std::chrono::seconds(10), .ca_file = ca_file_});
          });
    }
    return RunCommandLine(env_, std::move(args), "", table);
  }

  inline static const base::Result<selfupdate::testing::Certificate> cert_ =
      selfupdate::testing::MakeCertificate();
  selfupdate::testing::HttpsServer server_;
  std::string dir_;
  std::string ca_file_;
  platform::testing::MemEnv env_;
};

// 1.0.12 is newer than 1.0.11: a check still exits 0 while it reports it cannot install, but a
// full update fails at the checksum signature.
TEST_F(UpdateCommandTest, ChecksAndReportsThroughTheEntry) {
  server_.Set("/downloads/Tervak-MCP/latest.txt", selfupdate::testing::Body("1.0.12\n"));
  // This build's key is empty: the check says it could not install the
  // update, and the update refuses before it fetches the checksum list.
  EXPECT_EQ(Run({"update", "--check"}),
            (Outcome{"Update available: 1.0.11 -> 1.0.12\n",
                     "tervak-mcp: this build has no update signing key and "
                     "cannot install updates\n",
                     0}));
  EXPECT_EQ(Run({"update"}), (Outcome{"",
                                      "tervak-mcp: verify checksum signature: "
                                      "this build has no update signing key\n",
                                      1}));
  // Equal versions report current; the missing trailing newline does not matter.
  server_.Set("/downloads/Tervak-MCP/latest.txt", selfupdate::testing::Body("1.0.11"));
  EXPECT_EQ(Run({"update"}), (Outcome{"Tervak MCP 1.0.11 is already current.\n", "", 0}));
}

TEST_F(UpdateCommandTest, UsageErrors) {
  const Outcome usage{"", "tervak-mcp: usage: tervak-mcp update [--check]\n", 1};
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"update", "--check", "--check"}, {"update", "--json"}, {"update", "check"}}) {
    SCOPED_TRACE(args[1]);
    EXPECT_EQ(Run(args), usage);
  }
  // No request reached the server, since the usage check runs before the client is made.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST(CompleteUpdateCommandTest, IsDispatched) {
  platform::testing::MemEnv env;
  env.SetEnv("XDG_CONFIG_HOME", "/cfg");
  // Two arguments are rejected; with pid, staged and installed path given, the installed file
  // takes the staged contents.
  EXPECT_EQ(RunCommandLine(env, {"_complete-update", "1", "/x"}),
            (Outcome{"", "tervak-mcp: invalid deferred update arguments\n", 1}));
  env.AddFile("/opt/t", "old");
  env.AddFile("/opt/t.update-9", "new");
  EXPECT_EQ(RunCommandLine(env, {"_complete-update", "9", "/opt/t.update-9", "/opt/t"}),
            (Outcome{"", "", 0}));
  EXPECT_EQ(env.Contents("/opt/t"), "new");
}

}  // namespace
}  // namespace tervak::cmd
