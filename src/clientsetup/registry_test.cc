/*
 * Tests the registry on a simulated machine. MemEnv supplies files, environment variables, a clock
 * and a runner that records every call; HostModel objects installed on PATH answer each client's
 * inspect, add and remove commands from an in-memory entries map. The fixture builds the registry
 * lazily in R(), after a test has installed hosts and set variables. Calls() exposes the runner's
 * record, used to prove which programs ran and in what order. Table-driven cases cover lookup,
 * status derivation, detection by program or pattern, sharing, family choice, selection records
 * and the free helper functions.
 */
#include "clientsetup/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "base/strings.h"
#include "base/testing/matchers.h"
#include "clientsetup/hosts_testing.h"
#include "clientsetup/integrations_testing.h"
#include "platform/env_testing.h"

namespace tervak::clientsetup {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using base::testing::IsOkAndHolds;
using platform::testing::MemEnv;
using ::testing::ElementsAre;
using testing::HostKind;
using testing::HostModel;
using ::testing::IsEmpty;
using testing::NotInstalledIntegrations;

// The running program's path. Configuration() is {kExe, ["serve"]}, so a host entry equal to that
// pair reports configured.
constexpr char kExe[] = "/opt/tervak/tervak-mcp";

// A machine with a home folder, PATH=/usr/bin and whichever host programs
// a test installs there.
class RegistryTest : public ::testing::Test {
 protected:
  // HOME and its folder exist from the start, and PATH holds only /usr/bin, where Host() installs
  // programs.
  RegistryTest() {
    env_.SetEnv("HOME", "/home/u");
    env_.SetEnv("PATH", "/usr/bin");
    env_.AddDir("/home/u");
  }

  HostModel& Host(HostKind kind, const std::string& name) {
    // Hosts are owned through unique_ptr, so the reference returned stays valid as more hosts are
    // pushed.
    hosts_.push_back(std::make_unique<HostModel>(kind));
    hosts_.back()->Install(env_, "/usr/bin/" + name);
    return *hosts_.back();
  }
  HostModel& Codex() { return Host(HostKind::kCodex, "codex"); }
  HostModel& Claude() { return Host(HostKind::kClaude, "claude"); }
  HostModel& Gemini() { return Host(HostKind::kGemini, "gemini"); }
  HostModel& Copilot() { return Host(HostKind::kCopilot, "copilot"); }

  // Built on first use, after the test has set up the machine.
  Registry& R() {
    // Built on first call and kept, borrowing env_, so Env changes made after construction are
    // still seen, as the PROGRAMFILES step of the guided test shows.
    if (!registry_) registry_ = std::make_unique<Registry>(env_, kExe, runner_, integrations_);
    return *registry_;
  }
  Report ReportOf(const std::string& id) {
    base::Result<Report> r = R().ReportOf(id);
    EXPECT_THAT(r, IsOk());
    // On failure the EXPECT records it, and an empty Report lets the test carry on.
    return r.ok() ? *r : Report{};
  }
  std::vector<std::string> Calls() { return env_.runner().CallLines(); }
  void SetLocalAppData() { env_.SetEnv("LOCALAPPDATA", "/win/local"); }

  // Declaration order matters: runner_ and integrations_ take env_, and registry_ borrows all
  // three. It is declared last so it is destroyed first.
  MemEnv env_;
  OSRunner runner_{env_};
  NotInstalledIntegrations integrations_{env_, runner_};
  std::vector<std::unique_ptr<HostModel>> hosts_;
  std::unique_ptr<Registry> registry_;
};

// Lookup is exact after trimming and lowercasing, with no prefix or substring match. So
// "claude-code-cli" is unknown although it begins with a valid id.
TEST_F(RegistryTest, FindTakesIdsAndAliasesInAnyCaseAndSpacing) {
  struct Row {
    std::string input, want;
  };
  const std::vector<Row> rows = {
      {"codex", "codex"},
      {"  CLAUDE \t", "claude-code"},
      {"gemini", "gemini-cli"},
      {"copilot", "github-copilot-cli"},
      {"chatgpt-desktop", "codex-desktop"},
      {"Roo", "roo-code"},
      {"acli-rovodev", "rovo-dev"},
      {"rovodev", "rovo-dev"},
      {"chatgpt-plugin", "openai-native"},
      {"agy-plugin", "antigravity-native"},
      {"copilot-ide", "github-copilot-ide"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    base::Result<const ClientAdapter*> got = R().Find(row.input);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ((*got)->id, row.want);
  }
  // The message quotes " Nope " with its spaces and capital letter, as given.
  EXPECT_THAT(R().Find(" Nope "),
              HasErrorText("unknown client \" Nope \"; run 'tervak-mcp clients list' to see "
                           "supported client identifiers"));
  EXPECT_THAT(R().ReportOf("claude-code-cli"),
              HasErrorText(::testing::HasSubstr("unknown client")));
}

// Each row has its own MemEnv, host and registry, so no entry or recorded call leaks between rows.
TEST_F(RegistryTest, AutomaticClientStatusesFromEachHostsOwnOutput) {
  const ServerConfiguration mine{kExe, {"serve"}};
  const ServerConfiguration other{"/usr/local/bin/other", {"serve"}};
  struct Row {
    std::string name;
    HostKind kind;
    std::string program, id;
    std::optional<ServerConfiguration> entry;
    std::string status, message, mcp_state;
  };
  const std::vector<Row> rows = {
      {"codex configured", HostKind::kCodex, "codex", "codex", mine, "configured", "configured",
       "effective"},
      {"codex missing entry", HostKind::kCodex, "codex", "codex", std::nullopt, "not_configured",
       "Tervak MCP is not configured", "absent"},
      {"codex conflict", HostKind::kCodex, "codex", "codex", other, "conflict",
       "an Tervak MCP entry points to a different command or arguments", "conflict"},
      {"claude configured", HostKind::kClaude, "claude", "claude-code", mine, "configured",
       "configured", "effective"},
      {"claude missing entry", HostKind::kClaude, "claude", "claude-code", std::nullopt,
       "not_configured", "Tervak MCP is not configured", "absent"},
      {"claude other arguments", HostKind::kClaude, "claude", "claude-code",
       ServerConfiguration{kExe, {"serve", "--debug"}}, "conflict",
       "an Tervak MCP entry points to a different command or arguments", "conflict"},
      {"gemini configured", HostKind::kGemini, "gemini", "gemini-cli", mine, "configured",
       "configured", "effective"},
      {"gemini empty list", HostKind::kGemini, "gemini", "gemini-cli", std::nullopt,
       "not_configured", "Tervak MCP is not configured", "absent"},
      {"gemini conflict", HostKind::kGemini, "gemini", "gemini-cli", other, "conflict",
       "an Tervak MCP entry points to a different command or arguments", "conflict"},
      {"copilot configured", HostKind::kCopilot, "copilot", "github-copilot-cli", mine,
       "configured", "configured", "effective"},
      {"copilot missing entry", HostKind::kCopilot, "copilot", "github-copilot-cli", std::nullopt,
       "not_configured", "Tervak MCP is not configured", "absent"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemEnv env;
    env.SetEnv("HOME", "/home/u");
    env.SetEnv("PATH", "/usr/bin");
    HostModel host(row.kind);
    host.Install(env, "/usr/bin/" + row.program);
    // With no entry, the host reports absence. An entry with another command or with extra
    // arguments counts as a conflict.
    if (row.entry) host.entries["tervak"] = *row.entry;
    OSRunner runner(env);
    NotInstalledIntegrations integrations(env, runner);
    Registry registry(env, kExe, runner, integrations);
    base::Result<Report> r = registry.ReportOf(row.id);
    ASSERT_THAT(r, IsOk());
    EXPECT_TRUE(r->detected);
    EXPECT_EQ(r->setup, "automatic");
    EXPECT_EQ(r->status, row.status);
    EXPECT_EQ(r->message, row.message);
    EXPECT_EQ(r->mcp_state, row.mcp_state);
    EXPECT_EQ(r->package_state, "not_applicable");
    EXPECT_EQ(r->skill_state, "absent");
    EXPECT_EQ(r->migration_state, "not_needed");
    // Automatic reports carry no configuration; only guided ones do.
    EXPECT_FALSE(r->configuration.has_value());
    // One inspection, and only that.
    ASSERT_EQ(env.runner().Calls().size(), 1u);
    EXPECT_EQ(env.runner().Calls()[0].program, "/usr/bin/" + row.program);
    // The call uses the catalogue row's inspect_arguments, so the row and the host model must
    // agree on them.
    EXPECT_EQ(env.runner().Calls()[0].args, registry.Find(row.id).value()->inspect_arguments);
  }
}

TEST_F(RegistryTest, FailingInspectionsBecomeOneLineErrors) {
  HostModel& codex = Codex();
  // fail_call = 1 makes the host's first call fail with fault_text. Its newline, tab and runs of
  // spaces are folded into single spaces in the message.
  codex.fail_call = 1;
  codex.fault_text = "internal error:\n\tconfiguration   store\nis locked";
  Report r = ReportOf("codex");
  EXPECT_TRUE(r.detected);
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.message, "internal error: configuration store is locked");
  EXPECT_EQ(r.mcp_state, "error");

  // Output that is no JSON at all.
  env_.runner().Answer("/usr/bin/codex", {"mcp", "get", "tervak", "--json"},
                       platform::testing::Exited(0, "tervak: enabled\n"));
  // An answer registered for the exact program and arguments replaces the host model's output.
  // Exit 0 with non-JSON text reaches the row's parser, whose error becomes the message.
  r = ReportOf("codex");
  EXPECT_EQ(r.status, "error");
  EXPECT_THAT(r.message,
              ::testing::StartsWith("client returned invalid JSON while inspecting Tervak MCP: "));

  // Claude output without a command line.
  env_.runner().Answer("/usr/bin/claude", {"mcp", "get", "tervak"},
                       platform::testing::Exited(0, "tervak:\n  Type: stdio\n"));
  // The answer was registered before this host was installed, and it still applies to the later
  // call.
  Claude();
  r = ReportOf("claude-code");
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.message, "Claude Code returned an unrecognized MCP configuration");

  // A failure with no output at all shows the exit error itself.
  env_.runner().Answer("/usr/bin/copilot", {"mcp", "get", "tervak", "--json"},
                       platform::testing::Exited(7));
  Copilot();
  r = ReportOf("copilot");
  EXPECT_EQ(r.status, "error");
  // Exited(7) with no output falls back to the exit error's own text.
  EXPECT_EQ(r.message, "exit status 7");
}

TEST_F(RegistryTest, AbsentClientsRunNothing) {
  std::vector<Report> reports = R().Reports(false);
  // With no host installed, all 23 catalogue rows still report, and nothing is run: automatic rows
  // stop at the failed lookup, guided ones at detection.
  ASSERT_EQ(reports.size(), 23u);
  EXPECT_THAT(Calls(), IsEmpty());
  for (const Report& r : reports) {
    SCOPED_TRACE(r.id);
    // The always-available catch-all row is detected and manual_setup even on an empty machine.
    if (r.id == "generic") {
      EXPECT_TRUE(r.detected);
      EXPECT_EQ(r.status, "manual_setup");
      continue;
    }
    EXPECT_FALSE(r.detected);
    if (r.setup == "automatic") {
      EXPECT_EQ(r.status, "not_detected");
      EXPECT_EQ(r.message, "CLI was not detected");
    } else if (r.setup == "guided") {
      EXPECT_EQ(r.status, "not_detected");
      EXPECT_EQ(r.message, "client was not detected; use the setup guide if it is installed");
      EXPECT_EQ(r.configuration, (ServerConfiguration{kExe, {"serve"}}));
    } else {
      EXPECT_EQ(r.status, "not_configured");
      EXPECT_EQ(r.message, "native integration is not installed");
      EXPECT_EQ(r.package_state, "absent");
    }
  }
  // Both detected views leave out the always-available row, so they are empty here.
  EXPECT_THAT(R().DetectedIDs(), IsEmpty());
  std::vector<Report> detected = R().Reports(true);
  EXPECT_THAT(detected,
              IsEmpty());  // generic is always available, never listed
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(RegistryTest, GuidedClientsAreFoundByProgramOrPattern) {
  // Mode 0755 makes the file executable and findable by lookup; the 0644 file below is not found.
  env_.AddFile("/usr/bin/cursor", "", 0755);
  env_.AddFile("/usr/bin/opencode", "", 0644);  // not executable: not found
  SetLocalAppData();
  env_.AddFile("/win/local/Programs/Windsurf.exe", "");
  env_.AddDir("/win/local/Packages/OpenAI.ChatGPT-Desktop_2p2nqsd0c76g0");
  // With $PROGRAMFILES unset, its patterns must not be searched from "/".
  env_.AddFile("/zed.exe", "");
  env_.AddFile("/Antigravity.exe", "");

  struct Row {
    std::string id;
    bool detected;
  };
  for (const Row& row : std::vector<Row>{{"cursor", true},
                                         {"opencode", false},
                                         {"windsurf", true},
                                         {"codex-desktop", true},
                                         {"zed", false},
                                         {"antigravity", false},
                                         {"claude-desktop", false},
                                         {"cline", false}}) {
    SCOPED_TRACE(row.id);
    Report r = ReportOf(row.id);
    EXPECT_EQ(r.detected, row.detected);
    EXPECT_EQ(r.setup, "guided");
    if (row.detected) {
      EXPECT_EQ(r.status, "manual_setup");
      EXPECT_EQ(r.message, "guided setup available; run `tervak-mcp clients add " + row.id + "`");
      EXPECT_TRUE(r.requires_user_action);
      EXPECT_THAT(
          r.user_actions,
          ElementsAre(UserAction{"complete_guided_mcp_setup",
                                 "Follow the generated standard MCP setup steps for this client.",
                                 row.id, row.id, "tervak-mcp clients add " + row.id, ""}));
    } else {
      EXPECT_EQ(r.status, "not_detected");
      EXPECT_FALSE(r.requires_user_action);
      EXPECT_THAT(r.user_actions, IsEmpty());
    }
  }
  // The same patterns are searched once $PROGRAMFILES is set.
  env_.SetEnv("PROGRAMFILES", "/win/pf");
  env_.AddFile("/win/pf/zed.exe", "");
  // The pattern is expanded when detection runs, not when the registry is built, so setting the
  // variable now still takes effect.
  EXPECT_TRUE(ReportOf("zed").detected);
  // Guided detection only looks at files; no program is run.
  EXPECT_THAT(Calls(), IsEmpty());
}

// With both the desktop app and the CLI present, the sharing row turns automatic under its own id,
// name and restart hint, and runs the CLI's inspection.
TEST_F(RegistryTest, CodexDesktopSharesTheCodexEntryWhenTheCliIsInstalled) {
  SetLocalAppData();
  env_.AddFile("/win/local/Programs/Codex/Codex.exe", "");
  HostModel& codex = Codex();
  codex.entries["tervak"] = {kExe, {"serve"}};
  Report r = ReportOf("chatgpt-desktop");
  EXPECT_EQ(r.id, "codex-desktop");
  EXPECT_EQ(r.name, "ChatGPT Desktop / Codex Desktop");
  EXPECT_EQ(r.setup, "automatic");
  EXPECT_EQ(r.status, "configured");
  EXPECT_EQ(r.message,
            "configured through the MCP configuration shared with Codex CLI on "
            "this host");
  EXPECT_EQ(r.restart, "Restart the MCP server or ChatGPT Desktop / Codex Desktop.");
  EXPECT_FALSE(r.configuration.has_value());
  // The single call is the CLI's inspect command, which shows the shared row runs the owner's
  // program.
  EXPECT_THAT(Calls(), ElementsAre("/usr/bin/codex mcp get tervak --json"));

  // Without the desktop app the CLI alone does not make it detected.
  env_.RemoveFile("/win/local/Programs/Codex/Codex.exe").ok();
  // Without the desktop app the row stays guided, because sharing is considered only after the row
  // itself is detected.
  r = ReportOf("codex-desktop");
  EXPECT_EQ(r.setup, "guided");
  EXPECT_FALSE(r.detected);
}

// The two copies are installed five seconds apart on the fake clock. Rewriting the older one
// afterwards makes it the most recently written, so the pattern match picks it.
TEST_F(RegistryTest, ClaudeCodeFallsBackToTheNewestInstalledCopy) {
  SetLocalAppData();
  const std::string old_copy = "/win/local/Claude-Data/claude_abc/claude-code/1.0/bin/claude.exe";
  const std::string new_copy = "/win/local/Claude-Data/claude_abc/claude-code/2.0/bin/claude.exe";
  for (const std::string& path : {old_copy, new_copy}) {
    hosts_.push_back(std::make_unique<HostModel>(HostKind::kClaude));
    hosts_.back()->Install(env_, path);
    env_.clock().Advance(std::chrono::seconds(5));
  }
  // Written in the other order: the older copy is touched last, so it wins.
  ASSERT_THAT(env_.WriteFileAtomic(old_copy, "#!/bin/sh\n", {.mode = 0755}), IsOk());
  // No program of that name is on PATH, so resolution falls back to the install pattern under
  // LOCALAPPDATA.
  EXPECT_THAT(R().ResolveExecutable(*R().Find("claude-code").value()), IsOkAndHolds(old_copy));
  Report r = ReportOf("claude-code");
  EXPECT_TRUE(r.detected);
  EXPECT_EQ(r.status, "not_configured");
  EXPECT_THAT(Calls(), ElementsAre(old_copy + " mcp get tervak"));
  // A program on PATH comes first.
  Claude();
  // Once a program of that name is on PATH, the path lookup wins over the installed copy.
  EXPECT_THAT(R().ResolveExecutable(*R().Find("claude-code").value()),
              IsOkAndHolds("/usr/bin/claude"));
}

// With the CLI and the desktop app both present, the CLI is chosen; with only the desktop app, the
// desktop row is chosen. A native row never displaces a detected CLI of its family, and a row
// without a family is kept alongside.
TEST_F(RegistryTest, DetectedIdsChooseOnePerFamily) {
  struct Row {
    std::string name;
    bool codex_cli, desktop_app, claude_cli, gemini_cli, cursor;
    std::vector<std::string> want;
  };
  const std::vector<Row> rows = {
      {"cli and desktop: the cli", true, true, false, false, false, {"codex"}},
      {"desktop only", false, true, false, false, false, {"codex-desktop"}},
      {"claude cli, not its native plugin", false, false, true, false, false, {"claude-code"}},
      {"several families and one without",
       true,
       false,
       true,
       true,
       true,
       {"codex", "claude-code", "gemini-cli", "cursor"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemEnv env;
    env.SetEnv("HOME", "/home/u");
    env.SetEnv("PATH", "/usr/bin");
    env.SetEnv("LOCALAPPDATA", "/win/local");
    std::vector<std::unique_ptr<HostModel>> hosts;
    auto host = [&](HostKind kind, const std::string& name) {
      hosts.push_back(std::make_unique<HostModel>(kind));
      hosts.back()->Install(env, "/usr/bin/" + name);
    };
    if (row.codex_cli) host(HostKind::kCodex, "codex");
    if (row.claude_cli) host(HostKind::kClaude, "claude");
    if (row.gemini_cli) host(HostKind::kGemini, "gemini");
    // The desktop app is detected by its package folder under LOCALAPPDATA.
    if (row.desktop_app) env.AddDir("/win/local/Packages/OpenAI.Codex_2p2nqsd0c76g0");
    if (row.cursor) env.AddFile("/usr/bin/cursor", "", 0755);
    OSRunner runner(env);
    NotInstalledIntegrations integrations(env, runner);
    Registry registry(env, kExe, runner, integrations);
    EXPECT_EQ(registry.DetectedIDs(), row.want);
  }
}

TEST_F(RegistryTest, DetectedIdsLeaveOutClientsTheUserRemoved) {
  Codex();
  Gemini();
  // Selection records go under the integration root variable. A removed record hides a client; a
  // kept record does not.
  env_.SetEnv("TERVAK_MCP_INTEGRATION_ROOT", "/home/u/root");
  ASSERT_THAT(R().RecordSelection("codex", true), IsOk());
  ASSERT_THAT(R().RecordSelection("gemini-cli", false), IsOk());
  EXPECT_THAT(R().DetectedIDs(), ElementsAre("gemini-cli"));
  // A record naming another client is invalid, so codex is kept again.
  env_.AddFile("/home/u/root/selections/codex.json",
               "{\"format\":\"tervak-client-selection-v1\",\"id\":\"gemini-"
               "cli\",\"removed\":true}");
  EXPECT_THAT(R().ReadSelection("codex"), HasErrorText("invalid client selection for codex"));
  EXPECT_THAT(R().DetectedIDs(), ElementsAre("codex", "gemini-cli"));
  // A failing inspection does not hide a detected client.
  hosts_[0]->fail_call = hosts_[0]->calls + 2;
  EXPECT_THAT(R().DetectedIDs(), ElementsAre("codex", "gemini-cli"));
}

TEST_F(RegistryTest, SelectionRecordsRoundTrip) {
  // The user configuration folder follows XDG_CONFIG_HOME here, so the record lands under
  // /home/u/cfg.
  env_.SetEnv("XDG_CONFIG_HOME", "/home/u/cfg");
  ASSERT_THAT(R().RecordSelection("cursor", true), IsOk());
  const std::string path = "/home/u/cfg/Tervak/MCP/integrations/selections/cursor.json";
  EXPECT_THAT(R().SelectionPath("cursor"), IsOkAndHolds(path));
  // The file has two-space indentation, the field table's order, a final line feed, and the fake
  // clock's time with no fractional seconds.
  EXPECT_EQ(env_.Contents(path),
            "{\n  \"format\": \"tervak-client-selection-v1\",\n  \"id\": "
            "\"cursor\",\n"
            "  \"removed\": true,\n  \"executable\": \"/opt/tervak/tervak-mcp\",\n"
            "  \"updatedAt\": \"2024-01-02T03:04:05Z\"\n}\n");
  EXPECT_EQ(env_.ModeOf(path), 0600);
  base::Result<ClientSelection> got = R().ReadSelection("cursor");
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(got->removed);
  EXPECT_EQ(got->executable, kExe);

  struct Row {
    std::string name, text;
  };
  // Each malformed file gets the same fixed error: another format, JSON that is not an object, or
  // text that is not JSON.
  for (const Row& row : std::vector<Row>{
           {"other format", "{\"format\":\"tervak-client-selection-v2\",\"id\":\"zed\"}"},
           {"not an object", "[]"},
           {"not JSON", "format=tervak"},
       }) {
    SCOPED_TRACE(row.name);
    env_.AddFile("/home/u/cfg/Tervak/MCP/integrations/selections/zed.json", row.text);
    EXPECT_THAT(R().ReadSelection("zed"), HasErrorText("invalid client selection for zed"));
  }
  // Undeclared keys are ignored.
  env_.AddFile("/home/u/cfg/Tervak/MCP/integrations/selections/zed.json",
               "{\"format\":\"tervak-client-selection-v1\",\"id\":\"zed\",\"extra\":1}");
  EXPECT_THAT(R().ReadSelection("zed"), IsOk());
  // A missing record keeps the read's own error.
  base::Result<ClientSelection> missing = R().ReadSelection("cline");
  ASSERT_FALSE(missing.ok());
  // A missing file's error is passed up unwrapped, so callers can tell a missing record from an
  // invalid one by its errno.
  EXPECT_EQ(platform::ErrnoOf(missing.error()), ENOENT);
}

// With only one automatic CLI installed, the list is every guided row, detected or not, plus that
// one detected row, in table order. Native rows without a journal are left out.
TEST_F(RegistryTest, RemoveAllIdsListsGuidedAndDetectedClients) {
  Copilot();
  std::vector<std::string> want;
  for (const ClientAdapter& a : R().adapters()) {
    if (a.setup_mode == kGuided || a.id == "github-copilot-cli") want.push_back(a.id);
  }
  EXPECT_EQ(R().RemoveAllIDs(), want);
}

// Each host program's model driven through the catalogue's own add and
// remove arguments, with a removal that reports success but keeps the entry.
TEST_F(RegistryTest, AddAndRemoveThroughEachHostModel) {
  struct Row {
    std::string id, program;
    HostKind kind;
    std::string missing;  // what removing an absent entry prints
  };
  const std::vector<Row> rows = {
      {"codex", "codex", HostKind::kCodex, "Error: No MCP server named 'tervak' found."},
      {"claude-code", "claude", HostKind::kClaude, "No MCP server found with name: tervak"},
      {"gemini-cli", "gemini", HostKind::kGemini, "Server \"tervak\" not found in user settings."},
      {"github-copilot-cli", "copilot", HostKind::kCopilot, "Error: Server \"tervak\" not found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    MemEnv env;
    env.SetEnv("HOME", "/home/u");
    env.SetEnv("PATH", "/usr/bin");
    HostModel host(row.kind);
    host.Install(env, "/usr/bin/" + row.program);
    OSRunner runner(env);
    NotInstalledIntegrations integrations(env, runner);
    Registry registry(env, kExe, runner, integrations);
    const ClientAdapter& a = *registry.Find(row.id).value();
    auto status = [&] { return registry.ReportOf(row.id).value().status; };

    // Each status() call adds exactly one inspect command to the host's call list.
    EXPECT_EQ(status(), "not_configured");
    EXPECT_THAT(registry.RunAdapterCommand(a, a.add_arguments({kExe, {"serve"}})), IsOk());
    EXPECT_EQ(host.entries["tervak"], (ServerConfiguration{kExe, {"serve"}}));
    EXPECT_EQ(status(), "configured");
    host.remove_keeps_entry = true;
    // The remove exits successfully, yet inspecting again still finds the entry; command success
    // alone does not prove the entry is gone.
    EXPECT_THAT(registry.RunAdapterCommand(a, a.remove_arguments), IsOk());
    EXPECT_EQ(status(), "configured");
    host.remove_keeps_entry = false;
    EXPECT_THAT(registry.RunAdapterCommand(a, a.remove_arguments), IsOk());
    EXPECT_EQ(status(), "not_configured");
    // The failed remove's condensed output is the host's not-found phrase, which
    // InspectionMeansNotConfigured also recognizes.
    EXPECT_THAT(registry.RunAdapterCommand(a, a.remove_arguments), HasErrorText(row.missing));
    // The fifth call fails whatever it is.
    host.fail_call = host.calls + 1;
    EXPECT_THAT(registry.RunAdapterCommand(a, a.add_arguments({kExe, {"serve"}})),
                HasErrorText("internal error: configuration store is locked"));
    // The failed add left no entry behind, and it still appears as a call because the failure
    // comes from the host.
    EXPECT_TRUE(host.entries.empty());

    std::vector<std::string> want;
    const std::string program = "/usr/bin/" + row.program;
    const std::string inspect = program + " " + base::Join(a.inspect_arguments, " ");
    const std::string remove = program + " " + base::Join(a.remove_arguments, " ");
    const std::string add = program + " " + base::Join(a.add_arguments({kExe, {"serve"}}), " ");
    EXPECT_EQ(env.runner().CallLines(),
              (std::vector<std::string>{inspect, add, inspect, remove, inspect, remove, inspect,
                                        remove, add}));
  }
}

TEST_F(RegistryTest, RunAdapterCommandWithoutTheProgramRunsNothing) {
  const ClientAdapter& copilot = *R().Find("copilot").value();
  EXPECT_THAT(R().RunAdapterCommand(copilot, copilot.inspect_arguments),
              HasErrorText("CLI was not detected"));
  // Without a resolvable program the fixed error comes back before anything is run.
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST(ConciseCommandErrorTest, Forms) {
  const base::Error exit("exit status 1");
  struct Row {
    std::string name, output, want;
  };
  // A 400-byte output is kept whole, while 500 bytes become 397 plus "...", exactly 400.
  const std::vector<Row> rows = {
      {"empty output", "", "exit status 1"},
      {"blank output", " \n\t\r\n", "exit status 1"},
      {"runs of white space", "  bad\n\n\targument\r\n  here ", "bad argument here"},
      {"exactly 400", std::string(400, 'a'), std::string(400, 'a')},
      {"over 400", std::string(500, 'b'), std::string(397, 'b') + "..."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ConciseCommandError(exit, row.output), row.want);
  }
}

TEST(InspectionMeansNotConfiguredTest, Phrases) {
  // Matching is a case-insensitive substring search, so text around a phrase is allowed. A
  // not-found message for another server name does not match.
  for (std::string_view text :
       {"Error: No MCP server named 'tervak' found.", "No MCP server found with name: tervak",
        "Error: Server \"tervak\" not found", "SERVER 'TERVAK' NOT FOUND",
        "no server named tervak here"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(InspectionMeansNotConfigured(text));
  }
  for (std::string_view text : {"", "permission denied", "server \"other\" not found"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(InspectionMeansNotConfigured(text));
  }
}

TEST(NormalizeReportTest, EmptyStatesFollowTheStatus) {
  struct Row {
    std::string status, mcp;
  };
  // Every status other than error, conflict and configured yields absent. The second case shows
  // that states already set are kept even when they disagree with the status.
  for (const Row& row : std::vector<Row>{{"error", "error"},
                                         {"conflict", "conflict"},
                                         {"configured", "effective"},
                                         {"not_configured", "absent"},
                                         {"manual_setup", "absent"}}) {
    SCOPED_TRACE(row.status);
    Report r;
    r.status = row.status;
    NormalizeReport(r);
    EXPECT_EQ(r.mcp_state, row.mcp);
    EXPECT_EQ(r.package_state, "not_applicable");
    EXPECT_EQ(r.skill_state, "absent");
    EXPECT_EQ(r.migration_state, "not_needed");
  }
  Report set;
  set.status = "error";
  set.package_state = "staged";
  set.mcp_state = "installed";
  NormalizeReport(set);
  EXPECT_EQ(set.package_state, "staged");
  EXPECT_EQ(set.mcp_state, "installed");
}

}  // namespace
}  // namespace tervak::clientsetup
