/*
 * Tests for the lifecycle command and its helpers. The command-line tests run against an in-memory
 * environment whose home, PATH and integration root are fixed. They check that argument errors
 * cause no output, no runner calls and no new files; that status reports all three targets in
 * order; and how the standard and Claude targets respond to each action. ChatGPTLifecycleState is
 * checked as a table. PerformLifecycle is driven through FakeIntegrations, which returns set
 * outcomes and counts how many changes ran. A final test runs the built binary and checks that the
 * answer line comes before the error.
 */
#include "cmd/lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/testing/matchers.h"
#include "clientsetup/integrations.h"
#include "clientsetup/runner.h"
#include "cmd/cmd_testing.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/env_testing.h"

namespace tervak::cmd {
namespace {

using clientsetup::OperationOutcome;
using clientsetup::OperationResult;
using clientsetup::Report;
using ::testing::HasSubstr;
using testing::Outcome;
using testing::RunCommandLine;

// Every response ends with this tail.
constexpr std::string_view kPrompt =
    ",\"verificationPrompt\":\"List my open Tervak plugin instances.\"}\n";
constexpr std::string_view kClaudeTarget =
    "{\"target\":\"claude\",\"supported\":true,\"state\":\"host_managed\","
    "\"message\":\"Open the dedicated Tervak Claude .mcpb and confirm "
    "installation in Claude Desktop. This extension contains its own runtime. "
    "Verify by running the TERVAK tool in Claude; remove it in Claude Settings "
    "\\u003e Extensions. Shared runtime checks cannot verify this "
    "extension.\"}";

// The response up to the opening of the targets array.
std::string Head(std::string_view action) {
  return "{\"schemaVersion\":1,\"action\":\"" + std::string(action) +
         "\",\"version\":\"1.0.11\",\"platform\":\"linux\",\"targets\":[";
}

class LifecycleCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.SetEnv("HOME", "/home/u");
    env_.SetEnv("PATH", "/usr/bin");
    env_.SetEnv("TERVAK_MCP_INTEGRATION_ROOT", "/state");
    env_.SetExecutablePath("/opt/tervak/tervak-mcp");
  }

  // The targets of a successful or failed run's response line.
  std::vector<json::Value> Targets(const Outcome& got) {
    base::Result<json::Value> response = json::Parse(got.out);
    EXPECT_TRUE(response.ok()) << got.out;
    if (!response.ok()) return {};
    std::vector<json::Value> targets;
    for (const json::Value& t : response->Find("targets")->items()) targets.push_back(t.Clone());
    return targets;
  }

  platform::testing::MemEnv env_;
};

// Each row fails with the first rule it breaks: a missing --json first, then the shape of the
// words, then the target count and --host-removed, and then an unknown target. Action and target
// names are case-sensitive.
TEST_F(LifecycleCommandTest, ArgumentErrorsPrintNothing) {
  const std::vector<std::string> before = env_.Paths();
  const std::string usage =
      "usage: tervak-mcp lifecycle status [target] --json | "
      "prepare|verify|recover|remove target [--host-removed] --json";
  const std::string one_target =
      "operation requires one target; --host-removed is only valid for "
      "removal";
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Row> rows = {
      {{"status"}, "lifecycle requires --json"},
      {{"remove", "chatgpt", "--host-removed"}, "lifecycle requires --json"},
      {{"--json"}, usage},
      {{"--json", "--host-removed"}, usage},
      {{"install", "chatgpt", "--json"}, usage},
      {{"Status", "--json"}, usage},
      {{"status", "chatgpt", "claude", "--json"}, usage},
      {{"prepare", "--json"}, one_target},
      {{"remove", "--json", "--host-removed"}, one_target},
      {{"status", "chatgpt", "--host-removed", "--json"}, one_target},
      {{"verify", "standard", "--host-removed", "--json"}, one_target},
      {{"status", "ChatGPT", "--json"}, "unknown lifecycle target \"ChatGPT\""},
      {{"prepare", "codex", "--json"}, "unknown lifecycle target \"codex\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.err);
    std::vector<std::string> args = {"lifecycle"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    EXPECT_EQ(RunCommandLine(env_, args), (Outcome{"", "tervak-mcp: " + row.err + "\n", 1}));
  }
  // Argument errors run no external command and create no files.
  EXPECT_TRUE(env_.runner().Calls().empty());
  EXPECT_EQ(env_.Paths(), before);
}

TEST_F(LifecycleCommandTest, StatusOfEveryTargetInOrder) {
  // --json anywhere, repeated or between the words, reads the same.
  const Outcome all = RunCommandLine(env_, {"lifecycle", "status", "--json"});
  EXPECT_EQ(RunCommandLine(env_, {"lifecycle", "--json", "status", "--json"}), all);
  ASSERT_EQ(all.status, 0) << all.err;
  // The only newline is the last character.
  EXPECT_EQ(all.out.find('\n'), all.out.size() - 1) << "one line";
  EXPECT_TRUE(all.out.starts_with(Head("status"))) << all.out;
  EXPECT_TRUE(all.out.ends_with(kPrompt)) << all.out;
  const std::vector<json::Value> targets = Targets(all);
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].Find("target")->as_string(), "chatgpt");
  EXPECT_EQ(targets[0].Find("state")->as_string(), "not_prepared");
  EXPECT_EQ(targets[0].Find("report")->Find("id")->as_string(), "openai-native");
  // Claude's entry sits exactly between the other two, with nothing added.
  EXPECT_THAT(all.out, HasSubstr("}," + std::string(kClaudeTarget) + ","));
  EXPECT_EQ(targets[2].Find("target")->as_string(), "standard");
  EXPECT_EQ(targets[2].Find("state")->as_string(), "manual_configuration_required");
  EXPECT_THAT(all.out, HasSubstr("\"configuration\":{\"command\":\"/opt/tervak/"
                                 "tervak-mcp\",\"args\":[\"serve\"]},\"report\":{"));
  EXPECT_EQ(targets[2].Find("report")->Find("id")->as_string(), "generic");
  // Status runs no operation, so no target has an operation field.
  for (const json::Value& t : targets) EXPECT_EQ(t.Find("operation"), nullptr);

  // Claude alone: nothing is run for it, whatever the action.
  for (const char* action : {"status", "prepare", "remove", "recover"}) {
    EXPECT_EQ(
        RunCommandLine(env_, {"lifecycle", action, "claude", "--json"}),
        (Outcome{Head(action) + std::string(kClaudeTarget) + "]" + std::string(kPrompt), "", 0}));
  }
  EXPECT_TRUE(env_.runner().Calls().empty());
}

// The standard target across each action, and the recover rejection that happens after output.
TEST_F(LifecycleCommandTest, StandardTarget) {
  const std::string message =
      "Configure the exact local STDIO command and arguments shown here, then "
      "run the TERVAK tool in your client. A local status check cannot verify "
      "a client connection.";

  // No host transaction to recover: the answer is printed, then the error.
  EXPECT_EQ(RunCommandLine(env_, {"lifecycle", "recover", "standard", "--json"}),
            (Outcome{Head("recover") +
                         "{\"target\":\"standard\",\"supported\":true,\"state\":"
                         "\"error\",\"message\":\"\",\"error\":\"standard setup has "
                         "no host transaction to recover; retry preparation\"}]" +
                         std::string(kPrompt),
                     "tervak-mcp: standard setup has no host transaction to "
                     "recover; retry preparation\n",
                     1}));

  struct Row {
    std::vector<std::string> args;
    std::string state;
    std::string operation;  // the operation record as written
  };
  // Each action other than status records an operation. Only a removal the host has confirmed
  // changes the state to "removed".
  const std::vector<Row> rows = {
      {{"prepare", "standard"}, "manual_configuration_required", ""},
      // Nothing runs to verify a standard entry: an empty record.
      {{"verify", "standard"},
       "manual_configuration_required",
       "\"operation\":{\"id\":\"\",\"name\":\"\",\"action\":\"\","
       "\"message\":\"\"}}]"},
      {{"remove", "standard"}, "manual_configuration_required", ""},
      {{"remove", "standard", "--host-removed"}, "removed", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.back());
    std::vector<std::string> args = {"lifecycle", "--json"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const Outcome got = RunCommandLine(env_, args);
    ASSERT_EQ(got.status, 0) << got.err;
    const std::vector<json::Value> targets = Targets(got);
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].Find("state")->as_string(), row.state);
    EXPECT_EQ(targets[0].Find("message")->as_string(), message);
    EXPECT_NE(targets[0].Find("report"), nullptr);
    ASSERT_NE(targets[0].Find("operation"), nullptr);
    if (!row.operation.empty()) {
      EXPECT_THAT(got.out, HasSubstr(row.operation));
    }
  }
  // The host's confirmation was recorded as a removal.
  EXPECT_THAT(env_.Contents("/state/selections/generic.json").value_or(""),
              HasSubstr("\"removed\": true"));
}

// Rows run from highest precedence (error, conflict) to the state-field checks.
TEST(ChatGPTLifecycleStateTest, Table) {
  struct Row {
    std::string status, package, skill, mcp;
    bool verified;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"error", "installed", "effective", "effective", true, "recovery_required"},
      {"conflict", "staged", "effective", "effective", true, "conflict"},
      {"configured", "staged", "effective", "effective", false, "activation_required"},
      {"configured", "staged", "effective", "effective", true, "connection_verified"},
      {"configured", "installed", "installed", "installed", true, "connection_verified"},
      {"configured", "absent", "effective", "effective", true, "not_prepared"},
      {"configured", "installed", "modified", "effective", true, "not_prepared"},
      {"configured", "installed", "effective", "absent", false, "not_prepared"},
      {"not_configured", "absent", "absent", "absent", false, "not_prepared"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status + " " + row.package + " " + row.skill + " " + row.mcp);
    Report r;
    r.status = row.status;
    r.package_state = row.package;
    r.skill_state = row.skill;
    r.mcp_state = row.mcp;
    EXPECT_EQ(ChatGPTLifecycleState(row.verified, r), row.want);
  }
}

// Native integrations whose ChatGPT report and operation outcomes a test
// sets.
class FakeIntegrations final : public clientsetup::Integrations {
 public:
  Report report;
  OperationOutcome confirm, add, remove;
  int changes = 0;

  Report NativeReport(const clientsetup::ClientAdapter& a) override {
    Report r = report;
    r.id = a.id;
    r.name = a.name;
    r.setup = "native";
    return r;
  }
  base::Status ReadJournal(const clientsetup::ClientAdapter&) override {
    return base::Error("no journal");
  }
  void ApplySkillReport(const clientsetup::ClientAdapter&, Report&) override {}
  OperationOutcome NativeAdd(const clientsetup::ClientAdapter&, const std::string&,
                             const clientsetup::ChangeOptions&) override {
    ++changes;
    return add;
  }
  OperationOutcome NativeRemove(const clientsetup::ClientAdapter&, const std::string&,
                                const clientsetup::ChangeOptions&) override {
    ++changes;
    return remove;
  }
  OperationOutcome ConfirmOpenAI(const std::string&) override {
    ++changes;
    return confirm;
  }
  base::Status ClearRecoveryLock(const clientsetup::ClientAdapter&) override { return base::Ok(); }
};

// A successful outcome for the ChatGPT native client, with the given action.
OperationOutcome Acted(std::string action) {
  OperationResult r;
  r.id = "openai-native";
  r.name = "ChatGPT Desktop/Codex native plugin";
  r.action = std::move(action);
  return {std::move(r), base::Ok()};
}

// The state always starts from the report. A verify that fails still returns its error but leaves
// the state at "activation_required". A remove counts only when its result is "removed".
TEST(PerformLifecycleTest, ChatGPTStateFollowsTheReportAndTheAction) {
  struct Row {
    std::string name;
    std::string action;
    std::string report_status;
    OperationOutcome outcome;  // of the confirmation or removal
    std::string want_state;
    std::string want_error;
    bool want_operation;
  };
  const std::vector<Row> rows = {
      {"status", "status", "configured", {}, "activation_required", "", false},
      {"verify confirmed", "verify", "configured", Acted("configured"), "connection_verified", "",
       true},
      {"verify unchanged", "verify", "configured", Acted("unchanged"), "activation_required", "",
       true},
      {"verify failed",
       "verify",
       "configured",
       {Acted("configured").result, base::Error("read receipt: missing")},
       "activation_required",
       "read receipt: missing",
       true},
      {"conflict", "verify", "conflict", Acted("configured"), "conflict", "", true},
      {"error", "status", "error", {}, "recovery_required", "", false},
      {"removed", "remove", "not_configured", Acted("removed"), "removed", "", true},
      {"remove unchanged", "remove", "not_configured", Acted("unchanged"), "activation_required",
       "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::testing::MemEnv env;
    env.SetEnv("HOME", "/home/u");
    env.SetEnv("TERVAK_MCP_INTEGRATION_ROOT", "/state");
    clientsetup::OSRunner runner(env);
    FakeIntegrations integrations;
    integrations.report.status = row.report_status;
    integrations.report.message = "from the report";
    integrations.report.package_state = "staged";
    integrations.report.skill_state = "effective";
    integrations.report.mcp_state = "effective";
    // Confirm and remove share one outcome, since each row runs at most one of them.
    integrations.confirm = row.outcome;
    integrations.remove = row.outcome;
    clientsetup::Registry registry(env, "/opt/tervak/tervak-mcp", runner, integrations);

    LifecycleTarget t;
    base::Status status =
        PerformLifecycle(registry, {.non_interactive = true}, row.action, "chatgpt", t);
    if (row.want_error.empty()) {
      EXPECT_THAT(status, base::testing::IsOk());
    } else {
      EXPECT_THAT(status, base::testing::HasErrorText(row.want_error));
    }
    EXPECT_EQ(t.target, "chatgpt");
    EXPECT_EQ(t.state, row.want_state);
    EXPECT_EQ(t.message, "from the report");
    ASSERT_TRUE(t.report.has_value());
    EXPECT_EQ(t.report->id, "openai-native");
    EXPECT_EQ(t.operation.has_value(), row.want_operation);
    // Status runs no change; every other action here runs exactly one.
    EXPECT_EQ(integrations.changes, row.want_operation ? 1 : 0);
  }
}

// The built program, for the platform and version it names and the order
// of its output.
TEST(LifecycleProcessTest, AnswerLineComesBeforeTheFailure) {
  // A fresh folder serves as home, config, PATH and integration root, so the binary sees no real
  // user state.
  char tmpl[] = "/tmp/lifecycle-process-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const std::string binary = std::filesystem::canonical(TERVAK_MCP_BINARY).string();
  // env -i clears the environment, and 2>&1 merges stderr into stdout, so the output shows the
  // order in which the two were written.
  base::Result<platform::CommandResult> r = platform::Env::Default().Run(
      {.program = "/usr/bin/env",
       .args = {"-i", "HOME=" + root, "XDG_CONFIG_HOME=" + root + "/config", "PATH=" + root,
                "TERVAK_MCP_INTEGRATION_ROOT=" + root + "/i", "/bin/sh", "-c",
                "\"$0\" lifecycle recover --json standard 2>&1", binary},
       .timeout = std::chrono::seconds(60)});
  // The folder is removed before the asserts, so a failed run does not leave it behind.
  std::filesystem::remove_all(root);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_EQ(r->out, Head("recover") +
                        "{\"target\":\"standard\",\"supported\":true,\"state\":"
                        "\"error\",\"message\":\"\",\"error\":\"standard setup has no "
                        "host transaction to recover; retry preparation\"}]" +
                        std::string(kPrompt) +
                        "tervak-mcp: standard setup has no host transaction to "
                        "recover; retry preparation\n");
}

}  // namespace
}  // namespace tervak::cmd
