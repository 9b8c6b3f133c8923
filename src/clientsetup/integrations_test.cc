/*
 * Tests StoreIntegrations and the native reports on an in-memory machine. Each machine has a home,
 * PATH, the integration root and the executable, plus a Gemini model answering at /usr/bin/gemini.
 * A table drives store states through Registry::ReportOf: stray locks, temporary files, foreign
 * folders, and journals of several stages and runtime versions. For each state it checks the
 * status, package state, migration state, message and last user action. Other tests cover how
 * ChatGPT activation receipts count, and how add, remove and confirm carry their flags through to
 * the native manager.
 */
#include "clientsetup/integrations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "base/testing/matchers.h"
#include "clientsetup/activation.h"
#include "clientsetup/hosts_testing.h"
#include "clientsetup/native_store.h"
#include "clientsetup/package.h"
#include "clientsetup/registry.h"
#include "platform/env_testing.h"

namespace tervak::clientsetup {
namespace {

using base::testing::IsOk;
using platform::testing::MemEnv;

// The executable the packages are rendered for and the registry is given; Fresh writes a file here
// so that it exists.
constexpr char kExe[] = "/opt/tervak/tervak-mcp";
// TERVAK_MCP_INTEGRATION_ROOT points here, so the lock, package and ownership paths below all sit
// under it.
constexpr char kRoot[] = "/root";

// Native reports read from the store: lock, journal, staging folder, the
// hashes of the generated files and, for ChatGPT, the activation receipt.
class NativeReportTest : public ::testing::Test {
 protected:
  // The table test calls Fresh again for each row, so no row sees files left by another.
  NativeReportTest() { Fresh(); }

  // A machine with a home, the integration root set, the executable, and
  // Gemini CLI with the package installed in it (its list is what confirms
  // a committed report).
  void Fresh() {
    // Replacing the machine drops every file, variable and host handler of the previous row; the
    // Gemini model is rebuilt after it so that Install registers on the new env.
    machine_ = std::make_unique<MemEnv>();
    E().SetEnv("HOME", "/home/u");
    E().SetEnv("PATH", "/usr/bin");
    E().SetEnv("TERVAK_MCP_INTEGRATION_ROOT", kRoot);
    E().AddDir("/home/u");
    E().AddFile(kExe, "program", 0755);
    gemini_ = std::make_unique<testing::HostModel>(testing::HostKind::kGemini);
    // The host already lists the extension, so a committed journal reads as effective; a test that
    // needs an empty host clears this map.
    gemini_->plugins["tervak"] = true;
    gemini_->Install(E(), "/usr/bin/gemini");
  }
  MemEnv& E() { return *machine_; }

  // Renders the package of `id` and writes its journal at `stage`.
  OwnershipJournal Install(const std::string& id, const std::string& stage,
                           const std::string& version = "1.0.11") {
    // The staging folder follows from the integration root, e.g. /root/packages/gemini-cli-native
    // for the Gemini row.
    const std::string staging = *StagingPath(E(), id);
    // The files are always rendered for 1.0.11 with nonce "nonce"; only the journal's
    // runtime_version takes `version`, which lets a row fake a package from an older runtime.
    base::Result<FileDigests> digests = Render(E(), id, staging, kExe, "1.0.11", "nonce");
    EXPECT_THAT(digests, IsOk());
    OwnershipJournal j;
    j.format = std::string(kJournalFormat);
    j.version = 1;
    j.adapter_id = id;
    j.staging_path = staging;
    j.generated_hashes = *digests;
    j.runtime_version = version;
    j.activation_nonce = "nonce";
    // The package hash is derived from these digests, and an activation receipt must carry this
    // same hash to count for ChatGPT.
    j.package_hash = PackageHash(*digests);
    j.transaction_stage = stage;
    // Only the "committed" stage sets the flag; in_progress or pending_native_activation leave it
    // false.
    j.committed = stage == "committed";
    EXPECT_THAT(WriteJournal(E(), j), IsOk());
    return j;
  }

  Report Of(const std::string& id) {
    // Runner, integrations and registry are built anew for each report, so nothing from an earlier
    // call is reused.
    OSRunner runner(E());
    StoreIntegrations integrations(E(), runner, "1.0.11");
    Registry registry(E(), kExe, runner, integrations);
    base::Result<Report> r = registry.ReportOf(id);
    EXPECT_THAT(r, IsOk());
    // On error the expectation has already failed, and an empty Report lets the row's checks still
    // run and show every mismatch.
    return r.ok() ? *r : Report{};
  }

  std::unique_ptr<testing::HostModel> gemini_;
  std::unique_ptr<MemEnv> machine_;
};

TEST_F(NativeReportTest, StatesFromTheStore) {
  const std::string lock = std::string(kRoot) + "/locks/gemini-cli-native.lock";
  const std::string staging = std::string(kRoot) + "/packages/gemini-cli-native";
  struct Row {
    std::string name;
    std::function<void()> setup;
    std::string status, package, migration, message;
    // The last step offered (host gemini-cli-native); none when code is
    // empty.
    std::string action, action_message, target, command;
  };
  // The command every recover_native row expects.
  const std::string recover = "tervak-mcp clients recover gemini-cli-native";
  const std::vector<Row> rows = {
      {"nothing installed", [] {}, "not_configured", "absent", "not_needed",
       "native integration is not installed", "", "", "", ""},
      {"only temporary files a dead writer left at the staging path",
       [&] {
         E().AddFile(staging + "/.tervak-mcp-write-0123456789abcdef", "{");
         E().AddFile(staging +
                         "/skills/tervak/.tervak-mcp-write-"
                         "00000000000000ff",
                     "#");
         // Two minutes pass after the temporary files are written, so they count as left by a dead
         // writer and the staging path still reads as absent.
         E().clock().Advance(std::chrono::minutes(2));
       },
       "not_configured", "absent", "not_needed", "native integration is not installed", "", "", "",
       ""},
      {"a temporary file beside someone else's",
       [&] {
         E().AddFile(staging + "/.tervak-mcp-write-0123456789abcdef", "{");
         // A file outside the temporary-file pattern makes the folder someone else's, so this row
         // is a conflict, though the temporary file alone was ignored above.
         E().AddFile(staging + "/notes.txt", "mine");
         E().clock().Advance(std::chrono::minutes(2));
       },
       "conflict", "conflict", "conflict", "an unowned same-name integration artifact exists",
       "resolve_unowned_artifact",
       "Move or explicitly resolve the unowned artifact before installation.", staging, ""},
      {"a lock left behind without a journal",
       [&] { E().AddFile(lock, "1 2020-01-01T00:00:00Z\n"); }, "error", "absent",
       "recovery_required", "an interrupted native integration transaction holds a recovery lock",
       "recover_native", "Inspect and recover the interrupted Tervak integration transaction.",
       lock, recover},
      {"someone else's folder at the staging path", [&] { E().AddDir(staging); }, "conflict",
       "conflict", "conflict", "an unowned same-name integration artifact exists",
       "resolve_unowned_artifact",
       "Move or explicitly resolve the unowned artifact before installation.", staging, ""},
      {"a broken journal",
       [&] { E().AddFile(std::string(kRoot) + "/ownership/gemini-cli-native.json", "{}"); },
       "error", "error", "recovery_required", "unsupported ownership journal", "recover_native",
       "Recover the incomplete Tervak integration transaction.", "", recover},
      {"committed", [&] { Install("gemini-cli-native", "committed"); }, "configured", "installed",
       "committed", "native integration is installed and effective", "", "", "", ""},
      {"committed, then a lock left behind",
       [&] {
         Install("gemini-cli-native", "committed");
         // The stray lock outranks the committed journal: the status becomes error while the
         // package still reads installed.
         E().AddFile(lock, "1 2020-01-01T00:00:00Z\n");
       },
       "error", "installed", "recovery_required", "native integration transaction was interrupted",
       "recover_native", "Recover the interrupted Tervak integration transaction.", lock, recover},
      {"staged, waiting for the host", [&] { Install("gemini-cli-native", "in_progress"); },
       "manual_setup", "staged", "in_progress",
       "native integration is staged and requires activation", "", "", "", ""},
      {"an owned file edited",
       [&] {
         Install("gemini-cli-native", "committed");
         // Overwriting one generated file breaks its recorded hash; the report names the file by
         // its path inside the staging folder.
         E().AddFile(staging + "/gemini-extension.json", "{}");
       },
       "conflict", "modified", "conflict",
       "owned generated file was modified: gemini-extension.json", "reset_owned_files",
       "Back up and regenerate modified Tervak-owned files.", "gemini-extension.json",
       "tervak-mcp clients add gemini-cli-native --reset-owned-files"},
      {"made by an older runtime", [&] { Install("gemini-cli-native", "committed", "1.0.10"); },
       "not_configured", "staged", "in_progress", "native integration update is available",
       "update_native_package", "Regenerate and reinstall the Tervak native package.", staging,
       "tervak-mcp clients add gemini-cli-native"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every setup starts from the same baseline, so a row describes only what it adds.
    Fresh();
    row.setup();
    Report r = Of("gemini-cli-native");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.package_state, row.package);
    EXPECT_EQ(r.migration_state, row.migration);
    EXPECT_EQ(r.message, row.message);
    // An empty action code means the report must offer no step and must not ask for user action.
    if (row.action.empty()) {
      EXPECT_TRUE(r.user_actions.empty());
      EXPECT_FALSE(r.requires_user_action);
    } else {
      ASSERT_FALSE(r.user_actions.empty());
      // Only the last offered step is compared in full; earlier steps may exist.
      EXPECT_EQ(r.user_actions.back(), (UserAction{.code = row.action,
                                                   .message = row.action_message,
                                                   .host = "gemini-cli-native",
                                                   .target = row.target,
                                                   .command = row.command,
                                                   .ui = ""}));
      EXPECT_TRUE(r.requires_user_action);
    }
  }
}

TEST_F(NativeReportTest, ChatGPTIsVerifiedByAReceiptOfTheSamePackage) {
  // The journal stays pending until the user confirms activation, so the report asks for the
  // ChatGPT confirmation command.
  OwnershipJournal j = Install("openai-native", "pending_native_activation");
  Report pending = Of("openai-native");
  EXPECT_EQ(pending.status, "manual_setup");
  EXPECT_EQ(pending.migration_state, "pending_native_activation");
  ASSERT_EQ(pending.user_actions.size(), 1u);
  EXPECT_EQ(pending.user_actions[0].code, "activate_chatgpt_plugin");
  EXPECT_EQ(pending.user_actions[0].command, "tervak-mcp clients confirm chatgpt --native-active");

  // Rewriting the same journal as committed keeps its package hash, which the receipts below are
  // compared with.
  j.transaction_stage = "committed";
  j.committed = true;
  ASSERT_THAT(WriteJournal(E(), j), IsOk());
  Report unverified = Of("openai-native");
  EXPECT_EQ(unverified.status, "configured");
  EXPECT_EQ(unverified.connection_state, "unverified");
  EXPECT_EQ(unverified.message,
            "plugin activation was previously confirmed; current host "
            "installation and connection are not observable");

  // A receipt of another package does not count; one of this package does.
  E().clock().Advance(std::chrono::milliseconds(2500));
  // A receipt for package "other" does not match the journal's package hash, so the connection
  // stays unverified.
  ASSERT_THAT(RecordActivation(E(), "openai-native", "nonce", "other", "1.0.11", kExe), IsOk());
  EXPECT_EQ(Of("openai-native").connection_state, "unverified");
  ASSERT_THAT(RecordActivation(E(), "openai-native", "nonce", j.package_hash, "1.0.11", kExe),
              IsOk());
  Report verified = Of("openai-native");
  EXPECT_EQ(verified.connection_state, "previously_verified");
  EXPECT_EQ(verified.message,
            unverified.message + "; last successful tool call: 2024-01-02T03:04:07Z");
  ASSERT_TRUE(verified.last_verified_at.has_value());
  ASSERT_EQ(verified.user_actions.size(), 1u);
  EXPECT_EQ(verified.user_actions[0].code, "verify_chatgpt_connection");
}

TEST_F(NativeReportTest, ChangesGoThroughTheNativeManagerWithTheirFlags) {
  OSRunner runner(E());
  StoreIntegrations integrations(E(), runner, "1.0.11");
  const ClientAdapter gemini = *FindAdapterByID(E(), "gemini-cli-native");
  // With the host's plugins cleared, the test can see whether each add actually installs into
  // Gemini.
  gemini_->plugins.clear();

  // A non-interactive add only stages the package: it reports staged and the host's plugin list
  // stays empty.
  OperationOutcome out = integrations.NativeAdd(gemini, kExe, {.non_interactive = true});
  ASSERT_THAT(out.status, IsOk());
  EXPECT_EQ(out.result.action, "staged");
  EXPECT_TRUE(gemini_->plugins.empty());
  // The interactive add installs into the host and commits, so both the outcome and a new report
  // read configured.
  out = integrations.NativeAdd(gemini, kExe, {});
  ASSERT_THAT(out.status, IsOk());
  EXPECT_EQ(out.result.action, "configured");
  EXPECT_EQ(integrations.NativeReport(gemini).status, "configured");

  // --host-removed: the host keeps what it has, our files go.
  out = integrations.NativeRemove(gemini, kExe, {.host_removed = true});
  ASSERT_THAT(out.status, IsOk());
  EXPECT_EQ(out.result.action, "removed");
  // With host_removed the plugin stays in the host, while the ownership journal is removed.
  EXPECT_FALSE(gemini_->plugins.empty());
  EXPECT_FALSE(integrations.ReadJournal(gemini).ok());

  // No ChatGPT package exists on this machine, so confirming fails while reading the OpenAI
  // migration.
  out = integrations.ConfirmOpenAI(kExe);
  ASSERT_FALSE(out.status.ok());
  EXPECT_THAT(out.status.error().text(), ::testing::HasSubstr("read OpenAI migration: "));
}

}  // namespace
}  // namespace tervak::clientsetup
