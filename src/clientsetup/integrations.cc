/*
 * Backs the Integrations seam with the store. Each native report or change builds a fresh
 * NativeManager from the shared env, runner and running version plus that call's flags, so no
 * manager state carries over from one call to the next. Journal reads, skill reports and lock
 * clearing go straight to the store functions, keyed by the adapter's id. DetectHost checks the
 * executable path before any detection pattern.
 */
#include "clientsetup/integrations.h"

#include <utility>

#include "clientsetup/discovery.h"
#include "clientsetup/native.h"
#include "clientsetup/native_store.h"
#include "clientsetup/skill.h"

namespace tervak::clientsetup {

bool DetectHost(platform::Env& env, Runner& runner, const ClientAdapter& adapter) {
  for (const std::string& name : adapter.executables) {
    if (runner.LookPath(name).ok()) return true;
  }
  // Detection patterns are consulted only when none of the adapter's executables is found on the
  // path.
  return AnyPatternExists(env, adapter.detection_paths);
}

Report StoreIntegrations::NativeReport(const ClientAdapter& adapter) {
  // A report never needs the executable.
  return NativeManager(env_, runner_, "", version_, {}).Report(adapter);
}

base::Status StoreIntegrations::ReadJournal(const ClientAdapter& adapter) {
  // The journal is read only for the status it yields; its content is dropped.
  OwnershipJournal journal;
  return clientsetup::ReadJournal(env_, adapter.id, &journal);
}

void StoreIntegrations::ApplySkillReport(const ClientAdapter& adapter, Report& report) {
  ApplyUniversalSkillReport(env_, adapter, report);
}

OperationOutcome StoreIntegrations::NativeAdd(const ClientAdapter& adapter,
                                              const std::string& executable,
                                              const ChangeOptions& flags) {
  return NativeManager(env_, runner_, executable, version_, flags).Add(adapter);
}

OperationOutcome StoreIntegrations::NativeRemove(const ClientAdapter& adapter,
                                                 const std::string& executable,
                                                 const ChangeOptions& flags) {
  return NativeManager(env_, runner_, executable, version_, flags).Remove(adapter);
}

OperationOutcome StoreIntegrations::ConfirmOpenAI(const std::string& executable) {
  // The confirmation takes no adapter and no flags, so the manager gets default change options.
  return NativeManager(env_, runner_, executable, version_, {}).ConfirmOpenAI();
}

base::Status StoreIntegrations::ClearRecoveryLock(const ClientAdapter& adapter) {
  return clientsetup::ClearRecoveryLock(env_, adapter.id);
}

}  // namespace tervak::clientsetup
