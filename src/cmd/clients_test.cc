/*
 * Tests the clients command at three levels. In process, RunCommandLine drives the whole command
 * on a MemEnv with HostModel hosts, and the runner's call log and the file list show what was
 * touched. PrintClientOperations, ClientOutputStyle and the two symbol tables are also called
 * directly, with outcomes looked up in a map. Finally the built binary runs as a child process
 * through /usr/bin/env -i on a temporary tree of home, config, bin, local and integrations
 * folders, with shell scripts on PATH that log their argument lists to calls.log. Snapshots of
 * that tree, taken before and after a run, show that only the expected files changed.
 */
#include "cmd/clients.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "base/testing/matchers.h"
#include "clientsetup/hosts_testing.h"
#include "cmd/cmd_testing.h"
#include "json/reader.h"
#include "platform/env_testing.h"

namespace tervak::cmd {
namespace {

namespace fs = std::filesystem;
using clientsetup::ServerConfiguration;
using clientsetup::testing::HostKind;
using clientsetup::testing::HostModel;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Outcome;
using testing::RunCommandLine;

// ---------------------------------------------------------------------------
// In process, on an in-memory machine with models of the host programs.

class ClientsCommandTest : public ::testing::Test {
 protected:
  // HOME and PATH are fixed so that hosts installed under /usr/bin are found through PATH. The
  // executable path is fixed so that expectations can quote /opt/tervak/tervak-mcp as the command
  // written into client entries.
  void SetUp() override {
    env_.SetEnv("HOME", "/home/u");
    env_.SetEnv("PATH", "/usr/bin");
    env_.SetExecutablePath("/opt/tervak/tervak-mcp");
  }
  // Each model is held by a unique_ptr, so growing hosts_ moves only the pointers and the returned
  // reference stays valid for the rest of the test; the model is installed at /usr/bin/<name>.
  HostModel& Host(HostKind kind, const std::string& name) {
    hosts_.push_back(std::make_unique<HostModel>(kind));
    hosts_.back()->Install(env_, "/usr/bin/" + name);
    return *hosts_.back();
  }

  // The in-memory machine: runner() records every program call, and Paths() lists the files, so a
  // test can prove that nothing ran and nothing was written.
  platform::testing::MemEnv env_;
  // Keeps the host models alive for the whole test.
  std::vector<std::unique_ptr<HostModel>> hosts_;
};

// Covers list and detect with extra words, and unknown sub-commands. "LIST" is rejected, so
// sub-command names are case sensitive, and "--json" is set aside before the unknown word "frob"
// is named.
TEST_F(ClientsCommandTest, UsageErrorsRunNoClient) {
  Host(HostKind::kCodex, "codex");
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  // Each row expects empty standard output, "tervak-mcp: " plus the error on standard error, and
  // exit status 1.
  const std::vector<Row> rows = {
      {{"clients", "list", "extra"}, "usage: tervak-mcp clients list [--json]"},
      {{"clients", "list", "--json", "codex"}, "usage: tervak-mcp clients list [--json]"},
      {{"clients", "detect", "x"}, "usage: tervak-mcp clients detect [--json]"},
      {{"clients", "LIST"},
       "unknown clients command \"LIST\"; use list, detect, add, remove, "
       "recover, or confirm"},
      {{"clients", "--json", "frob"},
       "unknown clients command \"frob\"; use list, detect, add, remove, "
       "recover, or confirm"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.err);
    Outcome got = RunCommandLine(env_, row.args);
    EXPECT_EQ(got, (Outcome{"", "tervak-mcp: " + row.err + "\n", 1}));
  }
  // The codex host was installed but never inspected, so every usage check ends the command before
  // any client's program runs.
  EXPECT_TRUE(env_.runner().Calls().empty());
}

// Builds one client in each state: Codex CLI with the matching entry (configured), Claude Code
// with an entry pointing elsewhere (conflict), Gemini CLI whose program fails, and Cursor present
// only as a file.
TEST_F(ClientsCommandTest, TableAndHint) {
  HostModel& codex = Host(HostKind::kCodex, "codex");
  codex.entries["tervak"] = {"/opt/tervak/tervak-mcp", {"serve"}};
  HostModel& claude = Host(HostKind::kClaude, "claude");
  claude.entries["tervak"] = {"/usr/bin/elsewhere", {"serve"}};
  // fail_call = 1 makes the Gemini model's inspection fail; the expected row shows that failure as
  // "internal error: configuration store is locked".
  Host(HostKind::kGemini, "gemini").fail_call = 1;
  // Cursor is only an executable file with no HostModel, yet it is reported as guided setup
  // available. It does not appear among the program calls checked below.
  env_.AddFile("/usr/bin/cursor", "", 0755);

  // With no sub-command the full list is printed and the hint follows it.
  Outcome got = RunCommandLine(env_, {"clients"});
  ASSERT_EQ(got.status, 0) << got.err;
  // Client names are padded into a fixed column and follow the table order. Clients that were not
  // detected get "—", the conflict and the error get "!", and guided clients get "→".
  EXPECT_THAT(got.out, ::testing::StartsWith(
                           "Tervak MCP clients\n"
                           "  ✓ Codex CLI                                  configured\n"
                           "  — ChatGPT Desktop / Codex Desktop            client was not "
                           "detected; use the setup guide if it is installed\n"
                           "  ! Claude Code                                an Tervak MCP entry "
                           "points to a different command or arguments\n"
                           "  ! Gemini CLI                                 internal error: "
                           "configuration store is locked\n"
                           "  — GitHub Copilot CLI                         CLI was not "
                           "detected\n"
                           "  — Claude Desktop                             client was not "
                           "detected; use the setup guide if it is installed\n"
                           "  → Cursor                                     guided setup "
                           "available; run `tervak-mcp clients add cursor`\n"));
  // This row sits further down the 23-row list, so only a substring is checked for it.
  EXPECT_THAT(got.out, HasSubstr("\n  → OpenCode native integration                native "
                                 "integration is not installed\n"));
  // One blank line separates the report table from the hint line.
  EXPECT_THAT(got.out, ::testing::EndsWith(
                           "\n\nManage clients with `tervak-mcp clients add <client>`, `clients "
                           "remove <client>`, or use `clients add --detected`.\n"));
  // env_ was never marked a terminal, so no escape byte appears anywhere.
  EXPECT_THAT(got.out, Not(HasSubstr("\x1b")));
  // Each automatic client's program ran once, for its inspection.
  EXPECT_THAT(env_.runner().CallLines(),
              ::testing::ElementsAre("/usr/bin/codex mcp get tervak --json",
                                     "/usr/bin/claude mcp get tervak", "/usr/bin/gemini mcp list"));

  // The Gemini row now reads not configured, so the failure set through fail_call did not happen
  // again on this second run. detect leaves out every client that was not detected and prints no
  // hint line.
  got = RunCommandLine(env_, {"clients", "detect"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out,
            "Tervak MCP clients\n"
            "  ✓ Codex CLI                                  configured\n"
            "  ! Claude Code                                an Tervak MCP "
            "entry points to a "
            "different command or arguments\n"
            "  → Gemini CLI                                 Tervak MCP is not "
            "configured\n"
            "  → Cursor                                     guided setup "
            "available; run "
            "`tervak-mcp clients add cursor`\n"
            "  → Claude Code native plugin                  native integration "
            "is not installed\n"
            "  → Gemini CLI native extension                native integration "
            "is not "
            "installed\n");
}

// The three spellings must give the same Outcome, which also shows that a bare "clients --json"
// lists like "clients list --json".
TEST_F(ClientsCommandTest, JSONWhereverTheFlagStands) {
  Host(HostKind::kCopilot, "copilot");
  Outcome a = RunCommandLine(env_, {"clients", "list", "--json"});
  Outcome b = RunCommandLine(env_, {"clients", "--json", "list"});
  Outcome c = RunCommandLine(env_, {"clients", "--json"});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  base::Result<json::Value> list = json::Parse(a.out);
  ASSERT_TRUE(list.ok());
  // The full list has 23 reports. Its JSON is indented, so it starts with "[\n", and it ends with
  // a line feed.
  ASSERT_EQ(list->items().size(), 23u);
  EXPECT_EQ(a.out.substr(0, 2), "[\n");
  EXPECT_EQ(a.out.back(), '\n');
  // Index 4 follows the table order seen in TableAndHint: Codex CLI 0, ChatGPT Desktop 1, Claude
  // Code 2, Gemini CLI 3, GitHub Copilot CLI 4.
  const json::Value& copilot = list->items()[4];
  EXPECT_EQ(copilot.Find("id")->as_string(), "github-copilot-cli");
  // The copilot model holds no entries, so the client is detected but not configured.
  EXPECT_EQ(copilot.Find("status")->as_string(), "not_configured");

  // detect never includes the generic entry, although the process test shows that list reports it
  // as detected.
  Outcome detect = RunCommandLine(env_, {"clients", "detect", "--json"});
  EXPECT_THAT(detect.out, HasSubstr("\"id\": \"github-copilot-cli\""));
  EXPECT_THAT(detect.out, Not(HasSubstr("\"generic\"")));

  // The returned status is discarded with ok(). After the removal no client is detected: JSON
  // gives an empty array, and text gives the one sentence for none, still with status 0.
  env_.RemoveFile("/usr/bin/copilot").ok();
  EXPECT_EQ(RunCommandLine(env_, {"clients", "detect", "--json"}), (Outcome{"[]\n", "", 0}));
  EXPECT_EQ(RunCommandLine(env_, {"clients", "detect"}),
            (Outcome{"No supported clients were detected.\n", "", 0}));
}

// Each row is appended to "clients". Running all of them must leave the runner's call list empty
// and the file list unchanged.
TEST_F(ClientsCommandTest, ChangeUsageErrorsTouchNoClient) {
  Host(HostKind::kCodex, "codex");
  // Taken after the codex host is installed, so the comparison at the end sees only changes made
  // by the command itself.
  const std::vector<std::string> before = env_.Paths();
  const std::string either = "use either one client or --detected";
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  // --replace and --non-interactive alone are not targets, so add without a client is a usage
  // error. "--host-removed" needs one explicit client for remove and a following ID for uninstall.
  // A valid ID before an unknown one does not stop the unknown ID from being rejected.
  const std::vector<Row> rows = {
      {{"add"}, "usage: tervak-mcp clients add <client>|--detected [--replace]"},
      {{"--json", "add", "--replace", "--non-interactive"},
       "usage: tervak-mcp clients add <client>|--detected [--replace]"},
      {{"add", "codex", "claude-code"}, either},
      {{"add", "codex", "--detected"}, either},
      // Detection inspects clients, so a bad word after it is found first.
      {{"add", "--detected", "codex"}, either},
      {{"add", "--detected", "--detected"}, either},
      {{"add", "codex", "--force"}, "unknown option \"--force\""},
      {{"remove"}, "usage: tervak-mcp clients remove <client>|--all"},
      {{"remove", "codex", "cursor"}, "usage: tervak-mcp clients remove <client>|--all"},
      {{"remove", "--host-removed"}, "usage: tervak-mcp clients remove <client>|--all"},
      {{"remove", "--all", "--host-removed"}, "--host-removed requires one explicit client"},
      {{"remove", "-x"}, "unknown option \"-x\""},
      {{"recover"}, "usage: tervak-mcp clients recover <host>"},
      {{"recover", "openai-native", "codex"}, "usage: tervak-mcp clients recover <host>"},
      {{"confirm", "chatgpt"}, "usage: tervak-mcp clients confirm chatgpt --native-active"},
      {{"confirm", "--native-active", "chatgpt"},
       "usage: tervak-mcp clients confirm chatgpt --native-active"},
      {{"confirm", "ChatGPT", "--native-active"},
       "usage: tervak-mcp clients confirm chatgpt --native-active"},
      {{"uninstall", "--host-removed"}, "--host-removed requires a client ID"},
      {{"uninstall", "--host-removed", "--check"}, "--host-removed requires a client ID"},
      {{"uninstall", "--check", "codex"}, "unknown uninstall option \"codex\""},
      {{"uninstall", "--host-removed", "cursor", "--host-removed", "nope"},
       "unknown client \"nope\"; run 'tervak-mcp clients list' to see "
       "supported client identifiers"},
  };
  // SCOPED_TRACE labels a failing row with the error text it expected.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.err);
    std::vector<std::string> args = {"clients"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Outcome got = RunCommandLine(env_, args);
    EXPECT_EQ(got, (Outcome{"", "tervak-mcp: " + row.err + "\n", 1}));
  }
  EXPECT_TRUE(env_.runner().Calls().empty());
  // Compared with the snapshot from before the rows, so no usage error wrote or removed a file.
  EXPECT_EQ(env_.Paths(), before);
}

// Codex CLI holds a tervak entry for another command, and Copilot holds only an unrelated "other"
// server that must survive both add and remove.
TEST_F(ClientsCommandTest, AddAndRemoveThroughTheClientsPrograms) {
  HostModel& codex = Host(HostKind::kCodex, "codex");
  codex.entries["tervak"] = {"/usr/bin/elsewhere", {"serve"}};
  HostModel& copilot = Host(HostKind::kCopilot, "copilot");
  copilot.entries["other"] = {"/usr/bin/other", {}};

  // Without --replace the conflicting entry stays and only the inspection
  // ran; the client without the entry is configured all the same.
  Outcome got = RunCommandLine(env_, {"clients", "add", "codex"});
  // The conflict makes the run fail with status 1. Its line names the target as typed ("codex")
  // and tells the person to rerun with --replace.
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out,
            "  ! codex: Codex CLI already has an \"tervak\" server pointing "
            "somewhere else; rerun with --replace after confirming it may be "
            "replaced\n");
  // Only the inspection ran: the conflict stops the add before the host's program is asked to
  // change anything.
  EXPECT_EQ(env_.runner().CallLines(),
            std::vector<std::string>{"/usr/bin/codex mcp get tervak --json"});

  // --replace, --detected and --json may come in any order. Both detected clients must end as
  // configured, each with the report taken after the change attached under "report".
  got = RunCommandLine(env_, {"clients", "add", "--replace", "--detected", "--json"});
  ASSERT_EQ(got.status, 0) << got.err;
  base::Result<json::Value> rows = json::Parse(got.out);
  ASSERT_TRUE(rows.ok()) << got.out;
  ASSERT_EQ(rows->items().size(), 2u) << got.out;
  for (const json::Value& row : rows->items()) {
    EXPECT_EQ(row.Find("action")->as_string(), "configured") << got.out;
    // The report after the change is attached.
    ASSERT_NE(row.Find("report"), nullptr) << got.out;
    EXPECT_EQ(row.Find("report")->Find("status")->as_string(), "configured");
  }
  // The conflicting codex entry was overwritten with the installed executable and "serve". Copilot
  // now holds its "other" server plus tervak, hence 2 entries.
  EXPECT_EQ(codex.entries["tervak"], (ServerConfiguration{"/opt/tervak/tervak-mcp", {"serve"}}));
  EXPECT_EQ(copilot.entries.size(), 2u);

  // A second add changes nothing and prints no restart hint.
  got = RunCommandLine(env_, {"clients", "add", "codex"});
  // The unchanged action gets "—" and no restart block, and the status is 0.
  EXPECT_EQ(got, (Outcome{"  — Codex CLI: already configured with the "
                          "installed Tervak MCP executable\n",
                          "", 0}));

  // A removal prints its restart line after a blank line, indented four spaces. Copilot's
  // unrelated entry stays (count 1), and only tervak goes.
  got = RunCommandLine(env_, {"clients", "remove", "copilot"});
  EXPECT_EQ(got, (Outcome{"  ✓ GitHub Copilot CLI: removed only the Tervak "
                          "MCP entry\n\n    Restart GitHub Copilot CLI.\n",
                          "", 0}));
  EXPECT_EQ(copilot.entries.count("tervak"), 0u);
  EXPECT_EQ(copilot.entries.count("other"), 1u);
}

// The Gemini inspection fails, so the JSON row is an error row: id is the target "gemini", name
// and message are empty, the error text starts with "inspect Gemini CLI: ", and the status is 1.
TEST_F(ClientsCommandTest, FailuresGoOnAndAreJoined) {
  Host(HostKind::kGemini, "gemini").fail_call = 1;
  Outcome got = RunCommandLine(env_, {"clients", "remove", "gemini", "--json"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out,
            "[{\"id\":\"gemini\",\"name\":\"\",\"action\":\"error\","
            "\"message\":\"\",\"error\":\"inspect Gemini CLI: internal error: "
            "configuration store is locked\"}]\n");

  // The guided removal after the unknown client still runs; the host's
  // confirmation turns it into a recorded removal.
  got = RunCommandLine(env_, {"clients", "remove", "nope", "--host-removed"});
  EXPECT_EQ(got.out,
            "  ! nope: unknown client \"nope\"; run 'tervak-mcp clients list' "
            "to see supported client identifiers\n");
  // --host-removed may come before the client. The guided Cursor client is then recorded as
  // removed, with "✓", and no host files are touched.
  got = RunCommandLine(env_, {"clients", "remove", "--host-removed", "cursor"});
  EXPECT_EQ(got, (Outcome{"  ✓ Cursor: host removal confirmed by the user; "
                          "host-managed files were not changed\n",
                          "", 0}));
}

// No host is installed in this test, so --detected finds nothing. Text mode explains that and
// points to `clients list`, JSON gives "[]", and both exit with 0.
TEST_F(ClientsCommandTest, DetectedAndAllTargets) {
  EXPECT_EQ(RunCommandLine(env_, {"clients", "add", "--detected"}),
            (Outcome{"No supported MCP client was detected. Run `tervak-mcp "
                     "clients list` for guided setup options.\n",
                     "", 0}));
  EXPECT_EQ(RunCommandLine(env_, {"clients", "add", "--json", "--detected"}),
            (Outcome{"[]\n", "", 0}));

  // Guided clients are always among --all; the text says first that they
  // are not edited.
  Outcome all = RunCommandLine(env_, {"clients", "remove", "--all"});
  // The text opens with the sentence about automatic and guided clients. The first guided row is
  // ChatGPT Desktop / Codex Desktop, which is also the first JSON element.
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_THAT(all.out,
              ::testing::StartsWith("Automatic entries are removed through detected client "
                                    "CLIs. Guided clients are not edited; their exact removal "
                                    "steps follow.\n  → ChatGPT Desktop / Codex Desktop: "));
  EXPECT_THAT(RunCommandLine(env_, {"clients", "remove", "--all", "--json"}).out,
              ::testing::StartsWith("[{\"id\":\"codex-desktop\","));
}

// Standard output is a terminal here. Only the text of add, remove and similar operations is
// painted; JSON output and the report list stay plain and never switch the console.
TEST_F(ClientsCommandTest, StyledOnATerminalForTheOperationsOnly) {
  env_.SetStdoutTerminal(true);
  struct Row {
    std::vector<std::string> args;
    bool styled;
  } rows[] = {
      {{"clients", "add", "generic"}, true},
      {{"clients", "add", "generic", "--json"}, false},
      {{"clients", "list"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(base::Join(row.args, " "));
    // The start counter lives in env_ across rows, so each row measures only its own difference.
    const int starts = env_.StyledOutputStarts();
    Outcome got = RunCommandLine(env_, row.args);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out.find("\x1b[") != std::string::npos, row.styled) << got.out;
    // The console was switched for the operations' text alone, and set back.
    EXPECT_EQ(env_.StyledOutputStarts() - starts, row.styled ? 1 : 0);
    // No styled-output hold is alive after a run, so the console was set back before the command
    // returned.
    EXPECT_EQ(env_.LiveStyledOutputs(), 0);
  }
  // A refused console gives no hold. ClientOutputStyle then gets null and stays plain, so no
  // escape appears.
  env_.SetStyledOutputRefused(true);
  EXPECT_THAT(RunCommandLine(env_, {"clients", "add", "generic"}).out, Not(HasSubstr("\x1b")));
}

// ---------------------------------------------------------------------------
// The operations output, on results handed out by a fake operation.

clientsetup::OperationOutcome Succeeded(std::string id, std::string name, std::string action,
                                        std::string message, std::string restart) {
  // Builds an outcome whose status is base::Ok(), so PrintClientOperations prints its result
  // instead of an error line.
  clientsetup::OperationResult r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.action = std::move(action);
  r.message = std::move(message);
  r.restart = std::move(restart);
  return {std::move(r), base::Ok()};
}

// Targets mix successes and failures in one order, to show that a failure does not stop later
// targets and that failures are joined in target order.
TEST(ClientOperationsOutputTest, LinesBlocksHintsAndFailures) {
  using clientsetup::OperationOutcome;
  std::map<std::string, OperationOutcome> outcomes;
  // A configured result with a restart text prints one line, then a blank line and the restart
  // indented four spaces.
  outcomes["codex"] =
      Succeeded("codex", "Codex CLI", "configured", "configured it", "Restart Codex.");
  // The id "gemini-cli" differs from the target "gemini". Text lines use the name, and the JSON
  // row carries the result's own id.
  outcomes["gemini"] = Succeeded("gemini-cli", "Gemini CLI", "unchanged", "already configured",
                                 "Restart Gemini CLI.");
  // A guided message spanning several lines. The expected output shows the heading "→ Cursor" on
  // its own line, the \r\n\r\n turned into one unindented blank line, and every other line
  // indented four spaces and passed through GuideLine.
  outcomes["cursor"] = Succeeded("cursor", "Cursor", "guided",
                                 "Tervak skill installed.\r\n\r\n"
                                 "1. Open the settings.\n"
                                 "10. Not a step.\n"
                                 "Entry:    tervak\n"
                                 "  tervak-mcp clients remove cursor",
                                 "Restart Cursor.");
  // Failures carry an empty result. They print as "! <target>: <error text>", and in JSON as an
  // error row built from the target.
  outcomes["bad"] = {{}, base::Error("first failure")};
  outcomes["worse"] = {{}, base::Error("second failure")};
  // at() finds every target used below. Each call returns a copy of the stored outcome, so the
  // same map serves the plain, styled and JSON runs.
  const ClientOperation operation = [&](const std::string& target) { return outcomes.at(target); };
  const std::vector<std::string> targets = {"codex", "bad", "gemini", "cursor", "worse"};

  // Prefix of every escape sequence the styled expectations contain.
  const std::string E = "\x1b[";
  struct Row {
    std::string name;
    bool styled;
    std::string want;
  };
  // The two rows differ only in painting. In the styled row the failure symbol has its own code,
  // but the failing target stays unpainted while client names are painted, and the lines inside
  // the guided message keep their indent outside the paint.
  const std::vector<Row> rows = {
      {"plain", false,
       "  ✓ Codex CLI: configured it\n"
       "\n    Restart Codex.\n"
       "  ! bad: first failure\n"
       "  — Gemini CLI: already configured\n"
       "\n  → Cursor\n\n"
       "    Tervak skill installed.\n"
       "\n"
       "    1. Open the settings.\n"
       "    10. Not a step.\n"
       "    Entry:    tervak\n"
       "      tervak-mcp clients remove cursor\n"
       "\n    Restart Cursor.\n"
       "  ! worse: second failure\n"},
      {"styled", true,
       "  " + E + "36m✓" + E + "0m " + E + "1;35mCodex CLI" + E +
           "0m: configured it\n"
           "\n    " +
           E + "39mRestart Codex." + E + "0m\n" + "  " + E + "1;31m!" + E +
           "0m bad: first failure\n" + "  " + E + "36m—" + E + "0m " + E + "1;35mGemini CLI" + E +
           "0m: already configured\n" + "\n  " + E + "36m→" + E + "0m " + E + "1;35mCursor" + E +
           "0m\n\n" +
           "    Tervak skill installed.\n"
           "\n"
           "    " +
           E + "1;34m1." + E + "0m Open the settings.\n" + "    10. Not a step.\n" + "    " + E +
           "1;34mEntry:" + E + "0m    " + E + "36mtervak" + E + "0m\n" + "    " + E +
           "1;36m  tervak-mcp clients remove cursor" + E + "0m\n" + "\n    " + E +
           "39mRestart Cursor." + E + "0m\n" + "  " + E + "1;31m!" + E +
           "0m worse: second failure\n"},
  };
  // Styling never changes the returned error: both runs give the two failure texts joined by a
  // line feed, in target order.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::ostringstream out;
    base::Status status =
        PrintClientOperations(out, ClientOutputStyle(row.styled), targets, operation, false);
    EXPECT_EQ(out.str(), row.want);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(), "first failure\nsecond failure");
  }

  // JSON mode ignores the styled style and prints one compact array. The error row has empty name
  // and message and no "restart" key, while the success row keeps its restart. Only "bad" fails
  // here, so the status holds that text alone.
  std::ostringstream out;
  base::Status status =
      PrintClientOperations(out, ClientOutputStyle(true), {"bad", "gemini"}, operation, true);
  EXPECT_EQ(out.str(),
            "[{\"id\":\"bad\",\"name\":\"\",\"action\":\"error\",\"message\":"
            "\"\",\"error\":\"first failure\"},{\"id\":\"gemini-cli\",\"name\":"
            "\"Gemini CLI\",\"action\":\"unchanged\",\"message\":\"already "
            "configured\",\"restart\":\"Restart Gemini CLI.\"}]\n");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "first failure");
}

// ---------------------------------------------------------------------------
// Styled output.

TEST(ClientOutputStyleTest, GuideLines) {
  // Every row is also checked against an unstyled style, which must return the line unchanged.
  const ClientOutputStyle on(true);
  const std::string E = "\x1b[";
  struct Row {
    std::string line, want;
  };
  // The rows pin the cases. Entry:, Name:, Command: and Location: get the label code, with the
  // spaces kept and any value painted separately; Configuration: and the two alternative lines get
  // the heading code. "2." is painted, but "10.", "0." and a bare "1." are not. A line of two
  // spaces and "tervak-mcp " is painted whole, while "tervak-mcpx" and the indented JSON fragment
  // stay plain.
  const std::vector<Row> rows = {
      {"Name:      tervak", E + "1;34mName:" + E + "0m      " + E + "36mtervak" + E + "0m"},
      {"Command:   /opt/x", E + "1;34mCommand:" + E + "0m   " + E + "36m/opt/x" + E + "0m"},
      {"Entry:", E + "1;34mEntry:" + E + "0m"},
      {"Location: ~/.cursor/mcp.json",
       E + "1;34mLocation:" + E + "0m " + E + "36m~/.cursor/mcp.json" + E + "0m"},
      {"Configuration:", E + "1;35mConfiguration:" + E + "0m"},
      {"Alternative, with Codex CLI installed:",
       E + "1;35mAlternative, with Codex CLI installed:" + E + "0m"},
      {"Visual Studio alternative:", E + "1;35mVisual Studio alternative:" + E + "0m"},
      {"2. Merge this entry.", E + "1;34m2." + E + "0m Merge this entry."},
      {"10. Not a step.", "10. Not a step."},
      {"0. Not a step.", "0. Not a step."},
      {"1.", "1."},
      {"  tervak-mcp clients add codex", E + "1;36m  tervak-mcp clients add codex" + E + "0m"},
      {"tervak-mcpx", "tervak-mcpx"},
      {"Desktop and CLI share this MCP entry on the same host.",
       E + "39mDesktop and CLI share this MCP entry on the same host." + E + "0m"},
      {"  \"command\": \"/opt/x\",", "  \"command\": \"/opt/x\","},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(on.GuideLine(row.line), row.want);
    EXPECT_EQ(ClientOutputStyle(false).GuideLine(row.line), row.line);
  }
  // An empty text gives an empty string, not a bare escape pair. An unstyled style returns the
  // text as is.
  EXPECT_EQ(on.Paint("1;31", "!"), E + "1;31m!" + E + "0m");
  EXPECT_EQ(on.Paint("36", ""), "");
  EXPECT_EQ(ClientOutputStyle(false).Paint("36", "x"), "x");
}

// For each environment the test checks three things: whether the style is styled, whether a hold
// is alive while the style lives, and whether StartStyledOutput was counted at all.
TEST(ClientOutputStyleTest, TerminalNoColorAndTerm) {
  struct Row {
    std::string name;
    bool terminal;
    bool refused;  // a console that refuses virtual-terminal mode
    std::optional<std::string> no_color, term;
    bool want;
    // Whether the console was asked for styled output at all.
    bool asked;
  };
  // A missing TERM still styles, because only "dumb" turns styling off. NO_COLOR counts even when
  // empty, and both NO_COLOR and dumb stop the console from being asked.
  const std::vector<Row> rows = {
      {"terminal", true, false, std::nullopt, "xterm-256color", true, true},
      {"terminal without TERM", true, false, std::nullopt, std::nullopt, true, true},
      {"not a terminal", false, false, std::nullopt, "xterm", false, false},
      {"console refuses the mode", true, true, std::nullopt, "xterm", false, false},
      {"NO_COLOR empty", true, false, "", "xterm", false, false},
      {"NO_COLOR set", true, false, "1", "xterm", false, false},
      {"dumb terminal", true, false, std::nullopt, "dumb", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh machine for each row, so the start and live counters begin at zero.
    platform::testing::MemEnv env;
    if (row.no_color) env.SetEnv("NO_COLOR", *row.no_color);
    if (row.term) env.SetEnv("TERM", *row.term);
    env.SetStdoutTerminal(row.terminal);
    env.SetStyledOutputRefused(row.refused);
    std::istringstream in;
    std::ostringstream out, err;
    Invocation inv = Invocation::On(env, {}, in, out, err);
    {
      // The style lives only in this inner block, so the check after it shows that destroying the
      // style releases the hold.
      const ClientOutputStyle style = ClientTerminalStyle(inv);
      EXPECT_EQ(style.styled(), row.want);
      // While a styled style lives, exactly one hold is live; a plain style holds none.
      EXPECT_EQ(env.LiveStyledOutputs(), row.want ? 1 : 0);
    }
    EXPECT_EQ(env.StyledOutputStarts(), row.asked ? 1 : 0);
    // The console is set back with the style.
    EXPECT_EQ(env.LiveStyledOutputs(), 0);
  }
}

// An empty status falls to "—". OperationSymbol gives "—" for "error", so the "!" on failed
// targets in PrintClientOperations output does not come from this table.
TEST(ClientSymbolsTest, Table) {
  for (const auto& [status, symbol] :
       std::vector<std::pair<std::string, std::string>>{{"error", "!"},
                                                        {"conflict", "!"},
                                                        {"configured", "✓"},
                                                        {"manual_setup", "→"},
                                                        {"not_configured", "→"},
                                                        {"not_detected", "—"},
                                                        {"", "—"}}) {
    EXPECT_EQ(ReportSymbol(status), symbol) << status;
  }
  for (const auto& [action, symbol] :
       std::vector<std::pair<std::string, std::string>>{{"guided", "→"},
                                                        {"configured", "✓"},
                                                        {"removed", "✓"},
                                                        {"unchanged", "—"},
                                                        {"staged", "—"},
                                                        {"error", "—"}}) {
    EXPECT_EQ(OperationSymbol(action), symbol) << action;
  }
}

// ---------------------------------------------------------------------------
// The real program, run as a process on temporary HOME, XDG_CONFIG_HOME and
// PATH, with shell-script stand-ins for the hosts' programs.

class ClientsProcessTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's with a unique name, so parallel runs get separate trees.
  void SetUp() override {
    char tmpl[] = "/tmp/clients-process-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* d : {"home", "config", "bin", "local", "integrations"})
      fs::create_directories(root_ + "/" + d);
    // Canonical, so it can be compared with the absolute executable path the program writes into
    // client settings and plugin files.
    binary_ = fs::canonical(TERVAK_MCP_BINARY).string();
  }
  // Removes the whole temporary tree, together with calls.log.
  void TearDown() override { fs::remove_all(root_); }

  // Writes a shell script under bin and makes it owner-executable, so the program finds it through
  // PATH.
  void Script(const std::string& name, const std::string& body) {
    const std::string path = root_ + "/bin/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
  }

  // Runs the program with only the given environment.
  platform::CommandResult Run(std::vector<std::string> words,
                              std::vector<std::string> extra_env = {}) {
    // With "-i", env starts from an empty environment, so the program sees only Environment() and
    // extra_env. The binary comes next, then its words.
    std::vector<std::string> args = {"-i"};
    for (std::string& e : Environment()) args.push_back(std::move(e));
    for (std::string& e : extra_env) args.push_back(std::move(e));
    args.push_back(binary_);
    for (std::string& w : words) args.push_back(std::move(w));
    // Runs with a 60-second timeout.
    base::Result<platform::CommandResult> r = platform::Env::Default().Run(
        {.program = "/usr/bin/env", .args = args, .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(r.ok());
    // If the run itself failed, the EXPECT above records it and an empty result comes back, so the
    // caller's own assertions fail instead of reading a missing value.
    return r.ok() ? *r : platform::CommandResult{};
  }

  std::vector<std::string> Environment() const {
    // PATH names only the temporary bin, which is why the scripts call /usr/bin/grep, /bin/rm and
    // similar tools by absolute path. TERVAK_MCP_INTEGRATION_ROOT moves the integration store into
    // the tree, and STANDIN_LOG is where each StandIn script appends its call line.
    return {"HOME=" + root_ + "/home", "XDG_CONFIG_HOME=" + root_ + "/config",
            "PATH=" + root_ + "/bin", "TERVAK_MCP_INTEGRATION_ROOT=" + root_ + "/integrations",
            "STANDIN_LOG=" + root_ + "/calls.log"};
  }

  // A stand-in for a client's program that appends its name and argument
  // list ("codex [mcp] [get] ...") to calls.log before running `body`.
  void StandIn(const std::string& name, const std::string& body) {
    // The preamble writes the script's base name, then each argument in brackets, then a line
    // feed. For example, "codex mcp get tervak --json" is logged as "codex [mcp] [get] [tervak]
    // [--json]", which keeps arguments that hold spaces apart.
    Script(name, R"(printf '%s' "${0##*/}" >>"$STANDIN_LOG"
printf ' [%s]' "$@" >>"$STANDIN_LOG"
echo >>"$STANDIN_LOG"
)" + body);
  }
  // The calls logged since the last look.
  std::vector<std::string> TakeCalls() {
    // Reads the log line by line, then deletes it, so the next TakeCalls sees only later calls. A
    // missing log gives an empty list.
    std::vector<std::string> calls;
    std::ifstream log(root_ + "/calls.log");
    for (std::string line; std::getline(log, line);) calls.push_back(line);
    fs::remove(root_ + "/calls.log");
    return calls;
  }
  std::string Read(const std::string& rel) const {
    // Reads the file in binary mode so that bytes compare exactly; a missing file reads as an
    // empty string.
    std::ifstream in(root_ + "/" + rel, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
  }
  void Write(const std::string& rel, const std::string& data) {
    // Creates the parent folders first, so a test can write settings deep in an empty home.
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel, std::ios::binary) << data;
  }
  // Everything the program may touch; the call log is kept apart.
  std::map<std::string, std::string> Snapshot() const {
    // Keys are prefixed with their folder name. calls.log sits directly in root_, outside the five
    // folders, so logging never changes a snapshot.
    std::map<std::string, std::string> all;
    for (const char* d : {"home", "config", "bin", "local", "integrations"}) {
      for (auto& [path, entry] : testing::TreeSnapshot(root_ + "/" + d))
        all[std::string(d) + "/" + path] = entry;
    }
    return all;
  }

  // A Codex CLI that keeps its servers in ~/.codex/config.toml, beside the
  // user's other settings, as the real one does.
  void CodexStandIn() {
    // The get case answers only when the section header is present, taking the command from that
    // section with sed and always reporting args ["serve"]. For "mcp add tervak -- <exe> serve",
    // $5 is the executable and $6 is "serve". The add appends a blank line after the section
    // because remove deletes from the header to the first blank line. Any other call exits with 2.
    StandIn("codex", R"sh(cfg="$HOME/.codex/config.toml"
case "$*" in
'mcp get tervak --json')
  if /usr/bin/grep -q '^\[mcp_servers.tervak\]$' "$cfg" 2>/dev/null; then
    cmd=$(/usr/bin/sed -n '/^\[mcp_servers.tervak\]$/,/^$/s/^command = "\(.*\)"$/\1/p' "$cfg")
    printf '{"name":"tervak","transport":{"type":"stdio","command":"%s","args":["serve"]}}\n' "$cmd"
    exit 0
  fi
  echo "Error: No MCP server named 'tervak' found." >&2; exit 1;;
'mcp add tervak -- '*)
  printf '[mcp_servers.tervak]\ncommand = "%s"\nargs = ["%s"]\n\n' "$5" "$6" >>"$cfg";;
'mcp remove tervak')
  /usr/bin/sed -i '/^\[mcp_servers.tervak\]$/,/^$/d' "$cfg";;
*) echo "unexpected: $*" >&2; exit 2;;
esac
)sh");
  }

  // id -> (detected, status) of a JSON report list.
  static std::vector<std::string> Summary(const std::string& out) {
    // Each report becomes "id detected|absent status". If the output does not parse, the test
    // records a failure and an empty list is returned.
    base::Result<json::Value> list = json::Parse(out);
    EXPECT_TRUE(list.ok()) << out;
    std::vector<std::string> lines;
    if (!list.ok()) return lines;
    for (const json::Value& r : list->items()) {
      lines.push_back(std::string(r.Find("id")->as_string()) + " " +
                      (r.Find("detected")->as_bool() ? "detected " : "absent ") +
                      std::string(r.Find("status")->as_string()));
    }
    return lines;
  }

  std::string root_;
  std::string binary_;
};

// On an empty home all 23 clients are reported, and only generic is detected, as manual_setup.
TEST_F(ClientsProcessTest, EmptyHomeReportsEveryClientAndDetectsOnlyGeneric) {
  platform::CommandResult list = Run({"clients", "list", "--json"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.err, "");
  std::vector<std::string> summary = Summary(list.out);
  ASSERT_EQ(summary.size(), 23u);
  for (const std::string& line : summary) {
    // rfind with position 0 tests for the prefix "generic ".
    if (line.rfind("generic ", 0) == 0) {
      EXPECT_EQ(line, "generic detected manual_setup");
    } else {
      EXPECT_THAT(line, HasSubstr(" absent "));
    }
  }
  // The report names the program by the canonical binary path, in the indented JSON form "key":
  // "value".
  EXPECT_THAT(list.out, HasSubstr("\"command\": \"" + binary_ + "\""));
  platform::CommandResult detect = Run({"clients", "detect", "--json"});
  EXPECT_EQ(detect.exit_code, 0);
  // detect leaves out generic even though list reports it as detected, so nothing is printed but
  // "[]".
  EXPECT_EQ(detect.out, "[]\n");
  // Nothing was written below the temporary home or configuration folder.
  EXPECT_TRUE(fs::is_empty(root_ + "/home"));
  EXPECT_TRUE(fs::is_empty(root_ + "/config"));
}

// doctor reports the same clients, in the same order and state, as
// `clients list`.
TEST_F(ClientsProcessTest, DoctorListsTheRegistrysReports) {
  // This Gemini script prints its no-servers note on standard error and exits with 0, which must
  // read as detected but not configured.
  Script("gemini", "echo 'No MCP servers configured.' >&2\n");
  platform::CommandResult list = Run({"clients", "list", "--json"});
  platform::CommandResult doctor = Run({"doctor", "--json"});
  ASSERT_EQ(doctor.exit_code, 0) << doctor.err;
  base::Result<json::Value> report = json::Parse(doctor.out);
  ASSERT_TRUE(report.ok()) << doctor.out;
  const json::Value* clients = report->Find("clients");
  ASSERT_NE(clients, nullptr);
  // doctor's clients array is serialised again so that the same Summary parser can read both
  // outputs.
  base::Result<std::string> doctor_list = json::Write(*clients);
  ASSERT_TRUE(doctor_list.ok());
  EXPECT_EQ(Summary(*doctor_list), Summary(list.out));
  EXPECT_EQ(Summary(list.out).size(), 23u);
  EXPECT_THAT(Summary(list.out), ::testing::Contains("gemini-cli detected not_configured"));

  platform::CommandResult text = Run({"doctor"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // In doctor's text form the client name is padded with 33 spaces and the status is printed as
  // its raw name.
  EXPECT_THAT(text.out,
              HasSubstr("\nClients:\n  Codex CLI" + std::string(33, ' ') + " not_detected\n"));
}

TEST_F(ClientsProcessTest, DetectionMarksAndStandInPrograms) {
  // This codex script prints an entry with the command taken from TERVAK_BIN and args ["serve"],
  // which matches the program, so Codex CLI is reported as configured. Any other call exits with
  // 2.
  Script("codex",
         "if [ \"$*\" = 'mcp get tervak --json' ]; then\n"
         "  printf "
         "'{\"name\":\"tervak\",\"transport\":{\"type\":\"stdio\",\"command\":"
         "\"%s\","
         "\"args\":[\"serve\"]}}\\n' \"$TERVAK_BIN\"\n"
         "  exit 0\nfi\necho \"unexpected: $*\" >&2\nexit 2\n");
  Script("gemini", "echo 'No MCP servers configured.' >&2\n");
  // Copilot fails with its message spread over two lines. The expected report message "fatal:
  // token expired" shows the text joined and its runs of spaces collapsed.
  Script("copilot", "echo 'fatal:' >&2\necho '  token   expired' >&2\nexit 1\n");
  Script("cursor", "exit 0\n");
  fs::create_directories(root_ + "/local/Programs");
  // An empty Windsurf.exe under $LOCALAPPDATA/Programs is enough for Windsurf to be detected as
  // guided setup.
  std::ofstream(root_ + "/local/Programs/Windsurf.exe") << "";
  const std::vector<std::string> extra = {"LOCALAPPDATA=" + root_ + "/local",
                                          "TERVAK_BIN=" + binary_};

  platform::CommandResult detect = Run({"clients", "detect", "--json"}, extra);
  ASSERT_EQ(detect.exit_code, 0) << detect.err;
  // Detected clients only, in table order. gemini-cli-native is detected through the same gemini
  // program.
  EXPECT_EQ(Summary(detect.out), (std::vector<std::string>{
                                     "codex detected configured",
                                     "gemini-cli detected not_configured",
                                     "github-copilot-cli detected error",
                                     "cursor detected manual_setup",
                                     "windsurf detected manual_setup",
                                     "gemini-cli-native detected not_configured",
                                 }));
  EXPECT_THAT(detect.out, HasSubstr("\"message\": \"fatal: token expired\""));

  // Plain text: NO_COLOR, or simply not a terminal, gives no escapes.
  for (const std::vector<std::string>& env :
       {extra, std::vector<std::string>{extra[0], extra[1], "NO_COLOR=", "TERM=xterm"}}) {
    platform::CommandResult text = Run({"clients"}, env);
    EXPECT_EQ(text.exit_code, 0);
    EXPECT_THAT(text.out, HasSubstr("  ✓ Codex CLI                                  configured\n"));
    EXPECT_THAT(text.out, HasSubstr("  → Windsurf                                   guided setup"));
    EXPECT_THAT(text.out, Not(HasSubstr("\x1b")));
  }
  // Without $LOCALAPPDATA the Windsurf mark is not looked for.
  platform::CommandResult unset = Run({"clients", "detect", "--json"}, {extra[1]});
  EXPECT_THAT(unset.out, Not(HasSubstr("\"windsurf\"")));
}

// Existing user settings with another server. The trailing blank line means the section the
// CodexStandIn script appends starts after a blank line, and its removal gives these bytes back.
constexpr std::string_view kCodexSettings =
    "model = \"o4\"\n"
    "\n"
    "[mcp_servers.other]\n"
    "command = \"other-server\"\n"
    "args = []\n"
    "\n";

TEST_F(ClientsProcessTest, CLIConfiguredClientGetsExactArgumentLists) {
  CodexStandIn();
  Write("home/.codex/config.toml", std::string(kCodexSettings));
  // Taken before the add, to compare against the tree after the remove.
  const std::map<std::string, std::string> before = Snapshot();

  platform::CommandResult add = Run({"clients", "add", "codex"});
  EXPECT_EQ(add.exit_code, 0) << add.err;
  EXPECT_EQ(add.out,
            "  ✓ Codex CLI: configured standard Tervak MCP with the installed "
            "executable; Tervak skill installed\n\n    Restart Codex.\n");
  // One inspection, the add with the exact argument list, then two more inspections, four calls in
  // all.
  EXPECT_EQ(TakeCalls(),
            (std::vector<std::string>{"codex [mcp] [get] [tervak] [--json]",
                                      "codex [mcp] [add] [tervak] [--] [" + binary_ + "] [serve]",
                                      // The verification, then the report attached to the result.
                                      "codex [mcp] [get] [tervak] [--json]",
                                      "codex [mcp] [get] [tervak] [--json]"}));
  // The settings gained exactly the program's entry.
  EXPECT_EQ(Read("home/.codex/config.toml"), std::string(kCodexSettings) +
                                                 "[mcp_servers.tervak]\ncommand = \"" + binary_ +
                                                 "\"\nargs = [\"serve\"]\n\n");
  // The selection record in the integration store marks the client as selected and not removed.
  EXPECT_THAT(Read("integrations/selections/codex.json"), HasSubstr("\"removed\": false"));

  platform::CommandResult remove = Run({"clients", "remove", "codex"});
  EXPECT_EQ(remove.exit_code, 0) << remove.err;
  EXPECT_EQ(remove.out,
            "  ✓ Codex CLI: removed only the Tervak MCP entry\n\n    Restart "
            "Codex.\n");
  // The removal inspects, removes, then inspects once more to verify.
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"codex [mcp] [get] [tervak] [--json]",
                                                   "codex [mcp] [remove] [tervak]",
                                                   "codex [mcp] [get] [tervak] [--json]"}));
  // The settings are back byte for byte, with the user's other server untouched.
  EXPECT_EQ(Read("home/.codex/config.toml"), kCodexSettings);
  // Apart from the selection record, the home is as it was: the skill
  // installed beside the entry went with it.
  std::map<std::string, std::string> after = Snapshot();
  // erase returns the next iterator, so the loop advances without skipping entries. Only the
  // integration store and the Codex skills folder are left out of the comparison.
  for (auto it = after.begin(); it != after.end();) {
    it = it->first.rfind("integrations/", 0) == 0 || it->first.rfind("home/.codex/skills", 0) == 0
             ? after.erase(it)
             : std::next(it);
  }
  EXPECT_EQ(after, before);
  EXPECT_FALSE(fs::exists(root_ + "/home/.codex/skills/tervak/SKILL.md"));
  EXPECT_THAT(Read("integrations/selections/codex.json"), HasSubstr("\"removed\": true"));
}

TEST_F(ClientsProcessTest, UninstallCheckOnlyReads) {
  CodexStandIn();
  // Claude Code holds a different entry of the same name.
  StandIn("claude",
          R"(printf 'tervak:\n  Type: stdio\n  Command: /usr/bin/elsewhere\n  Args: serve\n')");
  Write("home/.codex/config.toml", std::string(kCodexSettings));
  ASSERT_EQ(Run({"clients", "add", "codex"}).exit_code, 0);
  // Cursor is guided and openai-native is native, so each leaves a record in the integration store
  // that the check must count.
  ASSERT_EQ(Run({"clients", "add", "cursor"}).exit_code, 0);
  ASSERT_EQ(Run({"clients", "add", "openai-native"}).exit_code, 0);
  // A record of a client this program does not know.
  Write("integrations/selections/retired-client.json",
        "{\"format\": \"tervak-client-selection-v1\", \"id\": "
        "\"retired-client\", \"removed\": false}\n");
  // Clears the log, so the loop below sees only calls made by the check.
  TakeCalls();
  const std::map<std::string, std::string> before = Snapshot();
  ASSERT_TRUE(before.count("integrations/selections/cursor.json"));
  ASSERT_TRUE(before.count("integrations/ownership/openai-native.json"));

  // The check fails with status 1: the message goes to standard error, and the JSON result is a
  // single line on standard output.
  platform::CommandResult check = Run({"clients", "uninstall", "--check", "--json"});
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_EQ(check.err,
            "tervak-mcp: shared runtime retained: complete the reported client "
            "removal steps and retry\n");
  base::Result<json::Value> result = json::Parse(check.out);
  ASSERT_TRUE(result.ok()) << check.out;
  EXPECT_EQ(check.out.find('\n'), check.out.size() - 1) << "one line";
  EXPECT_FALSE(result->Find("canRemoveRuntime")->as_bool());
  // --check performs no operation, so the list is empty even though Codex CLI could be detached.
  EXPECT_TRUE(result->Find("operations")->items().empty());
  std::vector<std::string> blockers;
  for (const json::Value& b : result->Find("blockers")->items())
    blockers.push_back(std::string(b.Find("id")->as_string()) + ": " +
                       std::string(b.Find("message")->as_string()));
  // Codex Desktop shares the Codex CLI's entry, and the CLI's settings
  // file names the runtime: each is its own blocker, listed once.
  EXPECT_EQ(blockers,
            (std::vector<std::string>{"codex: Tervak MCP is configured in this client",
                                      "codex-desktop: Tervak MCP is configured in this "
                                      "client",
                                      "claude-code: Client configuration could not be "
                                      "safely detached: an Tervak MCP entry points to a "
                                      "different command or arguments",
                                      "cursor: Guided integration may still reference "
                                      "this runtime; remove it through the host and "
                                      "confirm removal",
                                      "openai-native: Native integration must be removed "
                                      "through its host before removing the runtime",
                                      "codex: A possible Tervak runtime reference remains "
                                      "in " +
                                          root_ +
                                          "/home/.codex/config.toml; remove it through the "
                                          "host and retry",
                                      "retired-client: Unknown recorded integration "
                                      "requires manual review"}));
  // Only inspections ran, and nothing changed on disk.
  for (const std::string& call : TakeCalls())
    EXPECT_THAT(call, ::testing::AnyOf(HasSubstr("[get]"), HasSubstr("[list]")));
  EXPECT_EQ(Snapshot(), before);

  // The text form: one line per blocker.
  platform::CommandResult text = Run({"clients", "uninstall", "--check"});
  EXPECT_EQ(text.exit_code, 1);
  std::string want;
  for (const std::string& b : blockers) want += b + "\n";
  EXPECT_EQ(text.out, want);
  TakeCalls();

  // An unknown confirmed client fails before any client is looked at.
  platform::CommandResult unknown =
      Run({"clients", "uninstall", "--host-removed", "cursor", "--host-removed", "nope"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err,
            "tervak-mcp: unknown client \"nope\"; run 'tervak-mcp clients "
            "list' to see supported client identifiers\n");
  EXPECT_TRUE(TakeCalls().empty());
  EXPECT_EQ(Snapshot(), before);
}

// Sets up one automatic client and one guided client, then clears the log of the setup calls.
TEST_F(ClientsProcessTest, UninstallRemovesWhatIsSafeThenAllowsRemoval) {
  CodexStandIn();
  Write("home/.codex/config.toml", std::string(kCodexSettings));
  ASSERT_EQ(Run({"clients", "add", "codex"}).exit_code, 0);
  ASSERT_EQ(Run({"clients", "add", "cursor"}).exit_code, 0);
  TakeCalls();

  // Cursor is guided: only the person's confirmation lets it go.
  platform::CommandResult kept = Run({"clients", "uninstall"});
  EXPECT_EQ(kept.exit_code, 1);
  EXPECT_EQ(kept.out,
            "Codex CLI: removed only the Tervak MCP entry\n"
            "cursor: Guided integration may still reference this runtime; "
            "remove it through the host and confirm removal\n");
  EXPECT_THAT(TakeCalls(), ::testing::Contains("codex [mcp] [remove] [tervak]"));
  EXPECT_EQ(Read("home/.codex/config.toml"), kCodexSettings);

  // Confirming Cursor's removal clears the last blocker. The final line permits removing the
  // runtime, and the status is 0.
  platform::CommandResult done = Run({"clients", "uninstall", "--host-removed", "cursor"});
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out,
            "Cursor: host removal confirmed by the user; host-managed files "
            "were not changed\n"
            "Client references removed or absent. The installer may now "
            "remove the shared runtime.\n");
}

TEST_F(ClientsProcessTest, JSONInAnyPositionAndUnstyledUnlessATerminal) {
  // --json in front of the sub-command, after it, or given twice all produce the same single
  // guided row for Cursor.
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"clients", "--json", "remove", "cursor"},
                                             {"clients", "remove", "--json", "cursor"},
                                             {"clients", "remove", "cursor", "--json", "--json"}}) {
    platform::CommandResult r = Run(words);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    base::Result<json::Value> rows = json::Parse(r.out);
    ASSERT_TRUE(rows.ok()) << r.out;
    ASSERT_EQ(rows->items().size(), 1u);
    EXPECT_EQ(rows->items()[0].Find("action")->as_string(), "guided");
  }

  // On a terminal the guidance is painted, unless NO_COLOR is set (even
  // empty) or the terminal is dumb.
  const std::vector<std::string> argv = {binary_, "clients", "remove", "cursor"};
  // Environment() sets no TERM, so TERM=xterm is added to let the terminal run paint.
  std::vector<std::string> env = Environment();
  env.push_back("TERM=xterm");
  // On a terminal the client name and the step number get their codes, while the four-space indent
  // stays outside the paint.
  auto [painted, status] = testing::RunOnTerminal(argv, env);
  EXPECT_EQ(status, 0) << painted;
  EXPECT_THAT(painted, HasSubstr("\x1b[1;35mCursor\x1b[0m"));
  EXPECT_THAT(painted, HasSubstr("    \x1b[1;34m1.\x1b[0m Open"));
  // An empty NO_COLOR or a dumb TERM keeps the terminal output plain. Lines read back from the
  // terminal end in \r\n, as the expectation shows.
  for (const std::vector<std::string>& extra :
       std::vector<std::vector<std::string>>{{"TERM=xterm", "NO_COLOR="}, {"TERM=dumb"}}) {
    std::vector<std::string> plain_env = Environment();
    plain_env.insert(plain_env.end(), extra.begin(), extra.end());
    auto [plain, plain_status] = testing::RunOnTerminal(argv, plain_env);
    EXPECT_EQ(plain_status, 0) << plain;
    EXPECT_THAT(plain, HasSubstr("  → Cursor\r\n")) << extra.back();
    EXPECT_THAT(plain, Not(HasSubstr("\x1b"))) << extra.back();
  }
}

// OpenCode keeps its servers in its own settings file, which the program
// edits: it gains exactly the program's entry and is given back byte for
// byte.
TEST_F(ClientsProcessTest, FileConfiguredClientGainsOnlyItsEntry) {
  // The script only has to exist on PATH; the empty call log at the end shows that the program
  // never runs it.
  StandIn("opencode", "exit 0\n");
  const std::string settings = "home/.config/opencode/opencode.json";
  const std::string original =
      "{\n"
      "  \"$schema\": \"https://opencode.ai/config.json\",\n"
      "  \"theme\": \"dark\",\n"
      "  \"mcp\": {\n"
      "    \"other\": {\"type\": \"local\", \"command\": [\"other-server\"]}\n"
      "  }\n"
      "}\n";
  Write(settings, original);
  const std::map<std::string, std::string> before = Snapshot();

  platform::CommandResult add = Run({"clients", "add", "opencode-native"});
  EXPECT_EQ(add.exit_code, 0) << add.err;
  EXPECT_EQ(add.out, "  ✓ OpenCode native integration: native integration installed\n");
  // The new entry goes in front of the first existing server, on one line with the same four-space
  // indent.
  std::string want = original;
  want.insert(want.find("    \"other\""), "    \"tervak\": {\"type\": \"local\", \"command\": [\"" +
                                              binary_ + "\", \"serve\"]},\n");
  EXPECT_EQ(Read(settings), want);

  platform::CommandResult remove = Run({"clients", "remove", "opencode-native"});
  EXPECT_EQ(remove.exit_code, 0) << remove.err;
  // Removal gives back the original settings byte for byte.
  EXPECT_EQ(Read(settings), original);
  // Every file the add wrote went with it, but the selection record (empty
  // folders may stay behind).
  auto files = [](std::map<std::string, std::string> tree) {
    // Leaves out directory entries, whose snapshot value starts with "dir ", so only files are
    // compared.
    std::erase_if(tree, [](const auto& e) { return e.second.rfind("dir ", 0) == 0; });
    return tree;
  };
  std::map<std::string, std::string> after = files(Snapshot());
  // The selection record is the only file left over, and erase returning 1 proves that it exists.
  EXPECT_EQ(after.erase("integrations/selections/opencode-native.json"), 1u);
  EXPECT_EQ(after, files(before));
  EXPECT_TRUE(TakeCalls().empty());
}

// The ChatGPT plugin: its package is staged beside the personal marketplace,
// which gains the one entry, and Codex's plugin command takes it out again.
TEST_F(ClientsProcessTest, NativeClientGetsOnlyItsMarketplaceEntry) {
  // This codex script reports no MCP entry and answers the plugin removal with JSON. Any other
  // call exits with 2.
  StandIn("codex", R"sh(case "$*" in
'mcp get tervak --json') echo "Error: No MCP server named 'tervak' found." >&2; exit 1;;
'plugin remove tervak@personal --json') echo '{"removed":true}';;
*) echo "unexpected: $*" >&2; exit 2;;
esac
)sh");
  const std::string marketplace = "home/.agents/plugins/marketplace.json";
  Write(marketplace,
        "{\n  \"name\": \"personal\",\n  \"plugins\": [\n    {\"name\": "
        "\"other\", \"source\": {\"source\": \"local\", \"path\": "
        "\"./plugins/other\"}}\n  ]\n}\n");
  // Returns copies of the marketplace's plugin entries, checking along the way that the
  // marketplace keeps its name.
  auto plugins = [&] {
    base::Result<json::Value> v = json::Parse(Read(marketplace));
    EXPECT_TRUE(v.ok()) << Read(marketplace);
    std::vector<json::Value> items;
    if (!v.ok()) return items;
    EXPECT_EQ(v->Find("name")->as_string(), "personal");
    for (const json::Value& p : v->Find("plugins")->items()) items.push_back(p.Clone());
    return items;
  };
  const std::vector<json::Value> before = plugins();

  platform::CommandResult add = Run({"clients", "add", "openai-native"});
  EXPECT_EQ(add.exit_code, 0) << add.err;
  // "—" marks a staged package: the output opens with "Plugin prepared.", not a configured result.
  EXPECT_THAT(add.out, ::testing::StartsWith("  — ChatGPT Desktop/Codex native plugin: "
                                             "Plugin prepared."));
  // Staging runs only the inspection; no plugin command reaches the host.
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"codex [mcp] [get] [tervak] [--json]"});
  std::vector<json::Value> added = plugins();
  ASSERT_EQ(added.size(), before.size() + 1);
  // The existing plugin stays first and unchanged, and the new tervak entry follows it with a
  // local path.
  EXPECT_TRUE(added[0] == before[0]);
  EXPECT_EQ(added[1].Find("name")->as_string(), "tervak");
  EXPECT_EQ(added[1].Find("source")->Find("path")->as_string(), "./plugins/tervak");
  EXPECT_THAT(Read("home/plugins/tervak/.mcp.json"), HasSubstr(binary_));

  // The installer reads the staged plugin as waiting for its activation.
  platform::CommandResult status = Run({"lifecycle", "status", "chatgpt", "--json"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("\"state\":\"activation_required\""));
  // No tool call came through the plugin yet, so it cannot be confirmed;
  // the failure is named by the client's id.
  platform::CommandResult confirm =
      Run({"clients", "confirm", "--json", "chatgpt", "--native-active"});
  // Confirmation fails with status 1 as an error row, because no activation was observed.
  EXPECT_EQ(confirm.exit_code, 1);
  EXPECT_THAT(confirm.out,
              ::testing::StartsWith("[{\"id\":\"openai-native\",\"name\":\"\",\"action\":"
                                    "\"error\",\"message\":\"\",\"error\":\"native activation "
                                    "has not been observed"));
  // lifecycle verify reports the error state together with an operation object, and names the same
  // failure on standard error.
  platform::CommandResult verify = Run({"lifecycle", "verify", "chatgpt", "--json"});
  EXPECT_EQ(verify.exit_code, 1);
  EXPECT_THAT(verify.out, HasSubstr("\"state\":\"error\""));
  EXPECT_THAT(verify.out, HasSubstr("\"operation\":{"));
  EXPECT_THAT(verify.err, HasSubstr("native activation has not been observed"));
  TakeCalls();

  // Removal unregisters the package through Codex's plugin command and removes the staged folder,
  // giving back the marketplace's original entries.
  platform::CommandResult remove = Run({"clients", "remove", "openai-native"});
  EXPECT_EQ(remove.exit_code, 0) << remove.err;
  EXPECT_EQ(remove.out,
            "  ✓ ChatGPT Desktop/Codex native plugin: unregistered host "
            "package and removed unchanged Tervak-owned staging files; user "
            "files and backups preserved\n");
  EXPECT_THAT(TakeCalls(), ::testing::Contains("codex [plugin] [remove] [tervak@personal] "
                                               "[--json]"));
  std::vector<json::Value> removed = plugins();
  ASSERT_EQ(removed.size(), before.size());
  EXPECT_TRUE(removed[0] == before[0]);
  EXPECT_FALSE(fs::exists(root_ + "/home/plugins/tervak"));

  // Nothing refers to the runtime any more.
  platform::CommandResult check = Run({"clients", "uninstall", "--check"});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_EQ(check.out,
            "Client references removed or absent. The installer may now "
            "remove the shared runtime.\n");
}

// A Gemini CLI that prints its lists and notes on standard error and keeps
// its servers in ~/.gemini/settings.json, as Gemini CLI 0.61 does, and asks
// the person to trust the folder of an extension it installs: add, list,
// remove, the extension's migration and the uninstall check agree with it.
TEST_F(ClientsProcessTest, GeminiListsOnStandardErrorAgreeInEveryCommand) {
  // The script keeps the entry line in tervak.entry and rewrites settings.json from it with
  // save(). "shift 5" drops "mcp add --scope user tervak", so what is stored is the executable and
  // "serve". Lists and notes go to standard error. The extension install asks its trust question
  // on standard output and installs only on "y".
  StandIn("gemini", R"sh(g="$HOME/.gemini"; entry="$g/tervak.entry"
/bin/mkdir -p "$g"
save() {
  if [ -f "$entry" ]; then
    printf '{"mcpServers": {"tervak": {"command": "%s", "args": ["serve"]}}}\n' "$(/usr/bin/cut -d' ' -f1 "$entry")"
  else echo '{"mcpServers": {}}'; fi >"$g/settings.json"
}
case "$*" in
'mcp list')
  if [ -f "$entry" ]; then printf 'Configured MCP servers:\n\n✓ tervak: %s (stdio) - Connected\n' "$(/bin/cat "$entry")" >&2
  else echo 'No MCP servers configured.' >&2; fi;;
'mcp add --scope user tervak '*)
  shift 5; echo "$*" >"$entry"; save
  echo 'MCP server "tervak" added to user settings. (stdio)' >&2;;
'mcp remove --scope user tervak')
  if [ -f "$entry" ]; then /bin/rm "$entry"; save; echo 'Server "tervak" removed from user settings.' >&2
  else echo 'Server "tervak" not found in user settings.' >&2; fi;;
'extensions list')
  if [ -f "$g/extension" ]; then printf '✓ tervak (1.0.11)\n Path: %s/extensions/tervak\n Enabled (User): true\n' "$g" >&2
  else echo 'No extensions installed.' >&2; fi;;
'extensions install '*' --consent')
  printf 'Do you want to trust this folder and continue with the installation? [y/N]: '
  read answer
  if [ "$answer" != y ]; then echo "Installation aborted: Folder \"$3\" is not trusted."; exit 1; fi
  : >"$g/extension"; echo 'Extension "tervak" installed successfully and enabled.';;
'extensions uninstall tervak') /bin/rm "$g/extension" && echo 'Extension "tervak" successfully uninstalled.';;
*) echo "unexpected: $*" >&2; exit 2;;
esac
)sh");
  // Keeps the list rows of gemini-cli and gemini-cli-native, in table order.
  auto gemini_rows = [&] {
    std::vector<std::string> rows;
    for (const std::string& line : Summary(Run({"clients", "list", "--json"}).out))
      if (line.rfind("gemini", 0) == 0) rows.push_back(line);
    return rows;
  };
  const std::string entry_file = "home/.gemini/tervak.entry";

  platform::CommandResult add = Run({"clients", "add", "gemini-cli"});
  ASSERT_EQ(add.exit_code, 0) << add.out << add.err;
  EXPECT_THAT(add.out, HasSubstr("configured standard Tervak MCP with the installed "
                                 "executable"));
  // The entry holds exactly the binary and "serve", as passed after the name.
  EXPECT_EQ(Read(entry_file), binary_ + " serve\n");
  EXPECT_THAT(gemini_rows(), ElementsAre("gemini-cli detected configured",
                                         "gemini-cli-native detected not_configured"));
  // A configured plain entry blocks the uninstall check.
  platform::CommandResult check = Run({"clients", "uninstall", "--check"});
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_THAT(check.out, HasSubstr("gemini-cli: Tervak MCP is configured in this client"));

  // The extension takes over the plain entry once the person has trusted
  // its folder at the host's own question.
  std::vector<std::string> env = Environment();
  env.push_back("NO_COLOR=");
  // The run answers "y" when the host's "[y/N]: " prompt appears. With an empty NO_COLOR the text
  // stays plain.
  auto [shown, status] = testing::RunOnTerminal({binary_, "clients", "add", "gemini-cli-native"},
                                                env, {{"[y/N]: ", "y"}});
  EXPECT_EQ(status, 0) << shown;
  EXPECT_THAT(shown, HasSubstr("Gemini CLI native extension: native "
                               "integration installed"));
  // Installing the extension removes the plain entry, so the two rows swap states.
  EXPECT_FALSE(fs::exists(root_ + "/" + entry_file));
  EXPECT_THAT(gemini_rows(), ElementsAre("gemini-cli detected not_configured",
                                         "gemini-cli-native detected configured"));
  platform::CommandResult removed_native = Run({"clients", "remove", "gemini-cli-native"});
  ASSERT_EQ(removed_native.exit_code, 0) << removed_native.err;
  EXPECT_FALSE(fs::exists(root_ + "/home/.gemini/extension"));
  EXPECT_THAT(gemini_rows(), ElementsAre("gemini-cli detected not_configured",
                                         "gemini-cli-native detected not_configured"));

  // The plain entry again, then gone, and nothing left to block.
  ASSERT_EQ(Run({"clients", "add", "gemini-cli"}).exit_code, 0);
  // After adding and removing the plain entry again, the JSON reports the action "removed" without
  // a preservedFiles key, and the skill file is gone too.
  platform::CommandResult removed = Run({"clients", "remove", "gemini-cli", "--json"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_THAT(removed.out, HasSubstr("\"action\":\"removed\""));
  EXPECT_THAT(removed.out, Not(HasSubstr("preservedFiles")));
  EXPECT_FALSE(fs::exists(root_ + "/" + entry_file));
  EXPECT_FALSE(fs::exists(root_ + "/home/.gemini/skills/tervak/SKILL.md"));
  EXPECT_THAT(gemini_rows(), ElementsAre("gemini-cli detected not_configured",
                                         "gemini-cli-native detected not_configured"));
  // With both integrations gone, nothing is left to block the uninstall check.
  check = Run({"clients", "uninstall", "--check"});
  EXPECT_EQ(check.exit_code, 0) << check.out;
}

// Claude Code asks the person for consent, so its package is installed
// through its program only from a terminal and without --non-interactive,
// and then with the terminal attached, so that the person answers the host
// itself; otherwise it is only staged.
TEST_F(ClientsProcessTest, HostConsentOnlyFromAnInteractiveTerminal) {
  // This claude script reports no MCP entry and lists the plugin only after the marker file
  // exists. The install asks the trust question and creates the marker only on "y". Other calls
  // end silently with 0.
  StandIn("claude", R"sh(case "$*" in
'mcp get tervak') echo "No MCP server found with name: tervak" >&2; exit 1;;
'plugin list') if [ -f "$HOME/installed" ]; then echo "tervak@tervak-local (enabled)"; fi;;
'plugin install '*)
  printf 'Do you trust the files in this folder? [y/N]: '
  read answer
  [ "$answer" = y ] || { echo "Installation cancelled." >&2; exit 1; }
  : >"$HOME/installed";;
esac
)sh");
  // The exact call the host receives when the package is really installed.
  const std::string install = "claude [plugin] [install] [tervak@tervak-local] [--scope] [user]";
  const std::string staged =
      "  — Claude Code native plugin: package staged; run `tervak-mcp clients "
      "add claude-code-native` in an interactive terminal to complete host "
      "consent";
  enum class Input { kTerminal, kPipe, kDevNull };
  struct Row {
    std::string name;
    Input input;
    std::vector<std::string> flags;
    std::string reply;  // typed at the host's question
    std::vector<std::string> want_shown;
    int want_status;
    bool want_install;
  };
  // Declining at the host's question still means the install call was made (want_install), but it
  // fails with status 1. --non-interactive, a pipe and /dev/null all leave the package only
  // staged.
  const std::vector<Row> rows = {
      {"terminal, the person trusts the folder",
       Input::kTerminal,
       {},
       "y",
       {"Do you trust the files in this folder? [y/N]: ",
        "  ✓ Claude Code native plugin: native integration installed"},
       0,
       true},
      {"terminal, the person declines",
       Input::kTerminal,
       {},
       "n",
       {"Installation cancelled.", "install Claude Code native plugin through host: exit status 1"},
       1,
       true},
      {"terminal, --non-interactive",
       Input::kTerminal,
       {"--non-interactive"},
       "",
       {staged},
       0,
       false},
      {"input from a pipe", Input::kPipe, {}, "", {staged}, 0, false},
      // A character device, but no terminal.
      {"input from /dev/null", Input::kDevNull, {}, "", {staged}, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Resets the integration store, the install marker and the call log, so every row starts
    // unconfigured.
    fs::remove_all(root_ + "/integrations");
    fs::remove(root_ + "/home/installed");
    TakeCalls();
    std::string shown;
    int status = -1;
    if (row.input == Input::kTerminal) {
      std::vector<std::string> argv = {binary_, "clients", "add", "claude-code-native"};
      argv.insert(argv.end(), row.flags.begin(), row.flags.end());
      std::vector<std::string> env = Environment();
      env.push_back("NO_COLOR=");
      std::vector<std::pair<std::string, std::string>> replies;
      if (!row.reply.empty()) replies.push_back({"[y/N]: ", row.reply});
      std::tie(shown, status) = testing::RunOnTerminal(argv, env, replies);
    } else {
      std::vector<std::string> args = {"-i"};
      for (std::string& e : Environment()) args.push_back(std::move(e));
      if (row.input == Input::kPipe) {
        // sh takes the word after the -c script as $0, so the binary runs with its standard input
        // fed from the pipe after true.
        for (const char* w : {"/bin/sh", "-c", "true | exec \"$0\" clients add claude-code-native"})
          args.push_back(w);
      }
      args.push_back(binary_);
      if (row.input == Input::kDevNull) {
        for (const char* w : {"clients", "add", "claude-code-native"}) args.push_back(w);
      }
      // The runner gives the program /dev/null as its standard input.
      base::Result<platform::CommandResult> run = platform::Env::Default().Run(
          {.program = "/usr/bin/env", .args = args, .timeout = std::chrono::seconds(60)});
      ASSERT_TRUE(run.ok());
      const platform::CommandResult& r = *run;
      // Standard output and standard error are joined, because the expected lines come from both.
      shown = r.out + r.err;
      status = r.exit_code;
    }
    EXPECT_EQ(status, row.want_status) << shown;
    for (const std::string& line : row.want_shown) EXPECT_THAT(shown, HasSubstr(line));
    // Checks whether the install call was made at all, whatever its result.
    EXPECT_EQ(::testing::Matches(::testing::Contains(install))(TakeCalls()), row.want_install);
    // The marker exists only when the install was made and succeeded, which is the "y" row alone.
    EXPECT_EQ(fs::exists(root_ + "/home/installed"), row.want_status == 0 && row.want_install);
  }
}

}  // namespace
}  // namespace tervak::cmd
