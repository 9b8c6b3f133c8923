#include "clientsetup/integrations.h"

#include <utility>

#include "clientsetup/discovery.h"
#include "clientsetup/native.h"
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
  // A report never needs the executable.
  return NativeManager(env_, runner_, "", version_, {}).Report(adapter);
}

base::Status StoreIntegrations::ReadJournal(const ClientAdapter& adapter) {
  OwnershipJournal journal;
  return clientsetup::ReadJournal(env_, adapter.id, &journal);
}

void StoreIntegrations::ApplySkillReport(const ClientAdapter& adapter,
                                         Report& report) {
  ApplyUniversalSkillReport(env_, adapter, report);
}

OperationOutcome StoreIntegrations::NativeAdd(const ClientAdapter& adapter,
                                              const std::string& executable,
                                              const NativeFlags& flags) {
  return NativeManager(env_, runner_, executable, version_, flags).Add(adapter);
}

OperationOutcome StoreIntegrations::NativeRemove(const ClientAdapter& adapter,
                                                 const std::string& executable,
                                                 const NativeFlags& flags) {
  return NativeManager(env_, runner_, executable, version_, flags)
      .Remove(adapter);
}

OperationOutcome StoreIntegrations::ConfirmOpenAI(
    const std::string& executable) {
  return NativeManager(env_, runner_, executable, version_, {}).ConfirmOpenAI();
}

base::Status StoreIntegrations::ClearRecoveryLock(const ClientAdapter& adapter) {
  return clientsetup::ClearRecoveryLock(env_, adapter.id);
}

}  // namespace tervak::clientsetup
