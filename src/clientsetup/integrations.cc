#include "clientsetup/integrations.h"

#include <cerrno>
#include <chrono>
#include <utility>

#include "base/time.h"
#include "clientsetup/activation.h"
#include "clientsetup/discovery.h"
#include "clientsetup/native_store.h"
#include "clientsetup/skill.h"

namespace tervak::clientsetup {

bool DetectHost(platform::Env& env, Runner& runner,
                const ClientAdapter& adapter) {
  for (const std::string& name : adapter.executables) {
    if (runner.LookPath(name).ok()) return true;
  }
  return AnyPatternExists(env, adapter.detection_paths);
}

namespace {

Report NotInstalledReport(platform::Env& env, Runner& runner,
                          const ClientAdapter& adapter) {
  Report r;
  r.id = adapter.id;
  r.name = adapter.name;
  r.setup = std::string(kNative);
  r.detected = DetectHost(env, runner, adapter);
  r.status = std::string(kStatusNotConfigured);
  r.message = "native integration is not installed";
  r.package_state = "absent";
  r.skill_state = "absent";
  r.mcp_state = "absent";
  r.migration_state = "not_needed";
  return r;
}

}  // namespace

Report NotInstalledIntegrations::NativeReport(const ClientAdapter& adapter) {
  return NotInstalledReport(env_, runner_, adapter);
}

base::Status NotInstalledIntegrations::ReadJournal(
    const ClientAdapter& adapter) {
  return base::Error("no ownership journal for " + adapter.id);
}

void NotInstalledIntegrations::ApplySkillReport(const ClientAdapter&,
                                                Report& report) {
  report.skill_state = "absent";
}

OperationOutcome NotInstalledIntegrations::NativeAdd(const ClientAdapter& adapter,
                                                    const std::string&,
                                                    const NativeFlags&) {
  return {{}, base::Error("native integration " + adapter.id +
                          " cannot be installed here")};
}

OperationOutcome NotInstalledIntegrations::NativeRemove(
    const ClientAdapter& adapter, const std::string&, const NativeFlags&) {
  OperationResult r;
  r.id = adapter.id;
  r.name = adapter.name;
  r.action = "unchanged";
  r.message = "native integration is not installed";
  return {std::move(r), base::Ok()};
}

OperationOutcome NotInstalledIntegrations::ConfirmOpenAI(const std::string&) {
  return {{}, base::Error("read OpenAI migration: no ownership journal")};
}

base::Status NotInstalledIntegrations::ClearRecoveryLock(const ClientAdapter&) {
  return base::Ok();
}

Report StoreIntegrations::NativeReport(const ClientAdapter& adapter) {
  Report r;
  r.id = adapter.id;
  r.name = adapter.name;
  r.setup = std::string(kNative);
  r.detected = DetectHost(env_, runner_, adapter);
  r.package_state = "absent";
  r.skill_state = "absent";
  r.mcp_state = "absent";
  r.migration_state = "not_needed";
  auto action = [&](std::string code, std::string message, std::string target,
                    std::string command) {
    r.AddAction({.code = std::move(code),
                 .message = std::move(message),
                 .host = adapter.id,
                 .target = std::move(target),
                 .command = std::move(command),
                 .ui = ""});
  };
  const std::string recover = "tervak-mcp clients recover " + adapter.id;

  base::Result<std::string> lock_path = LockPath(env_, adapter.id);
  const bool locked = lock_path.ok() && env_.Lstat(*lock_path).ok();
  OwnershipJournal journal;
  base::Status read = clientsetup::ReadJournal(env_, adapter.id, &journal);
  if (!read.ok() && platform::ErrnoOf(read.error()) == ENOENT) {
    base::Result<std::string> staging = StagingPath(env_, adapter.id);
    if (locked) {
      r.status = std::string(kStatusError);
      r.migration_state = "recovery_required";
      r.message =
          "an interrupted native integration transaction holds a recovery lock";
      action("recover_native",
             "Inspect and recover the interrupted Tervak integration "
             "transaction.",
             *lock_path, recover);
    } else if (staging.ok() && env_.Lstat(*staging).ok()) {
      r.status = std::string(kStatusConflict);
      r.package_state = r.skill_state = r.mcp_state = r.migration_state =
          "conflict";
      r.message = "an unowned same-name integration artifact exists";
      action("resolve_unowned_artifact",
             "Move or explicitly resolve the unowned artifact before "
             "installation.",
             *staging, "");
    } else {
      r.status = std::string(kStatusNotConfigured);
      r.message = "native integration is not installed";
    }
    return r;
  }
  if (!read.ok()) {
    r.status = std::string(kStatusError);
    r.package_state = "error";
    r.migration_state = "recovery_required";
    r.message = read.error().text();
    action("recover_native",
           "Recover the incomplete Tervak integration transaction.", "",
           recover);
    return r;
  }

  r.package_state = "staged";
  r.skill_state = r.mcp_state = "installed";
  if (std::string key = VerifyOwnedFiles(env_, journal); !key.empty()) {
    r.status = std::string(kStatusConflict);
    r.package_state = r.skill_state = r.mcp_state = "modified";
    r.migration_state = "conflict";
    r.message = "owned generated file was modified: " + key;
    action("reset_owned_files",
           "Back up and regenerate modified Tervak-owned files.", key,
           "tervak-mcp clients add " + adapter.id + " --reset-owned-files");
    return r;
  }
  if (journal.committed && journal.runtime_version != version_) {
    r.status = std::string(kStatusNotConfigured);
    r.migration_state = "in_progress";
    r.message = "native integration update is available";
    action("update_native_package",
           "Regenerate and reinstall the Tervak native package.",
           journal.staging_path, "tervak-mcp clients add " + adapter.id);
    return r;
  }
  r.migration_state = journal.transaction_stage;
  if (r.migration_state.empty() && !journal.committed)
    r.migration_state = "in_progress";
  if (journal.committed) {
    r.status = std::string(kStatusConfigured);
    r.package_state = "installed";
    r.skill_state = r.mcp_state = "effective";
    r.message = "native integration is installed and effective";
  } else {
    r.status = std::string(kStatusManualSetup);
    r.message = "native integration is staged and requires activation";
  }
  if (adapter.id == "openai-native") {
    const std::string confirm =
        "tervak-mcp clients confirm chatgpt --native-active";
    if (journal.committed) {
      r.skill_state = r.mcp_state = "installed";
      r.connection_state = "unverified";
      r.message =
          "plugin activation was previously confirmed; current host "
          "installation and connection are not observable";
      base::Result<Receipt> receipt = ReadReceipt(env_, adapter.id);
      base::Result<base::TimePoint> seen =
          receipt.ok() ? base::ParseRFC3339(receipt->observed_at)
                       : base::Result<base::TimePoint>(receipt.error());
      if (seen.ok() && receipt->activation_nonce == journal.activation_nonce &&
          receipt->package_hash == journal.package_hash) {
        r.last_verified_at = *seen;
        r.connection_state = "previously_verified";
        r.message += "; last successful tool call: " +
                     base::FormatRFC3339(
                         std::chrono::floor<std::chrono::seconds>(*seen));
      }
      action("verify_chatgpt_connection",
             "Ask ChatGPT: List my open Tervak plugin instances. Reopen the "
             "installer to verify.",
             journal.staging_path, confirm);
    } else {
      r.migration_state = "pending_native_activation";
      action("activate_chatgpt_plugin",
             "Install and enable the staged Tervak plugin, then invoke one "
             "Tervak MCP tool in ChatGPT Desktop.",
             journal.staging_path, confirm);
    }
  }
  if (locked) {
    r.status = std::string(kStatusError);
    r.migration_state = "recovery_required";
    r.message = "native integration transaction was interrupted";
    action("recover_native",
           "Recover the interrupted Tervak integration transaction.",
           *lock_path, recover);
  }
  return r;
}

base::Status StoreIntegrations::ReadJournal(const ClientAdapter& adapter) {
  OwnershipJournal journal;
  return clientsetup::ReadJournal(env_, adapter.id, &journal);
}

void StoreIntegrations::ApplySkillReport(const ClientAdapter& adapter,
                                         Report& report) {
  ApplyUniversalSkillReport(env_, adapter, report);
}

// Placeholders until the native manager lands.
OperationOutcome StoreIntegrations::NativeAdd(const ClientAdapter& adapter,
                                              const std::string&,
                                              const NativeFlags&) {
  return {{}, base::Error("native integration " + adapter.id +
                          " cannot be installed yet")};
}

OperationOutcome StoreIntegrations::NativeRemove(const ClientAdapter& adapter,
                                                 const std::string&,
                                                 const NativeFlags&) {
  return {{}, base::Error("native integration " + adapter.id +
                          " cannot be removed yet")};
}

OperationOutcome StoreIntegrations::ConfirmOpenAI(const std::string&) {
  return {{}, base::Error("native integration confirmation is not built yet")};
}

base::Status StoreIntegrations::ClearRecoveryLock(const ClientAdapter& adapter) {
  return clientsetup::ClearRecoveryLock(env_, adapter.id);
}

}  // namespace tervak::clientsetup
