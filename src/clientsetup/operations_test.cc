/*
 * Drives the client-setup Registry through in-memory machines and checks the add, remove, recover,
 * confirm and uninstall operations. Each test builds a Machine: a MemEnv with a home folder, a
 * process runner, fake native integrations and any host programs the test installs. The Registry
 * is built lazily on that machine, so setup must finish before the first R() call. Assertions then
 * compare three things: the exact command lines the runner recorded, the calls the fake native
 * store saw, and the resulting files and selection records. Table tests call Reset() per row, so
 * no row sees another row's state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include "assets/assets.h"
#include "base/testing/matchers.h"
#include "clientsetup/hosts_testing.h"
#include "clientsetup/integrations_testing.h"
#include "clientsetup/native_store.h"
#include "clientsetup/registry.h"
#include "clientsetup/skill.h"
#include "platform/env_testing.h"

namespace tervak::clientsetup {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using platform::testing::Exited;
using platform::testing::MemEnv;
using ::testing::ElementsAre;
using testing::FakeIntegrations;
using testing::HostKind;
using testing::HostModel;
using ::testing::IsEmpty;

// Runtime path the Registry is built with; every expected add command and native call line embeds
// it verbatim.
constexpr char kExe[] = "/opt/tervak/tervak-mcp";
// Root of the integration state under the test home; selection records live in its "selections"
// folder and unknown journals are planted in its "ownership" folder.
constexpr char kRoot[] = "/home/u/.config/Tervak/MCP/integrations";
// Skill file paths per host under the home folder; tests compare their bytes with Embedded() or
// with planted foreign text.
constexpr char kCodexSkill[] = "/home/u/.codex/skills/tervak/SKILL.md";
constexpr char kClaudeSkill[] = "/home/u/.claude/skills/tervak/SKILL.md";
constexpr char kGeminiSkill[] = "/home/u/.gemini/skills/tervak/SKILL.md";
// Exact command lines the fake runner records for inspect, add and remove on the codex host; each
// row's expected calls are built from these, in order.
constexpr char kCodexInspect[] = "/usr/bin/codex mcp get tervak --json";
constexpr char kCodexAdd[] = "/usr/bin/codex mcp add tervak -- /opt/tervak/tervak-mcp serve";
constexpr char kCodexRemove[] = "/usr/bin/codex mcp remove tervak";
// The error text a HostModel call fails with when its fail_call picks that call, as the expected
// error strings show.
constexpr char kFault[] = "internal error: configuration store is locked";

// The bundled skill text; a skill file with exactly these bytes is treated as current and owned,
// so no rewrite is expected.
std::string Embedded() { return std::string(*assets::Find(assets::kSkillPath)); }

// Builds a selection record path, e.g. "zed" gives kRoot + "/selections/zed.json", for planting
// unreadable or unknown records.
std::string SelectionFile(const std::string& id) {
  return std::string(kRoot) + "/selections/" + id + ".json";
}

// Every entry of the tree as "path mode inode" and its bytes (a folder has
// none), so that a rewrite with the same bytes shows too.
std::vector<std::string> Snap(MemEnv& env) {
  std::vector<std::string> s;
  // A missing mode or a failed Lstat becomes 0 rather than aborting, so two snapshots taken before
  // and after an operation compare equal only if nothing was created, removed, rewritten or
  // re-moded.
  for (const std::string& path : env.Paths()) {
    base::Result<platform::FileInfo> info = env.Lstat(path);
    s.push_back(path + " " + std::to_string(env.ModeOf(path).value_or(0)) + " " +
                std::to_string(info.ok() ? info->inode : 0) + " " +
                env.Contents(path).value_or("<folder>"));
  }
  return s;
}

// A machine with a home folder, PATH=/usr/bin and whichever host programs
// a test installs there.
struct Machine {
  // HOME and PATH are set before any host is installed, because Host() places programs under
  // /usr/bin and the Registry finds them through PATH.
  Machine() {
    env.SetEnv("HOME", "/home/u");
    env.SetEnv("PATH", "/usr/bin");
    env.AddDir("/home/u");
  }
  // env is declared first so it exists before runner and native, which take it by reference in
  // their initializers; reordering the members would hand them an unconstructed env.
  MemEnv env;
  OSRunner runner{env};
  FakeIntegrations native{env};
  // Models are held by unique_ptr so references returned by Host() stay valid when the vector
  // grows.
  std::vector<std::unique_ptr<HostModel>> hosts;
  // Null until R() first builds it; Reset() discards it together with the machine.
  std::unique_ptr<Registry> registry;
};

class OperationsTest : public ::testing::Test {
 protected:
  // A fresh machine, for each row of a table.
  void Reset() { m_ = std::make_unique<Machine>(); }

  MemEnv& env() { return m_->env; }
  FakeIntegrations& native() { return m_->native; }
  // Each call adds a new model and installs it at /usr/bin/<name>; the returned reference lets a
  // row set entries or failure switches before the Registry runs.
  HostModel& Host(HostKind kind, const std::string& name) {
    m_->hosts.push_back(std::make_unique<HostModel>(kind));
    m_->hosts.back()->Install(env(), "/usr/bin/" + name);
    return *m_->hosts.back();
  }
  HostModel& Codex() { return Host(HostKind::kCodex, "codex"); }

  // Built on first use, after the test has set up the machine.
  Registry& R() {
    // Because the Registry lives inside the Machine, a Reset() forces a rebuild on the next call,
    // against the new env.
    if (!m_->registry)
      m_->registry = std::make_unique<Registry>(env(), kExe, m_->runner, m_->native);
    return *m_->registry;
  }
  // Command lines the runner saw, in order, across every Registry call on the current machine.
  std::vector<std::string> Calls() { return env().runner().CallLines(); }
  // The selection record's "removed", or nullopt when there is none.
  std::optional<bool> Selection(const std::string& id) {
    base::Result<ClientSelection> s = R().ReadSelection(id);
    // A missing record and an unreadable record both give nullopt here, so a test cannot tell them
    // apart through this helper.
    if (!s.ok()) return std::nullopt;
    return s->removed;
  }
  // Writes a minimal ownership journal, just format, version and adapter id, so the native adapter
  // counts as owned; Busy() uses it for claude-code-native.
  void Journal(const std::string& id) {
    OwnershipJournal j;
    j.format = std::string(kJournalFormat);
    j.version = 1;
    j.adapter_id = id;
    ASSERT_THAT(WriteJournal(env(), j), IsOk());
  }
  // Looks up the adapter row so tests can build expected guidance text from the same source the
  // Registry uses; callers pass only known ids.
  const ClientAdapter& Row(const std::string& id) { return *R().Find(id).value(); }

  // Initialized at construction, so tests that never call Reset() still have a machine.
  std::unique_ptr<Machine> m_ = std::make_unique<Machine>();
};

// One row per starting state of the codex host; each row gets a fresh machine with only that host.
// The row fixes the exact command sequence, the result or error, and the entry left behind.
TEST_F(OperationsTest, AddToAnAutomaticClientFromEachStatus) {
  // mine is what Add should write; other is a conflicting entry; manual is the fallback command
  // named in errors, with the executable quoted.
  const ServerConfiguration mine{kExe, {"serve"}};
  const ServerConfiguration other{"/usr/local/bin/other", {"serve"}};
  const std::string manual = "codex mcp add tervak -- \"/opt/tervak/tervak-mcp\" serve";
  // A row either expects success (non-empty action, with message) or failure (empty action, with
  // error); entry is the host's "tervak" entry after Add, nullopt meaning none.
  struct Row {
    std::string name;
    std::function<void(HostModel&)> setup;
    bool replace;
    std::vector<std::string> calls;
    std::string action, message;  // empty action: `error` is expected
    std::string error;
    std::optional<ServerConfiguration> entry;  // afterwards
  };
  const std::vector<Row> rows = {
      {"not configured",
       [](HostModel&) {},
       false,
       {kCodexInspect, kCodexAdd, kCodexInspect},
       "configured",
       "configured standard Tervak MCP with the installed executable; Tervak "
       "skill installed",
       "",
       mine},
      {"configured, skill current",
       [&](HostModel& h) {
         // With the entry already matching and the skill already current, only one inspect runs
         // and the action is "unchanged".
         h.entries["tervak"] = mine;
         env().AddFile(kCodexSkill, Embedded());
       },
       false,
       {kCodexInspect},
       "unchanged",
       "already configured with the installed Tervak MCP executable",
       "",
       mine},
      {"configured, skill missing",
       [&](HostModel& h) { h.entries["tervak"] = mine; },
       false,
       {kCodexInspect},
       "configured",
       "standard Tervak MCP retained; Tervak skill installed",
       "",
       mine},
      {"configured, a foreign skill in the way",
       [&](HostModel& h) {
         h.entries["tervak"] = mine;
         // The MCP entry matches, but foreign bytes at the skill path make the whole Add fail; no
         // selection is recorded and the file is left alone.
         env().AddFile(kCodexSkill, "someone's guide");
       },
       false,
       {kCodexInspect},
       "",
       "",
       std::string("a different unowned Tervak skill exists at ") + kCodexSkill,
       mine},
      {"conflict without replace",
       [&](HostModel& h) { h.entries["tervak"] = other; },
       false,
       {kCodexInspect},
       "",
       "",
       "Codex CLI already has an \"tervak\" server pointing somewhere else; "
       "rerun with --replace after confirming it may be replaced",
       other},
      {"conflict with replace",
       [&](HostModel& h) { h.entries["tervak"] = other; },
       true,
       {kCodexInspect, kCodexRemove, kCodexAdd, kCodexInspect},
       "configured",
       "configured standard Tervak MCP with the installed executable; Tervak "
       "skill installed",
       "",
       mine},
      {"conflict with replace, removal fails",
       [&](HostModel& h) {
         h.entries["tervak"] = other;
         // The second host call, the remove of the conflicting entry, fails; the sequence stops
         // there and the foreign entry survives.
         h.fail_call = 2;
       },
       true,
       {kCodexInspect, kCodexRemove},
       "",
       "",
       std::string("remove conflicting Codex CLI entry: ") + kFault,
       other},
      {"add fails",
       [](HostModel& h) { h.fail_call = 2; },
       false,
       {kCodexInspect, kCodexAdd},
       "",
       "",
       std::string("configure Codex CLI: ") + kFault + "; manual command: " + manual,
       std::nullopt},
      {"add claims success but leaves nothing",
       [&](HostModel&) {
         // The scripted answer reports success for the add without touching the model, so the
         // verifying inspect finds nothing and Add fails.
         env().runner().Answer("/usr/bin/codex", {"mcp", "add", "tervak", "--", kExe, "serve"},
                               Exited(0, "Added\n"));
       },
       false,
       {kCodexInspect, kCodexAdd, kCodexInspect},
       "",
       "",
       "Codex CLI command completed, but verification returned "
       "not_configured: Tervak MCP is not configured",
       std::nullopt},
      {"configured, then the skill cannot be written",
       [&](HostModel&) { env().AddFile(kCodexSkill, "someone's guide"); },
       false,
       {kCodexInspect, kCodexAdd, kCodexInspect},
       "",
       "",
       std::string("MCP configured, but install Tervak skill: a different "
                   "unowned Tervak skill exists at ") +
           kCodexSkill,
       mine},
      {"inspection fails",
       [](HostModel& h) { h.fail_call = 1; },
       false,
       {kCodexInspect},
       "",
       "",
       std::string("inspect Codex CLI: ") + kFault,
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Reset precedes Codex() so the host belongs to the new machine, not the previous row's.
    Reset();
    HostModel& codex = Codex();
    row.setup(codex);

    // replace is the only option varied here; the other ChangeOptions fields keep their defaults.
    OperationOutcome got = R().Add("codex", {.replace = row.replace});
    EXPECT_EQ(Calls(), row.calls);
    // On failure the result carries no id and no selection is written, so a failed Add leaves no
    // record that the client was chosen.
    if (row.action.empty()) {
      EXPECT_THAT(got.status, HasErrorText(row.error));
      EXPECT_EQ(got.result.id, "");
      EXPECT_EQ(Selection("codex"), std::nullopt);
    } else {
      // Every success writes a selection with removed=false and leaves the embedded skill in
      // place, whether it was installed now or already current.
      ASSERT_THAT(got.status, IsOk());
      EXPECT_EQ(got.result.id, "codex");
      EXPECT_EQ(got.result.name, "Codex CLI");
      EXPECT_EQ(got.result.action, row.action);
      EXPECT_EQ(got.result.message, row.message);
      EXPECT_EQ(got.result.restart, "Restart Codex.");
      EXPECT_EQ(Selection("codex"), false);
      EXPECT_EQ(env().Contents(kCodexSkill), Embedded());
    }
    // The entry is checked in both branches, so failures that leave a foreign or new entry are
    // pinned too.
    if (row.entry) {
      EXPECT_EQ(codex.entries["tervak"], *row.entry);
    } else {
      EXPECT_FALSE(codex.entries.contains("tervak"));
    }
  }
}

TEST_F(OperationsTest, AddOfAClientThatIsNotInstalledNamesTheManualCommand) {
  // No claude host is installed, so no process runs at all; the error carries the manual command
  // instead.
  OperationOutcome got = R().Add("claude");
  EXPECT_THAT(got.status, HasErrorText("Claude Code was not detected; claude mcp add "
                                       "--transport stdio --scope user tervak -- "
                                       "\"/opt/tervak/tervak-mcp\" serve"));
  EXPECT_THAT(Calls(), IsEmpty());
  // The selection id differs from the name passed to Add: "claude" is looked up as "claude-code".
  EXPECT_EQ(Selection("claude-code"), std::nullopt);
  // An unknown id fails with an error that starts by naming it.
  EXPECT_THAT(R().Add("nope"),
              ::testing::Field(&OperationOutcome::status,
                               HasErrorText(::testing::StartsWith("unknown client \"nope\""))));
}

// Each row starts from a recorded selection (removed=false), then Remove runs against one codex
// host state.
TEST_F(OperationsTest, RemoveFromAnAutomaticClientFromEachStatus) {
  const ServerConfiguration mine{kExe, {"serve"}};
  struct Row {
    std::string name;
    std::function<void(HostModel&)> setup;
    std::vector<std::string> calls;
    std::string action, message, restart;  // empty action: `error`
    std::string error;
  };
  const std::vector<Row> rows = {
      {"configured",
       [&](HostModel& h) { h.entries["tervak"] = mine; },
       {kCodexInspect, kCodexRemove, kCodexInspect},
       "removed",
       "removed only the Tervak MCP entry",
       "Restart Codex.",
       ""},
      {"not configured",
       [](HostModel&) {},
       {kCodexInspect},
       "unchanged",
       "no Tervak MCP entry was configured",
       "",
       ""},
      {"a different entry",
       [](HostModel& h) {
         // An entry with another command counts as foreign, so Remove refuses to touch it.
         h.entries["tervak"] = {"/usr/bin/other", {}};
       },
       {kCodexInspect},
       "",
       "",
       "",
       "Codex CLI has a different Tervak entry; preserve it and remove it "
       "through the host if intended"},
      {"removal keeps the entry",
       [&](HostModel& h) {
         h.entries["tervak"] = mine;
         // The host's remove reports success but keeps the entry, so the verifying inspect catches
         // it.
         h.remove_keeps_entry = true;
       },
       {kCodexInspect, kCodexRemove, kCodexInspect},
       "",
       "",
       "",
       "Codex CLI removal completed, but verification returned configured: "
       "configured"},
      {"removal fails",
       [&](HostModel& h) {
         h.entries["tervak"] = mine;
         // The remove call itself fails after a successful inspect.
         h.fail_call = 2;
       },
       {kCodexInspect, kCodexRemove},
       "",
       "",
       "",
       std::string("remove Tervak MCP from Codex CLI: ") + kFault},
      {"inspection fails",
       [](HostModel& h) { h.fail_call = 1; },
       {kCodexInspect},
       "",
       "",
       "",
       std::string("inspect Codex CLI: ") + kFault},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    row.setup(Codex());
    // Recording first lets the error rows show the selection is left as removed=false, not
    // flipped.
    ASSERT_THAT(R().RecordSelection("codex", false), IsOk());

    OperationOutcome got = R().Remove("codex");
    EXPECT_EQ(Calls(), row.calls);
    if (row.action.empty()) {
      EXPECT_THAT(got.status, HasErrorText(row.error));
      EXPECT_EQ(got.result.id, "");
      // Failures leave the record untouched; successes, including the "unchanged" row, mark it
      // removed=true.
      EXPECT_EQ(Selection("codex"), false);
    } else {
      ASSERT_THAT(got.status, IsOk());
      EXPECT_EQ(got.result.id, "codex");
      EXPECT_EQ(got.result.action, row.action);
      EXPECT_EQ(got.result.message, row.message);
      EXPECT_EQ(got.result.restart, row.restart);
      EXPECT_EQ(Selection("codex"), true);
    }
  }

  // After the loop only a codex host exists, so the gemini client is not detected and nothing
  // changes.
  OperationOutcome absent = R().Remove("gemini");
  EXPECT_THAT(absent.status, HasErrorText("Gemini CLI was not detected; no configuration was "
                                          "changed"));
}

TEST_F(OperationsTest, AddThenRemoveTakesTheSkillAlongUnlessItWasEdited) {
  HostModel& codex = Codex();
  // The first cycle installs and then removes an unedited skill, so nothing is preserved and the
  // file goes.
  ASSERT_THAT(R().Add("codex").status, IsOk());
  OperationOutcome removed = R().Remove("codex");
  ASSERT_THAT(removed.status, IsOk());
  EXPECT_THAT(removed.result.preserved_files, IsEmpty());
  EXPECT_FALSE(env().Contents(kCodexSkill).has_value());
  EXPECT_TRUE(codex.entries.empty());

  ASSERT_THAT(R().Add("codex").status, IsOk());
  // Overwriting the skill after Add makes it no longer match what was installed, so Remove keeps
  // it and lists its path in preserved_files.
  env().AddFile(kCodexSkill, "edited by the user");
  removed = R().Remove("codex");
  ASSERT_THAT(removed.status, IsOk());
  EXPECT_THAT(removed.result.preserved_files, ElementsAre(kCodexSkill));
  EXPECT_EQ(env().Contents(kCodexSkill), "edited by the user");
}

TEST_F(OperationsTest, CodexDesktopGoesThroughTheCodexCli) {
  // A LOCALAPPDATA with the desktop executable makes the desktop client detected; its changes
  // still go through the codex host's commands.
  env().SetEnv("LOCALAPPDATA", "/win/local");
  env().AddFile("/win/local/Programs/Codex/Codex.exe", "");
  HostModel& codex = Codex();
  // "chatgpt-desktop" resolves to the "codex-desktop" row, and the selection is recorded under
  // that id, not under "codex".
  OperationOutcome added = R().Add("chatgpt-desktop");
  ASSERT_THAT(added.status, IsOk());
  EXPECT_EQ(added.result.id, "codex-desktop");
  EXPECT_EQ(added.result.name, "ChatGPT Desktop / Codex Desktop");
  EXPECT_EQ(added.result.action, "configured");
  EXPECT_EQ(added.result.restart, "Restart the MCP server or ChatGPT Desktop / Codex Desktop.");
  EXPECT_EQ(codex.entries["tervak"], (ServerConfiguration{kExe, {"serve"}}));
  EXPECT_EQ(Selection("codex-desktop"), false);
  EXPECT_EQ(Selection("codex"), std::nullopt);

  OperationOutcome removed = R().Remove("codex-desktop");
  ASSERT_THAT(removed.status, IsOk());
  EXPECT_EQ(removed.result.action, "removed");
  EXPECT_EQ(Selection("codex-desktop"), true);
  // Add and Remove each inspect, act and inspect again, giving six calls in all.
  EXPECT_EQ(Calls(), (std::vector<std::string>{kCodexInspect, kCodexAdd, kCodexInspect,
                                               kCodexInspect, kCodexRemove, kCodexInspect}));
}

TEST_F(OperationsTest, GuidedClientsGetStepsAndAreNeverEdited) {
  const ServerConfiguration mine{kExe, {"serve"}};
  // A guided client gets its skill installed and setup steps returned, but no host file is
  // written.
  OperationOutcome cursor = R().Add("cursor");
  ASSERT_THAT(cursor.status, IsOk());
  EXPECT_EQ(cursor.result.action, "guided");
  EXPECT_EQ(cursor.result.restart, "Restart Cursor.");
  // The first Add prefixes the steps with the skill notice; the second Add, with the skill
  // current, returns the steps alone.
  EXPECT_EQ(cursor.result.message,
            "Tervak skill installed.\n\n" + Row("cursor").guidance(mine).setup);
  EXPECT_EQ(env().Contents("/home/u/.cursor/skills/tervak/SKILL.md"), Embedded());
  EXPECT_EQ(Selection("cursor"), false);
  // The skill is current now: the steps alone.
  cursor = R().Add("cursor");
  EXPECT_EQ(cursor.result.message, Row("cursor").guidance(mine).setup);
  // No skill file for this client at all.
  OperationOutcome desktop = R().Add("claude-desktop");
  ASSERT_THAT(desktop.status, IsOk());
  EXPECT_EQ(desktop.result.message, Row("claude-desktop").guidance(mine).setup);
  // Guided adds never create the host's MCP configuration file.
  EXPECT_FALSE(env().Contents("/home/u/.cursor/mcp.json").has_value());

  // Removal prints the steps and leaves the record as it was.
  OperationOutcome steps = R().Remove("cursor");
  ASSERT_THAT(steps.status, IsOk());
  EXPECT_EQ(steps.result.action, "guided");
  EXPECT_EQ(steps.result.restart, "Restart Cursor.");
  EXPECT_EQ(steps.result.message, Row("cursor").guidance(mine).removal +
                                      " Then run `tervak-mcp clients remove cursor --host-removed` "
                                      "so later installs leave it removed.");
  EXPECT_EQ(Selection("cursor"), false);
  EXPECT_TRUE(env().Contents("/home/u/.cursor/skills/tervak/SKILL.md"));

  // Confirmed by the user: recorded as removed, and the skill goes.
  OperationOutcome confirmed = R().Remove("cursor", {.host_removed = true});
  ASSERT_THAT(confirmed.status, IsOk());
  EXPECT_EQ(confirmed.result.action, "removed");
  EXPECT_EQ(confirmed.result.message,
            "host removal confirmed by the user; host-managed files were not "
            "changed");
  EXPECT_EQ(confirmed.result.restart, "");
  EXPECT_EQ(Selection("cursor"), true);
  EXPECT_FALSE(env().Contents("/home/u/.cursor/skills/tervak/SKILL.md"));
  // No guided operation runs a process.
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(OperationsTest, NativeClientsGetTheFlagsOfTheirOperation) {
  // Every flag is set, so the native call lines below show which ones each operation forwards.
  const ChangeOptions all = {
      .non_interactive = true, .reset_owned_files = true, .replace = true, .host_removed = true};
  // "claude-plugin" resolves to "claude-code-native"; add forwards non-interactive,
  // reset-owned-files and replace, but not host-removed.
  OperationOutcome added = R().Add("claude-plugin", all);
  ASSERT_THAT(added.status, IsOk());
  EXPECT_EQ(added.result.action, "configured");
  EXPECT_EQ(Selection("claude-code-native"), false);
  // "gemini-extension" resolves to "gemini-cli-native"; without replace, its call line omits it.
  ASSERT_THAT(R().Add("gemini-extension",
                      {.non_interactive = true, .reset_owned_files = true, .host_removed = true})
                  .status,
              IsOk());
  // Remove forwards only host-removed, even though all flags were passed.
  OperationOutcome removed = R().Remove("claude-code-native", all);
  ASSERT_THAT(removed.status, IsOk());
  EXPECT_EQ(Selection("claude-code-native"), true);
  // With default options the call lines carry no flags.
  ASSERT_THAT(R().Add("opencode-native").status, IsOk());
  ASSERT_THAT(R().Remove("opencode-native").status, IsOk());
  EXPECT_THAT(native().calls,
              ElementsAre("add claude-code-native /opt/tervak/tervak-mcp non-interactive "
                          "reset-owned-files replace",
                          "add gemini-cli-native /opt/tervak/tervak-mcp non-interactive "
                          "reset-owned-files",
                          "remove claude-code-native /opt/tervak/tervak-mcp host-removed",
                          "add opencode-native /opt/tervak/tervak-mcp",
                          "remove opencode-native /opt/tervak/tervak-mcp"));
  // Native operations go through the fake store, never the process runner.
  EXPECT_THAT(Calls(), IsEmpty());

  // A failing native change is returned as it is, and records nothing.
  OperationResult partial;
  partial.id = "gemini-cli-native";
  partial.action = "configured";
  // The scripted remove returns a partial result along with an error.
  native().remove_outcomes["gemini-cli-native"] = {
      partial, base::Error("unregister extension: exit status 1")};
  OperationOutcome failed = R().Remove("gemini-cli-native");
  EXPECT_THAT(failed.status, HasErrorText("unregister extension: exit status 1"));
  EXPECT_EQ(failed.result.id, "gemini-cli-native");
  // The failed removal leaves the selection at removed=false from the earlier Add.
  EXPECT_EQ(Selection("gemini-cli-native"), false);
}

// Once the Claude Code plugin has taken over the plain entry, Claude Code
// would list both skills: the plain entry's goes, when it is ours,
// unchanged and needed by no other client.
TEST_F(OperationsTest, ThePluginTakingOverClaudesPlainEntryTakesItsSkill) {
  // plain_entry_removed is what the native add reports; claude_skill_stays says whether the plain
  // entry's skill must survive.
  struct Row {
    std::string name, native_id;
    bool plain_entry_removed;
    std::function<void()> setup;
    bool claude_skill_stays;
  };
  const std::vector<Row> rows = {
      {"migrated", "claude-code-native", true, [] {}, false},
      {"no plain entry was there", "claude-code-native", false, [] {}, true},
      {"edited by the user", "claude-code-native", true,
       [&] { env().AddFile(kClaudeSkill, "edited"); }, true},
      {"Claude in Xcode still uses it", "claude-code-native", true,
       [&] { ASSERT_THAT(R().Add("xcode-claude").status, IsOk()); }, true},
      {"another host's plugin", "gemini-cli-native", true, [] {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    Host(HostKind::kClaude, "claude");
    Host(HostKind::kGemini, "gemini");
    // Both plain clients are added first, so both skills exist before the native add runs.
    ASSERT_THAT(R().Add("claude-code").status, IsOk());
    ASSERT_THAT(R().Add("gemini-cli").status, IsOk());
    ASSERT_TRUE(env().Contents(kClaudeSkill).has_value());
    row.setup();
    const std::optional<std::string> before = env().Contents(kClaudeSkill);
    OperationResult installed;
    installed.id = row.native_id;
    installed.action = "configured";
    // The third field is the takeover flag the Registry reads after a successful native add.
    native().add_outcomes[row.native_id] = {installed, base::Ok(), row.plain_entry_removed};
    // Only the "migrated" row meets every condition, so only there is the skill, with its
    // ownership marker, removed.
    OperationOutcome got = R().Add(row.native_id);
    ASSERT_THAT(got.status, IsOk());
    EXPECT_EQ(got.result.action, "configured");
    if (row.claude_skill_stays) {
      EXPECT_EQ(env().Contents(kClaudeSkill), before);
    } else {
      EXPECT_FALSE(env().Contents(kClaudeSkill).has_value());
      EXPECT_FALSE(env().Contents("/home/u/.claude/skills/tervak/.tervak-owned.json").has_value());
    }
    // The gemini skill is never touched, not even when gemini's own plugin takes over.
    EXPECT_EQ(env().Contents(kGeminiSkill), Embedded());
  }
}

TEST_F(OperationsTest, SelectionWriteFailureKeepsTheFilledResult) {
  // A file where the selections folder should be.
  env().AddFile(std::string(kRoot) + "/selections", "");
  OperationOutcome got = R().Add("cursor");
  const std::string failure =
      "create destination directory: mkdir "
      "/home/u/.config/Tervak/MCP/integrations/selections: not a directory";
  EXPECT_THAT(got.status, HasErrorText(failure));
  // The operation itself completed, so the filled result comes back beside the write error.
  EXPECT_EQ(got.result.id, "cursor");
  EXPECT_EQ(got.result.action, "guided");
  // Removal with host_removed fails the same way on the record, yet still reports "removed".
  got = R().Remove("cursor", {.host_removed = true});
  EXPECT_THAT(got.status, HasErrorText(failure));
  EXPECT_EQ(got.result.action, "removed");
}

TEST_F(OperationsTest, RecoverClearsTheLockThenAddsUnlessActivationIsPending) {
  // Recover only accepts native ids; a guided or automatic id fails before any native call.
  for (const std::string id : {"cursor", "codex"}) {
    SCOPED_TRACE(id);
    EXPECT_THAT(R().Recover(id).status,
                HasErrorText(Row(id).name + " is not a native integration"));
  }
  EXPECT_THAT(native().calls, IsEmpty());

  Report pending;
  pending.id = "openai-native";
  pending.migration_state = "pending_native_activation";
  native().reports["openai-native"] = pending;
  // "chatgpt-plugin" resolves to "openai-native"; its report says activation is pending.
  OperationOutcome waiting = R().Recover("chatgpt-plugin");
  ASSERT_THAT(waiting.status, IsOk());
  EXPECT_EQ(waiting.result.id, "openai-native");
  EXPECT_EQ(waiting.result.name, "ChatGPT Desktop/Codex native plugin");
  EXPECT_EQ(waiting.result.action, "unchanged");
  EXPECT_EQ(waiting.result.message,
            "activation is pending; complete the reported user action instead "
            "of recovering");
  // The stale lock is cleared even when the add is then skipped for a pending activation, and no
  // selection is written.
  EXPECT_THAT(native().calls, ElementsAre("clear openai-native"));
  EXPECT_EQ(Selection("openai-native"), std::nullopt);

  // Otherwise it is added again, with the caller's options but no replace.
  native().calls.clear();
  // Recovery re-adds with the caller's options but drops replace, as the call line below shows.
  ASSERT_THAT(R().Recover("opencode-native", {.non_interactive = true, .replace = true}).status,
              IsOk());
  EXPECT_THAT(native().calls, ElementsAre("clear opencode-native",
                                          "add opencode-native /opt/tervak/tervak-mcp "
                                          "non-interactive"));
  EXPECT_EQ(Selection("opencode-native"), false);

  native().calls.clear();
  // When clearing the lock fails, the error is wrapped and no add follows.
  native().clear_status = base::Error("remove lock: permission denied");
  EXPECT_THAT(R().Recover("opencode-native").status,
              HasErrorText("clear stale transaction lock: remove lock: "
                           "permission denied"));
  EXPECT_THAT(native().calls, ElementsAre("clear opencode-native"));
}

TEST_F(OperationsTest, ConfirmChatGPTPassesTheNativeOutcomeThrough) {
  OperationResult r;
  r.id = "openai-native";
  r.action = "configured";
  r.message = "activation confirmed";
  native().confirm_outcome = {r, base::Ok()};
  // Confirmation is passed straight to the native store with the runtime path, and it records no
  // selection.
  OperationOutcome got = R().ConfirmChatGPTNativeActive();
  ASSERT_THAT(got.status, IsOk());
  EXPECT_EQ(got.result.message, "activation confirmed");
  EXPECT_THAT(native().calls, ElementsAre("confirm /opt/tervak/tervak-mcp"));
  EXPECT_EQ(Selection("openai-native"), std::nullopt);

  // An error from the native store comes back unchanged.
  native().confirm_outcome = {{}, base::Error("no activation receipt")};
  EXPECT_THAT(R().ConfirmChatGPTNativeActive().status, HasErrorText("no activation receipt"));
}

// ---- The uninstall preflight.

class UninstallTest : public OperationsTest {
 protected:
  // Formats each blocker as "id: message" so expected lists read as plain strings, in the order
  // the Registry reports them.
  std::vector<std::string> Blockers(const UninstallResult& r) {
    std::vector<std::string> out;
    for (const UninstallBlocker& b : r.blockers) out.push_back(b.id + ": " + b.message);
    return out;
  }
  // Formats each operation performed as "id action".
  std::vector<std::string> Operations(const UninstallResult& r) {
    std::vector<std::string> out;
    for (const OperationResult& o : r.operations) out.push_back(o.id + " " + o.action);
    return out;
  }

  // A home where much is still in use: codex configured, cursor chosen,
  // a native package owned by its journal, another mid-transaction, a
  // leftover package folder, a host file naming the runtime and records of
  // clients this program does not know.
  void Busy() {
    // The codex entry matches the runtime, so it is configured both for the codex client and for
    // the desktop client that shares its configuration.
    HostModel& codex = Codex();
    codex.entries["tervak"] = {kExe, {"serve"}};
    ASSERT_THAT(R().RecordSelection("codex", false), IsOk());
    ASSERT_THAT(R().RecordSelection("cursor", false), IsOk());
    // Chosen once; nothing is configured there any more.
    Host(HostKind::kGemini, "gemini");
    ASSERT_THAT(R().RecordSelection("gemini-cli", false), IsOk());
    // Chosen once; its program is gone (its removal confirmed, below).
    ASSERT_THAT(R().RecordSelection("github-copilot-cli", false), IsOk());
    // The journal makes claude-code-native owned, which blocks until removed through its host.
    Journal("claude-code-native");
    // The lock file's presence marks a transaction as active or interrupted.
    env().AddFile(*LockPath(env(), "gemini-cli-native"), "12 2024\n");
    // A staging folder with no owner stands for a leftover plugin source.
    env().AddDir(*StagingPath(env(), "opencode-native"));
    // The command differs in letter case from kExe, yet the expected blockers name this file, so
    // the reference match ignores case.
    env().AddFile("/home/u/.cursor/mcp.json",
                  "{\"mcpServers\":{\"t\":{\"command\":\"/OPT/Tervak/"
                  "TERVAK-MCP\"}}}");
    // Records with ids the Registry has no row for, one selection and one journal, each expected
    // to be a blocker requiring manual review.
    env().AddFile(SelectionFile("old-client"), "{}");
    env().AddFile(std::string(kRoot) + "/ownership/old-native.json", "{}");
  }
};

const char kTransaction[] =
    "An integration transaction is active or interrupted; finish it or "
    "recover it before uninstalling";
const char kGuidedStays[] =
    "Guided integration may still reference this runtime; remove it through "
    "the host and confirm removal";

TEST_F(UninstallTest, NothingInUseMayGo) {
  // With only an unconfigured codex host, the preflight inspects twice: once for the codex client
  // and once for the desktop client that reads the same configuration.
  Codex();
  base::Result<UninstallResult> got = R().Uninstall(false, {});
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(got->can_remove_runtime);
  EXPECT_THAT(got->blockers, IsEmpty());
  EXPECT_THAT(got->operations, IsEmpty());
  // Codex CLI, then the desktop app through the CLI's configuration.
  EXPECT_THAT(Calls(), ElementsAre(kCodexInspect, kCodexInspect));
}

TEST_F(UninstallTest, CheckModeOnlyReads) {
  // Snapshots are taken after Busy(), so any write during the check, even a same-bytes rewrite,
  // breaks the equality.
  Busy();
  native().calls.clear();
  const std::vector<std::string> before = Snap(env());
  // Check mode reports blockers only: cursor still blocks despite being named, and no operations
  // are listed.
  base::Result<UninstallResult> got = R().Uninstall(true, {"cursor", "copilot"});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(Snap(env()), before);
  EXPECT_FALSE(got->can_remove_runtime);
  EXPECT_THAT(Blockers(*got),
              ElementsAre("codex: Tervak MCP is configured in this client",
                          "codex-desktop: Tervak MCP is configured in this client",
                          std::string("cursor: ") + kGuidedStays,
                          "claude-code-native: Native integration must be removed through "
                          "its host before removing the runtime",
                          std::string("gemini-cli-native: ") + kTransaction,
                          "opencode-native: Unowned plugin source remains; review it before "
                          "removing the runtime",
                          "cursor: A possible Tervak runtime reference remains in "
                          "/home/u/.cursor/mcp.json; remove it through the host and retry",
                          "old-client: Unknown recorded integration requires manual review",
                          "old-native: Unknown native integration ownership requires manual "
                          "review"));
  EXPECT_THAT(got->operations, IsEmpty());
  // The gemini host is only listed; its empty configuration means nothing blocks there.
  EXPECT_THAT(Calls(), ElementsAre(kCodexInspect, kCodexInspect, "/usr/bin/gemini mcp list"));
  EXPECT_THAT(native().calls, IsEmpty());
}

TEST_F(UninstallTest, RemovesWhatIsSafeAndBlocksOnTheRest) {
  Busy();
  // Selected and its program gone, without a confirmation.
  ASSERT_THAT(R().RecordSelection("claude-code", false), IsOk());
  // Selected beside its leftover package folder: blocked, and still removed.
  ASSERT_THAT(R().RecordSelection("opencode-native", false), IsOk());
  // With the cursor file gone, the confirmed guided client can be detached.
  env().RemoveFile("/home/u/.cursor/mcp.json").ok();

  // Ids are matched loosely: "Cursor" and " copilot" still find their rows, and "claude-plugin"
  // confirms claude-code-native.
  base::Result<UninstallResult> got = R().Uninstall(false, {"Cursor", " copilot", "claude-plugin"});
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(Blockers(*got),
              ElementsAre("claude-code: Host CLI is unavailable; remove the Tervak entry in "
                          "the host and confirm its removal",
                          std::string("gemini-cli-native: ") + kTransaction,
                          "opencode-native: Unowned plugin source remains; review it before "
                          "removing the runtime",
                          "old-client: Unknown recorded integration requires manual review",
                          "old-native: Unknown native integration ownership requires manual "
                          "review"));
  // Removals follow the same order as the blockers; opencode-native is removed yet still blocks on
  // its leftover folder.
  EXPECT_THAT(Operations(*got),
              ElementsAre("codex removed", "cursor removed", "claude-code-native removed",
                          "opencode-native removed"));
  EXPECT_EQ(got->operations[1].message,
            "host removal confirmed by the user; host-managed files were not "
            "changed");
  // Each native removal saw the confirmation of its own id only.
  EXPECT_THAT(native().calls, ElementsAre("remove claude-code-native /opt/tervak/tervak-mcp "
                                          "host-removed",
                                          "remove opencode-native /opt/tervak/tervak-mcp"));
  // hosts[0] is the codex model from Busy(); its entry is gone after the removal.
  EXPECT_TRUE(m_->hosts[0]->entries.empty());
  EXPECT_EQ(Selection("codex"), true);
  EXPECT_EQ(Selection("cursor"), true);
  // Clients with nothing left to detach, including the one confirmed via "copilot", end up
  // recorded as removed.
  EXPECT_EQ(Selection("gemini-cli"), true);
  EXPECT_EQ(Selection("github-copilot-cli"), true);
  EXPECT_EQ(Selection("claude-code"), false);
}

TEST_F(UninstallTest, AnUnknownHostRemovedIdFailsBeforeAnythingIsTouched) {
  Busy();
  native().calls.clear();
  const std::vector<std::string> before = Snap(env());
  const size_t calls = Calls().size();
  // All host_removed ids are resolved before anything runs, so one unknown id leaves files,
  // processes and native calls untouched.
  EXPECT_THAT(R().Uninstall(false, {"cursor", "nope"}),
              HasErrorText("unknown client \"nope\"; run 'tervak-mcp clients "
                           "list' to see supported client identifiers"));
  EXPECT_EQ(Snap(env()), before);
  EXPECT_EQ(Calls().size(), calls);
  EXPECT_THAT(native().calls, IsEmpty());
}

TEST_F(UninstallTest, ALockBlocksAloneEvenWhenItsJournalIsBroken) {
  // An empty lock beside an unparsable journal yields the transaction blocker alone, in both
  // modes.
  env().AddFile(*LockPath(env(), "openai-native"), "");
  env().AddFile(*JournalPath(env(), "openai-native"), "not json");
  for (bool check : {true, false}) {
    SCOPED_TRACE(check);
    base::Result<UninstallResult> got = R().Uninstall(check, {});
    ASSERT_THAT(got, IsOk());
    EXPECT_THAT(Blockers(*got), ElementsAre(std::string("openai-native: ") + kTransaction));
  }
  EXPECT_THAT(native().calls, IsEmpty());

  // Without the lock the broken journal speaks.
  ASSERT_THAT(env().RemoveFile(*LockPath(env(), "openai-native")), IsOk());
  base::Result<UninstallResult> got = R().Uninstall(false, {});
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->blockers.size(), 1u);
  EXPECT_EQ(got->blockers[0].id, "openai-native");
  EXPECT_THAT(got->blockers[0].message,
              ::testing::StartsWith("Cannot read native integration ownership: "));
  EXPECT_THAT(native().calls, IsEmpty());
}

TEST_F(UninstallTest, RecordsDecideWhatBlocks) {
  struct Row {
    std::string name;
    std::function<void()> setup;
    bool check;
    std::vector<std::string> host_removed;
    std::vector<std::string> blockers;
  };
  // Each row plants one record state and expects an exact blocker list; can_remove_runtime must be
  // true exactly when that list is empty.
  const std::vector<Row> rows = {
      {"an unreadable selection record",
       [&] { env().AddFile(SelectionFile("zed"), "{"); },
       false,
       {},
       {"zed: Cannot read installation ownership: invalid client selection "
        "for zed"}},
      {"a selected guided client confirmed, in check mode",
       [&] { ASSERT_THAT(R().RecordSelection("zed", false), IsOk()); },
       true,
       {"zed"},
       {std::string("zed: ") + kGuidedStays}},
      {"a selected guided client without a confirmation",
       [&] { ASSERT_THAT(R().RecordSelection("zed", false), IsOk()); },
       false,
       {},
       {std::string("zed: ") + kGuidedStays}},
      {"a guided client recorded as removed",
       [&] { ASSERT_THAT(R().RecordSelection("zed", true), IsOk()); },
       true,
       {},
       {}},
      {"a leftover package folder of a client recorded as removed",
       [&] {
         // A client recorded as removed does not block on its leftover folder.
         env().AddDir(*StagingPath(env(), "opencode-native"));
         ASSERT_THAT(R().RecordSelection("opencode-native", true), IsOk());
       },
       true,
       {},
       {}},
      {"a selected native client without a journal",
       [&] { ASSERT_THAT(R().RecordSelection("opencode-native", false), IsOk()); },
       true,
       {},
       {"opencode-native: Native integration must be removed through its "
        "host before removing the runtime"}},
      {"an unknown record marked removed",
       [&] {
         env().AddFile(SelectionFile("old"),
                       "{\"format\":\"tervak-client-selection-v1\",\"id\":"
                       "\"old\",\"removed\":true}");
       },
       true,
       {},
       {}},
      {"an unknown record still selected",
       [&] {
         env().AddFile(SelectionFile("old"),
                       "{\"format\":\"tervak-client-selection-v1\",\"id\":"
                       "\"old\",\"removed\":false}");
         // Files without a .json name in the selections folder are ignored.
         env().AddFile(std::string(kRoot) + "/selections/notes.txt", "");
       },
       true,
       {},
       {"old: Unknown recorded integration requires manual review"}},
      {"a known name in the ownership folder is no unknown journal",
       [&] {
         // A journal named after a known client, or with a non-.json suffix, is not counted as
         // unknown.
         env().AddFile(std::string(kRoot) + "/ownership/codex.json", "{}");
         env().AddFile(std::string(kRoot) + "/ownership/old.json.bak", "{}");
       },
       true,
       {},
       {}},
      {"an ownership folder that is a file",
       [&] { env().AddFile(std::string(kRoot) + "/ownership", ""); },
       true,
       {},
       {"openai-native: Cannot read native integration ownership: open "
        "/home/u/.config/Tervak/MCP/integrations/ownership/openai-native.json:"
        " not a directory",
        "claude-code-native: Cannot read native integration ownership: open "
        "/home/u/.config/Tervak/MCP/integrations/ownership/"
        "claude-code-native.json: not a directory",
        "gemini-cli-native: Cannot read native integration ownership: open "
        "/home/u/.config/Tervak/MCP/integrations/ownership/"
        "gemini-cli-native.json: not a directory",
        "antigravity-native: Cannot read native integration ownership: open "
        "/home/u/.config/Tervak/MCP/integrations/ownership/"
        "antigravity-native.json: not a directory",
        "opencode-native: Cannot read native integration ownership: open "
        "/home/u/.config/Tervak/MCP/integrations/ownership/"
        "opencode-native.json: not a directory",
        "ownership: open /home/u/.config/Tervak/MCP/integrations/ownership: "
        "not a directory"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    row.setup();
    base::Result<UninstallResult> got = R().Uninstall(row.check, row.host_removed);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(Blockers(*got), row.blockers);
    EXPECT_EQ(got->can_remove_runtime, row.blockers.empty());
  }
}

TEST_F(UninstallTest, ClientStatesThatCannotBeDetachedBlock) {
  HostModel& codex = Codex();
  // The foreign codex entry cannot be detached, and that blocks both clients sharing it.
  codex.entries["tervak"] = {"/usr/bin/other", {}};
  HostModel& claude = Host(HostKind::kClaude, "claude");
  // The claude host's first call fails, so its state cannot be read and it blocks with the fault
  // text.
  claude.fail_call = 1;
  base::Result<UninstallResult> got = R().Uninstall(false, {});
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(Blockers(*got),
              ElementsAre("codex: Client configuration could not be safely detached: "
                          "an Tervak MCP entry points to a different command or "
                          "arguments",
                          "codex-desktop: Client configuration could not be safely "
                          "detached: an Tervak MCP entry points to a different "
                          "command or arguments",
                          std::string("claude-code: Client configuration could not be "
                                      "safely detached: ") +
                              kFault));
  // A blocked client's foreign entry is left exactly as it was.
  EXPECT_EQ(codex.entries["tervak"], (ServerConfiguration{"/usr/bin/other", {}}));
}

TEST_F(UninstallTest, ConfigurationFilesNamingTheRuntimeBlockOnce) {
  // The same Codex file reached through the home folder and $CODEX_HOME.
  env().SetEnv("CODEX_HOME", "/home/u/.codex");
  // A table keyed by the server name counts as a reference even without the runtime path.
  env().AddFile("/home/u/.codex/config.toml", "[mcp_servers.'tervak'.env]\nA = \"1\"\n");
  // A differently cased path with an .exe suffix still counts as a reference to the runtime.
  env().AddFile("/home/u/.gemini/settings.json", "{\"x\":\"C:/Tools/Tervak-MCP.exe\"}");
  // A configuration with no runtime reference raises no blocker.
  env().AddFile("/home/u/.claude.json", "{\"mcpServers\":{}}");
  // A folder where a file is expected cannot be inspected, and that blocks.
  env().AddDir("/home/u/.copilot/mcp-config.json");
  base::Result<UninstallResult> got = R().Uninstall(true, {});
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(Blockers(*got),
              ElementsAre("codex: A possible Tervak runtime reference remains in "
                          "/home/u/.codex/config.toml; remove it through the host and retry",
                          "gemini-cli: A possible Tervak runtime reference remains in "
                          "/home/u/.gemini/settings.json; remove it through the host and "
                          "retry",
                          "github-copilot-cli: Cannot inspect configuration at "
                          "/home/u/.copilot/mcp-config.json"));
}

}  // namespace
}  // namespace tervak::clientsetup
