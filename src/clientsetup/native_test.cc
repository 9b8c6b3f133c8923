/*
 * Drives NativeManager end to end on an in-memory machine with model host programs: add, report,
 * remove, and the openai-native confirmation. Each fixture helper builds a fresh manager from the
 * shared environment, runner, executable path and version_, so a change to version_, PATH or the
 * clock between calls affects the next call, while journals, locks, staged files and the runner's
 * call log persist. Tests check the outcome's action and message, the journal's stage and hashes,
 * and the exact host command lines together. ErrorEnv wrappers inject a failure at a counted
 * operation to probe rollback.
 */
#include "clientsetup/native.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "base/testing/matchers.h"
#include "base/time.h"
#include "clientsetup/activation.h"
#include "clientsetup/hosts_testing.h"
#include "clientsetup/legacy.h"
#include "clientsetup/native_hosts.h"
#include "clientsetup/native_store.h"
#include "clientsetup/package.h"
#include "platform/env_testing.h"

namespace tervak::clientsetup {
namespace {

using base::testing::IsOk;
using platform::testing::MemEnv;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HostKind;
using testing::HostModel;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kExe[] = "/opt/tervak/tervak-mcp";
// Set through TERVAK_MCP_INTEGRATION_ROOT, so journals, locks, selections and root-relative
// staging all fall under /root.
constexpr char kRoot[] = "/root";
// A plain entry that launches this executable with serve; add removes it without --replace. kOther
// launches another program and is a conflict until --replace is given.
const ServerConfiguration kOurs{kExe, {"serve"}};
const ServerConfiguration kOther{"/usr/local/bin/other-mcp", {"serve"}};

// Returns the adapter with this id from NativeAdapters, or a default-constructed adapter when none
// matches.
ClientAdapter Adapter(const std::string& id) {
  for (ClientAdapter& a : NativeAdapters())
    if (a.id == id) return a;
  return {};
}

// A machine with a home, PATH=/usr/bin, the integration root and the
// running executable; host programs are models a test installs.
class NativeTest : public ::testing::Test {
 protected:
  NativeTest() {
    env_.SetEnv("HOME", "/home/u");
    env_.SetEnv("PATH", "/usr/bin");
    env_.SetEnv("TERVAK_MCP_INTEGRATION_ROOT", kRoot);
    env_.AddDir("/home/u");
    env_.AddFile(kExe, "program", 0755);
  }

  // Installs a model program at /usr/bin/<name> and keeps it in hosts_. Each model has its own
  // heap allocation, so the returned reference stays valid as more hosts are added.
  HostModel& Host(HostKind kind) {
    static const std::map<HostKind, std::string> names = {
        {HostKind::kCodex, "codex"}, {HostKind::kClaude, "claude"}, {HostKind::kGemini, "gemini"}};
    hosts_.push_back(std::make_unique<HostModel>(kind));
    hosts_.back()->Install(env_, "/usr/bin/" + names.at(kind));
    return *hosts_.back();
  }

  // A new manager for every call; the ChangeOptions given apply to that call only.
  NativeManager Manager(ChangeOptions flags = {}) {
    return NativeManager(env_, runner_, kExe, version_, flags);
  }
  OperationOutcome Add(const std::string& id, ChangeOptions flags = {}) {
    return Manager(flags).Add(Adapter(id));
  }
  OperationOutcome Remove(const std::string& id, ChangeOptions flags = {}) {
    return Manager(flags).Remove(Adapter(id));
  }
  Report Of(const std::string& id) { return Manager().Report(Adapter(id)); }
  // A read error fails the test, and the default journal is returned anyway.
  OwnershipJournal Journal(const std::string& id) {
    OwnershipJournal j;
    EXPECT_THAT(ReadJournal(env_, id, &j), IsOk());
    return j;
  }
  std::string JournalText(const std::string& id) {
    return env_.Contents(std::string(kRoot) + "/ownership/" + id + ".json").value_or("<none>");
  }
  // Command lines the runner recorded from index from onward, taken from the shared log.
  std::vector<std::string> CallsSince(size_t from) {
    std::vector<std::string> all = env_.runner().CallLines();
    return {all.begin() + static_cast<long>(from), all.end()};
  }

  MemEnv env_;
  // Declared after env_ so that env_ is constructed first; the runner is built on it.
  OSRunner runner_{env_};
  // Passed to every new manager; tests change it to trigger an update or, when empty, a render
  // failure.
  std::string version_ = "1.0.11";
  std::vector<std::unique_ptr<HostModel>> hosts_;
};

struct CLIHost {
  std::string id;
  HostKind kind;
  std::string list;  // the list command line
  std::string staging;
};
// The two hosts installed through their own CLI, with the list command a report runs and the
// staging folder under /root.
const std::vector<CLIHost> kCLIHosts = {
    {"claude-code-native", HostKind::kClaude, "/usr/bin/claude plugin list",
     "/root/claude-marketplace/plugins/tervak"},
    {"gemini-cli-native", HostKind::kGemini, "/usr/bin/gemini extensions list",
     "/root/packages/gemini-cli-native"},
};

TEST_F(NativeTest, ClaudeAndGeminiInstallCommitAndThenStayUntouched) {
  for (const CLIHost& h : kCLIHosts) {
    SCOPED_TRACE(h.id);
    HostModel& host = Host(h.kind);
    OperationOutcome out = Add(h.id);
    ASSERT_THAT(out.status, IsOk());
    EXPECT_EQ(out.result.action, "configured");
    EXPECT_EQ(out.result.message, "native integration installed");
    EXPECT_FALSE(out.plain_entry_removed);
    // The model now lists exactly one plugin.
    EXPECT_EQ(host.plugins.size(), 1u);

    OwnershipJournal j = Journal(h.id);
    EXPECT_TRUE(j.committed);
    EXPECT_EQ(j.transaction_stage, "committed");
    EXPECT_EQ(j.staging_path, h.staging);
    EXPECT_EQ(j.runtime_version, "1.0.11");
    EXPECT_EQ(j.registration_id, RegistrationID(h.id));
    ASSERT_TRUE(j.generated_hashes.has_value());
    EXPECT_EQ(j.package_hash, PackageHash(*j.generated_hashes));
    EXPECT_FALSE(j.legacy_snapshot.has_value());
    // A successful add releases its lock, leaving no lock file behind.
    EXPECT_FALSE(env_.Contents(*LockPath(env_, h.id)).has_value());

    Report r = Of(h.id);
    EXPECT_EQ(r.status, "configured");
    EXPECT_EQ(r.migration_state, "committed");
    EXPECT_EQ(r.mcp_state, "effective");

    // Again: the report's list command and nothing else; no lock, no write.
    const std::string before = JournalText(h.id);
    // Note the log length so that only the second add's commands are compared.
    const size_t calls = env_.runner().CallLines().size();
    out = Add(h.id);
    ASSERT_THAT(out.status, IsOk());
    EXPECT_EQ(out.result.action, "unchanged");
    EXPECT_EQ(out.result.message, "native integration is installed and effective");
    // An installed, effective package is recognised from the list command alone, so the second add
    // returns unchanged without taking the lock or rewriting the journal.
    EXPECT_THAT(CallsSince(calls), ElementsAre(h.list));
    EXPECT_EQ(JournalText(h.id), before);
  }
  // The local marketplace file written for claude-code-native remains after its add.
  EXPECT_TRUE(env_.Contents("/root/claude-marketplace/.claude-plugin/marketplace.json"));
}

TEST_F(NativeTest, HostListRefinesACommittedReport) {
  struct Row {
    std::string name;
    std::function<void(HostModel&)> change;  // after a committed install
    std::string status, package, mcp, message;
    // The one step offered, for the host and about it; none when empty.
    std::string action, action_message;
    bool action_command;  // "tervak-mcp clients add <id>"
  };
  // Each row changes the host after a committed install. Clearing plugins gives a staged package
  // and an add command. Disabling the single plugin asks for it to be enabled, with no command. A
  // failing list makes the report an error, while mcp_state stays effective.
  const std::vector<Row> rows = {
      {"installed", [](HostModel&) {}, "configured", "installed", "effective",
       "native integration is installed and effective", "", "", false},
      {"gone from the host", [](HostModel& h) { h.plugins.clear(); }, "manual_setup", "staged",
       "installed", "package source is staged but is not installed in the host",
       "install_native_package", "Install the staged Tervak package through the host CLI.", true},
      {"disabled", [](HostModel& h) { h.plugins.begin()->second = false; }, "manual_setup",
       "disabled", "disabled", "native Tervak package is installed but disabled",
       "enable_native_package", "Enable Tervak in the host and restart it.", false},
      {"list fails", [](HostModel& h) { h.fail_call = h.calls + 1; }, "error", "error", "effective",
       "internal error: configuration store is locked", "", "", false},
  };
  for (const CLIHost& h : kCLIHosts) {
    for (const Row& row : rows) {
      SCOPED_TRACE(h.id + ": " + row.name);
      // Each row gets a fresh model, and each ends with a host_removed removal, so the next add
      // starts with no journal.
      hosts_.clear();
      HostModel& host = Host(h.kind);
      ASSERT_THAT(Add(h.id).status, IsOk());
      row.change(host);
      Report r = Of(h.id);
      EXPECT_EQ(r.status, row.status);
      EXPECT_EQ(r.package_state, row.package);
      EXPECT_EQ(r.mcp_state, row.mcp);
      EXPECT_EQ(r.message, row.message);
      std::vector<UserAction> actions;
      if (!row.action.empty()) {
        actions.push_back({.code = row.action,
                           .message = row.action_message,
                           .host = h.id,
                           .target = h.id,
                           .command = row.action_command ? "tervak-mcp clients add " + h.id : "",
                           .ui = ""});
      }
      EXPECT_EQ(r.user_actions, actions);
      EXPECT_EQ(r.requires_user_action, !actions.empty());
      // host_removed runs no host program, so the altered model does not affect cleanup.
      ASSERT_THAT(Remove(h.id, {.host_removed = true}).status, IsOk());
    }
  }
  // Without the host's program the package cannot be verified.
  hosts_.clear();
  Host(HostKind::kGemini);
  ASSERT_THAT(Add("gemini-cli-native").status, IsOk());
  // With PATH on an empty folder the host program cannot be found, so the committed package cannot
  // be checked and the report asks for verification.
  env_.SetEnv("PATH", "/nowhere");
  Report r = Of("gemini-cli-native");
  EXPECT_EQ(r.status, "manual_setup");
  EXPECT_EQ(r.message,
            "package source is staged but the host CLI is unavailable for "
            "verification");
  EXPECT_THAT(r.user_actions,
              ElementsAre(UserAction{.code = "verify_native_package",
                                     .message = "Install and verify the staged Tervak package "
                                                "through the host CLI.",
                                     .host = "gemini-cli-native",
                                     .target = "gemini-cli-native",
                                     .command = "tervak-mcp clients add gemini-cli-native",
                                     .ui = ""}));
}

TEST_F(NativeTest, AddRefusesBeforeTouchingAnything) {
  // No host program is installed, so detection fails before anything else.
  OperationOutcome out = Add("claude-code-native");
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.status.error().text(), "Claude Code native plugin was not detected");

  // A tervak entry that launches another program is a conflict until --replace.
  Host(HostKind::kClaude).entries["tervak"] = kOther;
  out = Add("claude-code-native");
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.status.error().text(),
            "Claude Code native plugin has a conflicting raw Tervak "
            "registration; use --replace after reviewing it");

  // An existing staging folder with no journal behind it is refused as unowned.
  env_.AddDir("/root/packages/gemini-cli-native");
  Host(HostKind::kGemini);
  out = Add("gemini-cli-native");
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.status.error().text(),
            "unowned same-name staging artifact exists at "
            "/root/packages/gemini-cli-native; move it or resolve the "
            "conflict explicitly");

  // No journal, no lock, no package: only the folders the test and the
  // lock made.
  for (const std::string& p : env_.Paths()) {
    // Paths outside the root, such as the model programs under /usr/bin, are not part of this
    // check.
    if (!p.starts_with("/root/")) continue;
    EXPECT_THAT(
        p, ::testing::AnyOf("/root/locks", "/root/packages", "/root/packages/gemini-cli-native"));
  }
}

TEST_F(NativeTest, LegacyEntryIsSnapshottedAndRemovedAfterTheHostInstall) {
  HostModel& claude = Host(HostKind::kClaude);
  claude.entries["tervak"] = kOther;
  claude.entries["keep"] = kOurs;
  // With --replace the conflicting entry is snapshotted and removed. The entry named keep stays
  // even though it runs this executable: only the tervak name is touched.
  OperationOutcome out = Add("claude-code-native", {.replace = true});
  ASSERT_THAT(out.status, IsOk());
  EXPECT_TRUE(out.plain_entry_removed);
  EXPECT_FALSE(claude.entries.contains("tervak"));
  EXPECT_TRUE(claude.entries.contains("keep"));
  OwnershipJournal j = Journal("claude-code-native");
  ASSERT_TRUE(j.legacy_snapshot.has_value());
  // The snapshot records the command of the entry that was replaced.
  EXPECT_EQ(j.legacy_snapshot->command, kOther.command);
  EXPECT_TRUE(j.committed);
}

TEST_F(NativeTest, AnUnverifiedLegacyRemovalIsRestoredAndNeedsRecovery) {
  HostModel& gemini = Host(HostKind::kGemini);
  gemini.entries["tervak"] = kOurs;
  // The model reports success on removal but keeps the entry, so the check after removal finds it
  // still there.
  gemini.remove_keeps_entry = true;
  OperationOutcome out = Add("gemini-cli-native");
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.status.error().text(),
            "legacy removal could not be verified; restored the snapshotted "
            "entry");
  // The snapshot is written back, and the journal is marked recovery_required instead of rolled
  // back.
  EXPECT_EQ(gemini.entries.at("tervak"), kOurs);
  EXPECT_EQ(Journal("gemini-cli-native").transaction_stage, "recovery_required");
  Report r = Of("gemini-cli-native");
  EXPECT_EQ(r.status, "manual_setup");
  EXPECT_EQ(r.migration_state, "recovery_required");

  // The host behaves again: the next add finishes, keeping the first
  // snapshot.
  gemini.remove_keeps_entry = false;
  ASSERT_THAT(Add("gemini-cli-native").status, IsOk());
  EXPECT_FALSE(gemini.entries.contains("tervak"));
  EXPECT_TRUE(Journal("gemini-cli-native").committed);
}

TEST_F(NativeTest, AFailedCommitPutsThePlainEntryBack) {
  // Count the replacements of a whole add on a twin machine; the last one
  // is the commit's journal write.
  int renames = 0;
  {
    // A separate machine with the same variables and model, so the counting run leaves env_
    // untouched.
    MemEnv twin;
    twin.SetEnv("HOME", "/home/u");
    twin.SetEnv("PATH", "/usr/bin");
    twin.SetEnv("TERVAK_MCP_INTEGRATION_ROOT", kRoot);
    HostModel model(HostKind::kClaude);
    model.entries["tervak"] = kOurs;
    model.Install(twin, "/usr/bin/claude");
    // With no Fail set, ErrorEnv only counts operations; here it counts renames over one whole
    // add.
    platform::testing::ErrorEnv counting(twin);
    OSRunner runner(counting);
    ASSERT_THAT(NativeManager(counting, runner, kExe, "1.0.11", {})
                    .Add(Adapter("claude-code-native"))
                    .status,
                IsOk());
    renames = counting.Count(platform::testing::Op::kRename);
  }
  HostModel& claude = Host(HostKind::kClaude);
  claude.entries["tervak"] = kOurs;
  platform::testing::ErrorEnv failing(env_);
  // Failing the rename with that count on env_ makes the commit's journal write fail after the
  // host install and the legacy removal.
  failing.Fail(platform::testing::Op::kRename, renames, ENOSPC);
  OSRunner runner(failing);
  OperationOutcome out =
      NativeManager(failing, runner, kExe, "1.0.11", {}).Add(Adapter("claude-code-native"));
  ASSERT_FALSE(out.status.ok());
  EXPECT_THAT(out.status.error().text(), HasSubstr("no space left on device"));
  // Removed after the host install, then added back.
  EXPECT_EQ(env_.runner().CallLines().back(),
            "/usr/bin/claude mcp add --transport stdio --scope user tervak -- " +
                std::string(kExe) + " serve");
  EXPECT_EQ(claude.entries.at("tervak"), kOurs);
  // The journal is left uncommitted, so the next add or report sees an unfinished change.
  EXPECT_FALSE(Journal("claude-code-native").committed);
}

TEST_F(NativeTest, AFailedRenderRollsBackKeepingThePreviousHashes) {
  Host(HostKind::kGemini);
  ASSERT_THAT(Add("gemini-cli-native").status, IsOk());
  const OwnershipJournal before = Journal("gemini-cli-native");
  // An empty runtime version makes rendering fail with "plugin version is required".
  version_ = "";
  OperationOutcome out = Add("gemini-cli-native");
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.status.error().text(), "plugin version is required");
  OwnershipJournal j = Journal("gemini-cli-native");
  // The failed re-render rolls back: the stage is rolled_back, committed is false, the hashes of
  // the earlier render are kept rather than cleared, and the lock is released.
  EXPECT_EQ(j.transaction_stage, "rolled_back");
  EXPECT_FALSE(j.committed);
  EXPECT_EQ(j.generated_hashes, before.generated_hashes);
  EXPECT_FALSE(env_.Contents(*LockPath(env_, "gemini-cli-native")));
}

TEST_F(NativeTest, StagedWithoutATerminalOrAfterAFailedHostInstall) {
  HostModel& claude = Host(HostKind::kClaude);
  // non_interactive stops after staging and before the host consent step, so no plugin gets
  // installed.
  OperationOutcome out = Add("claude-code-native", {.non_interactive = true});
  ASSERT_THAT(out.status, IsOk());
  EXPECT_EQ(out.result.action, "staged");
  EXPECT_EQ(out.result.message,
            "package staged; run `tervak-mcp clients add claude-code-native` "
            "in an interactive terminal to complete host consent");
  EXPECT_TRUE(claude.plugins.empty());
  Report r = Of("claude-code-native");
  EXPECT_EQ(r.status, "manual_setup");
  EXPECT_EQ(r.migration_state, "in_progress");

  // A failing install leaves the journal as it was: the inspection of the
  // plain entry, the marketplace registration, then the install fails.
  const std::string staged = JournalText("claude-code-native");
  // The third host call from here, the install, fails.
  claude.fail_call = claude.calls + 3;
  out = Add("claude-code-native");
  ASSERT_FALSE(out.status.ok());
  EXPECT_THAT(out.status.error().text(),
              HasSubstr("install Claude Code native plugin through host: "));
  OwnershipJournal j = Journal("claude-code-native");
  EXPECT_EQ(j.transaction_stage, "in_progress");
  EXPECT_FALSE(j.committed);
  // The journal text is byte-identical, so the failed host install wrote nothing.
  EXPECT_EQ(JournalText("claude-code-native"), staged);
  EXPECT_EQ(Of("claude-code-native").status, "manual_setup");

  // Once the host works again, a normal add completes the install.
  ASSERT_THAT(Add("claude-code-native").status, IsOk());
  EXPECT_EQ(Of("claude-code-native").status, "configured");
}

TEST_F(NativeTest, ModifiedOwnedFilesAreBackedUpOnlyWhenAsked) {
  Host(HostKind::kGemini);
  ASSERT_THAT(Add("gemini-cli-native").status, IsOk());
  const std::string staging = "/root/packages/gemini-cli-native";
  const std::string manifest = staging + "/gemini-extension.json";
  const std::string pristine = *env_.Contents(manifest);
  // Overwrite the generated manifest so its hash no longer matches.
  env_.AddFile(manifest, "{\"mine\": true}");

  // Without reset_owned_files, add refuses and changes nothing.
  OperationOutcome out = Add("gemini-cli-native");
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.status.error().text(),
            "owned files were modified; use --reset-owned-files to back them "
            "up and regenerate");

  // The plain backup name is taken already: it is left alone.
  const std::string taken = staging + ".backup-20240102T030405Z";
  env_.AddDir(taken);
  out = Add("gemini-cli-native", {.reset_owned_files = true});
  ASSERT_THAT(out.status, IsOk());
  EXPECT_EQ(out.result.action, "configured");
  OwnershipJournal j = Journal("gemini-cli-native");
  // The journal lists each backup. The modified bytes move into it and the manifest is rendered
  // afresh.
  EXPECT_THAT(j.backups, ElementsAre(taken + "-2"));
  EXPECT_EQ(env_.Contents(taken + "-2/gemini-extension.json"), "{\"mine\": true}");
  EXPECT_EQ(env_.Contents(manifest), pristine);
  EXPECT_EQ(Of("gemini-cli-native").status, "configured");

  // Removal keeps an edited file (and so its folder) and lists it.
  env_.AddFile(manifest, "{\"mine\": 2}");
  out = Remove("gemini-cli-native");
  ASSERT_THAT(out.status, IsOk());
  EXPECT_EQ(out.result.action, "removed");
  EXPECT_THAT(out.result.preserved_files, ElementsAre(manifest));
  EXPECT_EQ(env_.Contents(manifest), "{\"mine\": 2}");
  // Removal leaves backups alone; the manifest, edited again, is preserved and listed.
  EXPECT_TRUE(env_.Contents(taken + "-2/gemini-extension.json"));
  EXPECT_EQ(JournalText("gemini-cli-native"), "<none>");
}

TEST_F(NativeTest, ARuntimeUpdateRendersAgainWithoutASecondSnapshot) {
  HostModel& codex = Host(HostKind::kCodex);
  codex.entries["tervak"] = kOurs;
  OperationOutcome out = Add("openai-native");
  ASSERT_THAT(out.status, IsOk());
  const OwnershipJournal first = Journal("openai-native");
  ASSERT_TRUE(first.legacy_snapshot.has_value());
  // Committed as the confirmation would leave it.
  OwnershipJournal committed = first;
  committed.committed = true;
  committed.transaction_stage = "committed";
  ASSERT_THAT(WriteJournal(env_, committed), IsOk());
  codex.entries["tervak"] = kOther;  // would conflict if inspected again

  // A new runtime version makes the committed package outdated, which the report shows as not
  // configured with an update available.
  version_ = "1.0.12";
  Report r = Of("openai-native");
  EXPECT_EQ(r.status, "not_configured");
  EXPECT_EQ(r.message, "native integration update is available");
  const size_t calls = env_.runner().CallLines().size();
  // The update renders and stages without running any host command, so the conflicting tervak
  // entry is never looked at.
  out = Add("openai-native");
  ASSERT_THAT(out.status, IsOk());
  EXPECT_EQ(out.result.action, "staged");
  EXPECT_THAT(CallsSince(calls), IsEmpty());
  OwnershipJournal j = Journal("openai-native");
  // A fresh activation nonce is drawn and written into the staged .mcp.json, and the snapshot from
  // the first add is kept rather than taken again.
  EXPECT_NE(j.activation_nonce, first.activation_nonce);
  EXPECT_EQ(j.runtime_version, "1.0.12");
  EXPECT_EQ(j.transaction_stage, "pending_native_activation");
  EXPECT_FALSE(j.committed);
  EXPECT_EQ(j.legacy_snapshot->command, kOurs.command);
  EXPECT_THAT(*env_.Contents("/home/u/plugins/tervak/.mcp.json"), HasSubstr(j.activation_nonce));
  EXPECT_EQ(Of("openai-native").migration_state, "pending_native_activation");
}

TEST_F(NativeTest, ChatGPTPackageIsPreparedWithoutTheApp) {
  // With no kCodex model installed the package is still prepared and listed in the personal
  // marketplace under HOME.
  OperationOutcome out = Add("openai-native");
  ASSERT_THAT(out.status, IsOk());
  EXPECT_EQ(out.result.action, "staged");
  EXPECT_EQ(out.result.message,
            "Plugin prepared. In ChatGPT Desktop, open Plugins, select the "
            "personal catalogue and install Tervak. Ask: List my open Tervak "
            "plugin instances. Then reopen this installer to verify the "
            "connection. Remove Tervak through the app plugin settings "
            "whenever desired.");
  EXPECT_THAT(*env_.Contents("/home/u/.agents/plugins/marketplace.json"),
              HasSubstr("./plugins/tervak"));
  const OwnershipJournal j = Journal("openai-native");
  // 32 characters, the length RandomHex(16) produces.
  EXPECT_EQ(j.activation_nonce.size(), 32u);

  // A second add finds the package prepared and still pending; it does not rewrite the journal, so
  // updated_at is unchanged.
  out = Add("openai-native");
  ASSERT_THAT(out.status, IsOk());
  EXPECT_EQ(out.result.action, "staged");
  EXPECT_EQ(out.result.message,
            "Plugin already prepared; activation remains pending. Ask "
            "ChatGPT: List my open Tervak plugin instances. Then reopen this "
            "installer to verify the connection.");
  EXPECT_EQ(Journal("openai-native").updated_at, j.updated_at);
}

// The report of a ChatGPT package says what its journal says: pending
// activation only once the package is listed for ChatGPT.
TEST_F(NativeTest, ChatGPTReportFollowsTheJournalsStage) {
  const std::string marketplace = "/home/u/.agents/plugins/marketplace.json";
  // A tervak marketplace entry that points elsewhere makes add fail partway through. The journal
  // stays in_progress, and the report offers the recover command.
  env_.AddFile(marketplace,
               "{\"plugins\": [{\"name\": \"tervak\", \"source\": "
               "{\"source\": \"local\", \"path\": \"./elsewhere\"}}]}\n");
  OperationOutcome out = Add("openai-native");
  EXPECT_FALSE(out.status.ok());
  EXPECT_EQ(Journal("openai-native").transaction_stage, "in_progress");
  Report r = Of("openai-native");
  EXPECT_EQ(r.status, "manual_setup");
  EXPECT_EQ(r.migration_state, "in_progress");
  ASSERT_EQ(r.user_actions.size(), 1u);
  EXPECT_EQ(r.user_actions[0].code, "recover_native");
  EXPECT_EQ(r.user_actions[0].command, "tervak-mcp clients recover openai-native");

  // Once the conflict is resolved, adding again lists it and waits for
  // the activation.
  env_.AddFile(marketplace, "{\"plugins\": []}\n");
  ASSERT_THAT(Add("openai-native").status, IsOk());
  r = Of("openai-native");
  EXPECT_EQ(r.migration_state, "pending_native_activation");
  ASSERT_EQ(r.user_actions.size(), 1u);
  EXPECT_EQ(r.user_actions[0].code, "activate_chatgpt_plugin");
}

// The ChatGPT confirmation: a receipt of this package, this executable and
// this runtime, observed since the journal's last write and recently.
class ConfirmTest : public NativeTest {
 protected:
  // Stages the package (the codex entry snapshotted) and returns the time
  // of the journal's write.
  base::TimePoint Stage() {
    // The plain entry launches this executable, so add snapshots it. The journal's updated_at
    // becomes t0, the base time for each scenario.
    codex_ = &Host(HostKind::kCodex);
    codex_->entries["tervak"] = kOurs;
    EXPECT_THAT(Add("openai-native").status, IsOk());
    journal_ = Journal("openai-native");
    return *base::ParseRFC3339(journal_.updated_at);
  }
  // Writes a receipt stamped at time at, with nonce and hash defaulting to the staged journal's,
  // then restores the clock so that confirmation runs at the time the test chooses.
  void Receipt(base::TimePoint at, std::string nonce = "", std::string hash = "",
               std::string version = "1.0.11") {
    const base::TimePoint now = env_.Now();
    env_.clock().SetNow(at);
    EXPECT_THAT(
        RecordActivation(env_, "openai-native", nonce.empty() ? journal_.activation_nonce : nonce,
                         hash.empty() ? journal_.package_hash : hash, version, kExe),
        IsOk());
    env_.clock().SetNow(now);
  }
  OperationOutcome Confirm() { return Manager().ConfirmOpenAI(); }

  HostModel* codex_ = nullptr;
  OwnershipJournal journal_;
};

TEST_F(ConfirmTest, AcceptsOnlyARecentReceiptOfThisPackage) {
  using std::chrono::seconds;
  const std::string not_recent =
      "activation receipt is not recent; ask ChatGPT: List my open Tervak "
      "plugin instances, then verify again";
  const std::string no_match = "activation receipt does not match this staged plugin transaction";
  struct Row {
    std::string name;
    seconds observed, now;  // after the journal's write
    std::string nonce, hash, version;
    std::string error;  // empty: confirmed
  };
  // Offsets are from t0. A receipt 900 seconds old passes and one 901 seconds old fails; a receipt
  // 61 seconds ahead of now fails, as does one written before the journal. A different nonce,
  // package hash or runtime version gives no_match.
  const std::vector<Row> rows = {
      {"900 s old", seconds(10), seconds(910), "", "", "1.0.11", ""},
      {"901 s old", seconds(10), seconds(911), "", "", "1.0.11", not_recent},
      {"61 s ahead", seconds(71), seconds(10), "", "", "1.0.11", not_recent},
      {"before the journal", seconds(-1), seconds(10), "", "", "1.0.11", not_recent},
      {"another nonce", seconds(10), seconds(20), "ffff", "", "1.0.11", no_match},
      {"another package", seconds(10), seconds(20), "", "ffff", "1.0.11", no_match},
      {"another runtime", seconds(10), seconds(20), "", "", "1.0.10", no_match},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hosts_.clear();
    // Every row starts from a removed integration with no models, so Stage performs a fresh first
    // add.
    ASSERT_THAT(Remove("openai-native", {.host_removed = true}).status, IsOk());
    const base::TimePoint t0 = Stage();
    Receipt(t0 + row.observed, row.nonce, row.hash, row.version);
    env_.clock().SetNow(t0 + row.now);
    const std::string before = JournalText("openai-native");
    OperationOutcome out = Confirm();
    if (row.error.empty()) {
      ASSERT_THAT(out.status, IsOk());
      EXPECT_EQ(out.result.action, "configured");
      EXPECT_EQ(out.result.name, "ChatGPT Desktop/Codex native plugin");
      // The message carries the receipt's time, floored to whole seconds.
      EXPECT_EQ(out.result.message,
                "Plugin connection verified at " +
                    base::FormatRFC3339(std::chrono::floor<seconds>(t0 + row.observed)) +
                    "; matching legacy entry removed");
      // Confirmation removes the snapshotted plain entry, commits, and leaves the connection
      // marked as previously verified.
      EXPECT_FALSE(codex_->entries.contains("tervak"));
      EXPECT_TRUE(Journal("openai-native").committed);
      EXPECT_EQ(Of("openai-native").connection_state, "previously_verified");
    } else {
      ASSERT_FALSE(out.status.ok());
      EXPECT_EQ(out.status.error().text(), row.error);
      // On any refusal the journal text and the plain entry stay exactly as they were.
      EXPECT_EQ(JournalText("openai-native"), before);
      EXPECT_TRUE(codex_->entries.contains("tervak"));
    }
  }
}

TEST_F(ConfirmTest, RefusesWhatIsNotThisStagedPackage) {
  // Nothing is staged yet, so there is no journal to read.
  OperationOutcome out = Confirm();
  ASSERT_FALSE(out.status.ok());
  EXPECT_THAT(out.status.error().text(), HasSubstr("read OpenAI migration: "));

  const base::TimePoint t0 = Stage();
  // Staged, but no receipt has been recorded.
  env_.clock().SetNow(t0 + std::chrono::seconds(5));
  out = Confirm();
  ASSERT_FALSE(out.status.ok());
  EXPECT_THAT(out.status.error().text(),
              HasSubstr("native activation has not been observed; invoke an "
                        "Tervak MCP tool through the enabled ChatGPT plugin "
                        "first: "));

  // The runtime file was replaced after the receipt was written.
  Receipt(t0 + std::chrono::seconds(1));
  // New bytes in the executable make the receipt's executable no longer match.
  env_.AddFile(kExe, "program v2", 0755);
  out = Confirm();
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.status.error().text(), "activation receipt used a different Tervak MCP executable");
  // Restore the original bytes so the next checks get further.
  env_.AddFile(kExe, "program", 0755);

  // The plain entry was edited after the snapshot: it stays.
  codex_->entries["tervak"] = kOther;
  out = Confirm();
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.status.error().text(),
            "legacy Codex CLI configuration changed since staging; preserved "
            "the current entry");
  EXPECT_EQ(codex_->entries.at("tervak"), kOther);
  EXPECT_FALSE(Journal("openai-native").committed);

  // A staged file that differs from its hash is named by key. This check runs before the plain
  // entry check, since the entry is still kOther here.
  env_.AddFile("/home/u/plugins/tervak/.mcp.json", "{}");
  out = Confirm();
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.status.error().text(), "cannot confirm modified staged plugin file .mcp.json");

  // A stage other than pending_native_activation is refused, and the message names the stage; this
  // check runs before the file check, since .mcp.json is still modified.
  OwnershipJournal j = Journal("openai-native");
  j.transaction_stage = "in_progress";
  ASSERT_THAT(WriteJournal(env_, j), IsOk());
  out = Confirm();
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.status.error().text(),
            "OpenAI migration is in_progress, not pending native activation");
}

TEST_F(ConfirmTest, ConfirmingAgainRemovesNoPlainEntry) {
  const base::TimePoint t0 = Stage();
  Receipt(t0 + std::chrono::seconds(1));
  env_.clock().SetNow(t0 + std::chrono::seconds(2));
  // The first confirmation removes the snapshotted entry.
  ASSERT_THAT(Confirm().status, IsOk());
  EXPECT_FALSE(codex_->entries.contains("tervak"));

  // The entry is put back; a second confirmation of an already committed package leaves it in
  // place.
  codex_->entries["tervak"] = kOurs;
  Receipt(t0 + std::chrono::seconds(100));
  env_.clock().SetNow(t0 + std::chrono::seconds(101));
  ASSERT_THAT(Confirm().status, IsOk());
  EXPECT_TRUE(codex_->entries.contains("tervak"));
  // A committed package that still launches this executable is left alone.
  OperationOutcome out = Add("openai-native");
  ASSERT_THAT(out.status, IsOk());
  EXPECT_EQ(out.result.action, "unchanged");
}

TEST_F(NativeTest, RemovalUnregistersThenDeletesOnlyWhatIsProvablyOurs) {
  // Nothing installed, nothing recorded.
  OperationOutcome out = Remove("claude-code-native");
  ASSERT_THAT(out.status, IsOk());
  EXPECT_EQ(out.result.action, "unchanged");
  EXPECT_EQ(out.result.message, "native integration is not installed");

  // Selected, but no journal proves what was installed.
  env_.AddFile("/root/selections/claude-code-native.json",
               R"({"format": "tervak-client-selection-v1", "id": )"
               R"("claude-code-native", "removed": false})");
  out = Remove("claude-code-native");
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.status.error().text(),
            "native installation ownership is missing; remove Tervak through "
            "the host and confirm with --host-removed before cleanup");
  // With host_removed, the same case ends as unchanged instead of an error.
  EXPECT_EQ(Remove("claude-code-native", {.host_removed = true}).result.action, "unchanged");
  // A selection file that is not the expected object makes ownership unverifiable.
  env_.AddFile("/root/selections/claude-code-native.json", "[]");
  out = Remove("claude-code-native");
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.status.error().text(),
            "cannot verify native installation ownership: invalid client "
            "selection for claude-code-native");

  HostModel& claude = Host(HostKind::kClaude);
  ASSERT_THAT(Add("claude-code-native").status, IsOk());
  const size_t calls = env_.runner().CallLines().size();
  out = Remove("claude-code-native");
  ASSERT_THAT(out.status, IsOk());
  EXPECT_EQ(out.result.action, "removed");
  EXPECT_EQ(out.result.message,
            "unregistered host package and removed unchanged Tervak-owned "
            "staging files; user files and backups preserved");
  EXPECT_THAT(out.result.preserved_files, IsEmpty());
  // Exactly one host command runs: the uninstall of the local plugin at user scope.
  EXPECT_THAT(CallsSince(calls), ElementsAre("/usr/bin/claude plugin uninstall "
                                             "tervak@tervak-local --scope user"));
  EXPECT_TRUE(claude.plugins.empty());
  EXPECT_EQ(claude.marketplaces.size(), 1u);  // the marketplace stays
  EXPECT_EQ(JournalText("claude-code-native"), "<none>");
  // The ownership marker inside the staging folder is deleted with the other generated files.
  EXPECT_FALSE(
      env_.Contents("/root/claude-marketplace/plugins/tervak/"
                    ".tervak-owned.json"));
  EXPECT_TRUE(env_.Contents("/root/claude-marketplace/.claude-plugin/marketplace.json"));
  EXPECT_EQ(Of("claude-code-native").status, "not_configured");
}

TEST_F(NativeTest, RemovalStopsBeforeDeletingWhenTheHostDoesNotLetGo) {
  HostModel& gemini = Host(HostKind::kGemini);
  ASSERT_THAT(Add("gemini-cli-native").status, IsOk());
  const std::string journal = JournalText("gemini-cli-native");

  // The next host call, the uninstall, fails; removal stops and the journal is untouched.
  gemini.fail_call = gemini.calls + 1;
  OperationOutcome out = Remove("gemini-cli-native");
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.status.error().text(),
            "uninstall through host: internal error: configuration store is "
            "locked");
  EXPECT_EQ(JournalText("gemini-cli-native"), journal);

  // Without the host program, removal refuses instead of deleting local files alone.
  env_.SetEnv("PATH", "/nowhere");
  out = Remove("gemini-cli-native");
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.status.error().text(),
            "host CLI is required to uninstall its managed plugin cache");

  // With --host-removed no host program runs at all.
  const size_t calls = env_.runner().CallLines().size();
  ASSERT_THAT(Remove("gemini-cli-native", {.host_removed = true}).status, IsOk());
  EXPECT_THAT(CallsSince(calls), IsEmpty());
  // The model still lists the plugin: host_removed deletes only local files and takes the caller's
  // word for the host side.
  EXPECT_EQ(gemini.plugins.size(), 1u);
}

TEST_F(NativeTest, ATamperedJournalMovesAndDeletesNothingElse) {
  Host(HostKind::kGemini);
  ASSERT_THAT(Add("gemini-cli-native").status, IsOk());
  env_.AddFile("/home/u/precious/gemini-extension.json", "keep");
  OwnershipJournal j = Journal("gemini-cli-native");
  // Point the journal at a folder outside the root that holds a file named like a generated one.
  j.staging_path = "/home/u/precious";
  ASSERT_THAT(WriteJournal(env_, j), IsOk());

  const size_t calls = env_.runner().CallLines().size();
  OperationOutcome out = Remove("gemini-cli-native");
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.status.error().text(),
            "refusing to remove staging path outside Tervak integration root");
  // The refusal comes before any host command runs.
  EXPECT_THAT(CallsSince(calls), IsEmpty());
  EXPECT_EQ(env_.Contents("/home/u/precious/gemini-extension.json"), "keep");

  // A reset renames the adapter's own folder, never the journal's.
  env_.AddFile("/root/packages/gemini-cli-native/gemini-extension.json", "x");
  ASSERT_THAT(Add("gemini-cli-native", {.reset_owned_files = true}).status, IsOk());
  EXPECT_EQ(env_.Contents("/home/u/precious/gemini-extension.json"), "keep");
  EXPECT_THAT(Journal("gemini-cli-native").backups,
              ElementsAre(HasSubstr("/root/packages/gemini-cli-native.backup-")));
}

TEST_F(NativeTest, ChatGPTRemoval) {
  HostModel& codex = Host(HostKind::kCodex);
  ASSERT_THAT(Add("openai-native").status, IsOk());
  const std::string market = "/home/u/.agents/plugins/marketplace.json";
  // A receipt is recorded so that removal can be seen deleting it.
  ASSERT_THAT(RecordActivation(env_, "openai-native", "n", "h", "1.0.11", kExe), IsOk());

  // Not installed in the app: codex says so, and nothing is deleted.
  OperationOutcome out = Remove("openai-native");
  ASSERT_FALSE(out.status.ok());
  EXPECT_THAT(out.status.error().text(), HasSubstr("uninstall OpenAI plugin through Codex: "));
  EXPECT_NE(JournalText("openai-native"), "<none>");

  // Once the model lists tervak@personal, removal uninstalls it and deletes the marketplace entry,
  // the receipt and the staged files.
  codex.plugins["tervak@personal"] = true;
  ASSERT_THAT(Remove("openai-native").status, IsOk());
  EXPECT_TRUE(codex.plugins.empty());
  EXPECT_THAT(*env_.Contents(market), Not(HasSubstr("tervak")));
  EXPECT_FALSE(env_.Contents(*ReceiptPath(env_, "openai-native")));
  EXPECT_FALSE(env_.Contents("/home/u/plugins/tervak/.mcp.json"));

  // Removed in the app already: only the marketplace entry goes.
  ASSERT_THAT(Add("openai-native").status, IsOk());
  const size_t calls = env_.runner().CallLines().size();
  ASSERT_THAT(Remove("openai-native", {.host_removed = true}).status, IsOk());
  EXPECT_THAT(CallsSince(calls), IsEmpty());
  EXPECT_THAT(*env_.Contents(market), Not(HasSubstr("tervak")));
}

// A first install whose first host step fails, with temporary files of
// dead writers in the staging folder, ownership/, selections/ and the
// host's own folders before the
// add and again before the removal: the removal deletes every file we
// wrote and the litter, and a later add finds nothing in its way.
TEST_F(NativeTest, AFailedFirstHostStepLeavesNothingOnceRemoved) {
  struct Row {
    std::string id;
    std::function<void()> fail;  // the first host step will fail
    std::string error;           // its error, as the add returns it
    std::function<void()> mend;  // the person sets the host right again
    bool host_removed;
  };
  HostModel& claude = Host(HostKind::kClaude);
  HostModel& gemini = Host(HostKind::kGemini);
  Host(HostKind::kCodex);
  // A bare executable script at /usr/bin/agy, with no host model behind it.
  env_.AddFile("/usr/bin/agy", "#!/bin/sh\n", 0755);
  const std::string market = "/home/u/.agents/plugins/marketplace.json";
  const std::string plugins = "/home/u/.gemini/config/plugins.json";
  const std::vector<Row> rows = {
      // The inspection of the plain entry, then the marketplace.
      {"claude-code-native", [&] { claude.fail_call = claude.calls + 2; },
       "register Claude marketplace: internal error: configuration store is "
       "locked",
       [] {}, false},
      // The install runs at the terminal: its error names how it ended.
      {"gemini-cli-native", [&] { gemini.fail_call = gemini.calls + 2; },
       "install Gemini CLI native extension through host: exit status 1", [] {}, true},
      {"openai-native", [&] { env_.AddFile(market, R"({"plugins": [{"name": "tervak"}]})"); },
       "personal marketplace contains an unowned conflicting Tervak entry",
       [&] { env_.AddFile(market, "{}"); }, true},
      {"antigravity-native", [&] { env_.AddFile(plugins, "{"); },
       "parse Antigravity plugins.json: ", [&] { env_.AddFile(plugins, ""); }, false},
  };
  // Each planted file gets a distinct 16-digit hex suffix from a running counter, so repeated
  // litter never overwrites earlier files.
  int planted = 0;
  auto litter = [&](const std::string& id) {
    const std::string staging = *StagingPath(env_, id);
    std::vector<std::string> dirs = {staging, staging + "/skills/tervak",
                                     std::string(kRoot) + "/ownership",
                                     std::string(kRoot) + "/selections"};
    // Claude's local marketplace file is written beside the package.
    if (id == "claude-code-native")
      dirs.push_back(ClaudeMarketplaceFolder(staging) + "/.claude-plugin");
    for (const std::string& dir : dirs) {
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016x", ++planted);
      env_.AddFile(dir + "/.tervak-mcp-write-" + hex, "half");
    }
    // Advance the clock two minutes after planting, so the files are older when the next step
    // runs.
    env_.clock().Advance(std::chrono::minutes(2));
  };
  auto leftovers = [&] {
    std::vector<std::string> out;
    for (const std::string& p : env_.Paths())
      if (p.find(".tervak-mcp-write-") != std::string::npos) out.push_back(p);
    return out;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    const std::string staging = *StagingPath(env_, row.id);
    litter(row.id);
    // Break the host step for this row before the add.
    row.fail();
    OperationOutcome out = Add(row.id);
    ASSERT_FALSE(out.status.ok());
    EXPECT_THAT(out.status.error().text(), ::testing::StartsWith(row.error));
    // What was rendered is on record.
    OwnershipJournal j = Journal(row.id);
    ASSERT_TRUE(j.generated_hashes.has_value());
    // The ownership marker is recorded although the host step failed, and every recorded file
    // still matches its hash.
    EXPECT_THAT(*j.generated_hashes, Contains(::testing::Key(".tervak-owned.json")));
    EXPECT_EQ(VerifyOwnedFiles(env_, j), "");

    // Litter again and set the host right, then remove, with host_removed where the row asks for
    // it.
    litter(row.id);
    row.mend();
    out = Remove(row.id, {.host_removed = row.host_removed});
    ASSERT_THAT(out.status, IsOk());
    EXPECT_EQ(out.result.action, "removed");
    EXPECT_THAT(out.result.preserved_files, IsEmpty());
    // The staging folder, the journal and every planted temporary file are gone.
    EXPECT_FALSE(env_.Lstat(staging).ok());
    EXPECT_EQ(JournalText(row.id), "<none>");
    EXPECT_THAT(leftovers(), IsEmpty());

    // A later add starts afresh.
    litter(row.id);
    EXPECT_EQ(Of(row.id).status, "not_configured");
    ASSERT_THAT(Add(row.id).status, IsOk());
    EXPECT_THAT(leftovers(), IsEmpty());
  }
}

TEST_F(NativeTest, AFailedOpenCodeConfigurationWriteLeavesItsFilesOnRecord) {
  env_.AddFile("/usr/bin/opencode", "#!/bin/sh\n", 0755);
  // The journal, the skill, the marker and the journal again are written
  // before the configuration: its write is the fifth replacement.
  platform::testing::ErrorEnv failing(env_);
  // The fifth rename, the opencode configuration write, fails.
  failing.Fail(platform::testing::Op::kRename, 5, ENOSPC);
  OSRunner runner(failing);
  OperationOutcome out =
      NativeManager(failing, runner, kExe, version_, {}).Add(Adapter("opencode-native"));
  ASSERT_FALSE(out.status.ok());
  EXPECT_THAT(out.status.error().text(), HasSubstr("no space left on device"));
  const std::string skill = "/home/u/.config/opencode/skills/tervak/SKILL.md";
  // The configuration was never written, but the skill file written before it is on the
  // rolled-back journal, so removal deletes it along with the staging folder.
  EXPECT_FALSE(env_.Contents("/home/u/.config/opencode/opencode.json"));
  OwnershipJournal j = Journal("opencode-native");
  EXPECT_EQ(j.transaction_stage, "rolled_back");
  ASSERT_TRUE(j.generated_hashes.has_value());
  EXPECT_THAT(*j.generated_hashes, Contains(::testing::Key("skill:" + skill)));

  ASSERT_THAT(Remove("opencode-native").status, IsOk());
  EXPECT_FALSE(env_.Contents(skill));
  EXPECT_FALSE(env_.Lstat("/root/packages/opencode-native").ok());
  EXPECT_EQ(JournalText("opencode-native"), "<none>");
}

TEST_F(NativeTest, UninstallOutputsThatSayThePackageIsNotThere) {
  struct Row {
    std::string name, output;
    bool not_installed;
  };
  const std::vector<Row> rows = {
      {"Claude Code",
       "\u2718 Failed to uninstall plugin \"tervak@tervak-local\": Plugin "
       "\"tervak@tervak-local\" not found in installed plugins\n",
       true},
      {"Gemini CLI", "Failed to uninstall \"tervak\": Extension \"tervak\" not found.\n", true},
      {"the test model", "Plugin \"tervak\" is not installed\n", true},
      {"a locked store", "internal error: configuration store is locked\n", false},
      {"another plugin missing", "Marketplace \"other\" not found\n", false},
  };
  // Only output that says the tervak package itself is not installed or not found counts as
  // absent; a locked store or some other missing item does not.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(HostSaysNotInstalled(row.output), row.not_installed);
  }
}

TEST_F(NativeTest, AnotherProcessHoldingTheLockStopsEveryChange) {
  Host(HostKind::kGemini);
  // A lock file with any contents blocks both add and remove with the same message naming this id.
  env_.AddFile(*LockPath(env_, "gemini-cli-native"), "1 x\n");
  const std::string locked =
      "integration transaction is locked; inspect it with clients list and "
      "use clients recover gemini-cli-native if the previous process crashed";
  EXPECT_EQ(Add("gemini-cli-native").status.error().text(), locked);
  EXPECT_EQ(Remove("gemini-cli-native").status.error().text(), locked);
}

}  // namespace
}  // namespace tervak::clientsetup
